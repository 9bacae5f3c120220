// oxlo_observability.traces.backend.sentry.postprocess.chain: composes the one
// before_send_transaction hook handed to the Sentry SDK: masking, then the
// application's hook, then the generative-AI conversion, then (with a
// policy) masking of what the conversion wrote.
#include "py.hpp"

#include <string>

using namespace oxlo::py;

namespace {

constexpr const char* kMaskingFailed =
    "The masking stage failed, so the transaction event was dropped. Correct masking_config; if it is correct, "
    "report it to the Oxlo Observability team.";
constexpr const char* kUserHookFailed =
    "The application's before_send_transaction raised, so Sentry drops the transaction event. Fix the "
    "before_send_transaction hook.";
constexpr const char* kConversionFailed =
    "The gen-AI conversion stage failed, so the transaction event was sent as the conversion left it. Report it to "
    "the Oxlo Observability team.";

// --- closures ------------------------------------------------------------------------

// The objects a nested function closes over. A closure is a builtin bound to
// its cell; the cell's class carries the enclosing function's qualified name,
// so the closure reads as `outer.<locals>.inner` like a nested def.
struct Cell {
  PyObject_HEAD
  PyObject* module;
  PyObject* values;  // tuple
};

int cell_traverse(PyObject* obj, visitproc visit, void* arg) {
  auto* self = reinterpret_cast<Cell*>(obj);
  Py_VISIT(Py_TYPE(obj));
  Py_VISIT(self->module);
  Py_VISIT(self->values);
  return 0;
}

int cell_clear(PyObject* obj) {
  auto* self = reinterpret_cast<Cell*>(obj);
  Py_CLEAR(self->module);
  Py_CLEAR(self->values);
  return 0;
}

PyType_Slot cell_slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(&gc_dealloc<cell_clear>)},
                            {Py_tp_traverse, reinterpret_cast<void*>(cell_traverse)},
                            {Py_tp_clear, reinterpret_cast<void*>(cell_clear)},
                            {0, nullptr}};

PyType_Spec cell_spec = {"oxlo_observability.traces.backend.sentry.postprocess.chain._Cell", sizeof(Cell), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, cell_slots};

struct ChainState {
  Ref chain_cells;    // cells of `_chain_before_send_transaction`'s closures
  Ref masking_cells;  // cells of `_build_masking_stage`'s closure
  template <class V>
  void visit(V&& v) {
    v(chain_cells);
    v(masking_cells);
  }
};

Ref make_cell_type(PyObject* module, const char* enclosing) {
  Ref type = Ref::steal(PyType_FromModuleAndSpec(module, &cell_spec, nullptr));
  if (!type) return {};
  std::string qualname = std::string(enclosing) + ".<locals>";
  if (setattr(type.get(), "__qualname__", str(qualname).get()) < 0) return {};
  return type;
}

Ref new_cell(PyObject* type, PyObject* module, std::initializer_list<PyObject*> values) {
  Ref tuple = Ref::steal(PyTuple_New((Py_ssize_t)values.size()));
  if (!tuple) return {};
  Py_ssize_t i = 0;
  for (PyObject* v : values) PyTuple_SET_ITEM(tuple.get(), i++, Py_NewRef(v));
  auto* cell = PyObject_GC_New(Cell, reinterpret_cast<PyTypeObject*>(type));
  if (!cell) return {};
  cell->module = Py_NewRef(module);
  cell->values = tuple.release();
  PyObject_GC_Track(cell);
  return Ref::steal(reinterpret_cast<PyObject*>(cell));
}

PyObject* cell_value(PyObject* cell, Py_ssize_t i) { return PyTuple_GET_ITEM(reinterpret_cast<Cell*>(cell)->values, i); }
PyObject* cell_module(PyObject* cell) { return reinterpret_cast<Cell*>(cell)->module; }

// A builtin whose `self` is the cell; its implementation receives the cell.
template <const Signature& S, Impl F>
Ref closure(PyObject* cell, PyObject* module) {
  static std::string doc = S.text();
  static PyMethodDef def{S.name(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::trampoline<S, F>)),
                         METH_FASTCALL | METH_KEYWORDS, doc.c_str()};
  Ref modname = Ref::steal(PyModule_GetNameObject(module));
  if (!modname) return {};
  return Ref::steal(PyCFunction_NewEx(&def, cell, modname.get()));
}

// --- stage failures ------------------------------------------------------------------------

// `_deliver_error(on_error, BeforeSendTransactionError(message), exc)` inside
// the `except` block of `exc`.
int deliver(PyObject* m, PyObject* on_error, const char* message, PyObject* exc) {
  ExceptBlock handling(exc);
  Ref cls = global(m, "BeforeSendTransactionError");
  Ref error = cls ? call(cls.get(), {str(message).get()}) : Ref();
  Ref deliver_error = error ? global(m, "_deliver_error") : Ref();
  return deliver_error && call(deliver_error.get(), {on_error, error.get(), exc}) ? 0 : -1;
}

// --- the stages ------------------------------------------------------------------------------

const Signature stage_sig("stage", {{"event"}, {"hint"}});

PyObject* masking_stage(PyObject* cell, const Args& a) {
  PyObject* m = cell_module(cell);
  PyObject* config = cell_value(cell, 0);
  Ref mask = global(m, "mask_transaction_event");
  if (!mask) return nullptr;
  if (Ref masked = call(mask.get(), {a[0], config})) return masked.release();
  Ref exc = catch_exception();
  if (!exc) return nullptr;
  if (deliver(m, cell_value(cell, 1), kMaskingFailed, exc.get()) < 0) return nullptr;
  Py_RETURN_NONE;
}

const Signature converted_stage_sig("converted_stage", {{"event"}, {"hint"}});

// After the conversion, which decodes JSON the masking stage saw only encoded
// and writes texts under new names: what it wrote is masked again under those
// names, failing closed as the masking stage does.
PyObject* converted_stage(PyObject* cell, const Args& a) {
  PyObject* m = cell_module(cell);
  Ref mask = global(m, "_mask_converted_gen_ai_attributes");
  if (!mask) return nullptr;
  if (Ref masked = call(mask.get(), {a[0], cell_value(cell, 0)})) return masked.release();
  Ref exc = catch_exception();
  if (!exc) return nullptr;
  if (deliver(m, cell_value(cell, 1), kMaskingFailed, exc.get()) < 0) return nullptr;
  Py_RETURN_NONE;
}

const Signature user_stage_sig("user_stage", {{"event"}, {"hint"}});

PyObject* user_stage(PyObject* cell, const Args& a) {
  PyObject* hook = cell_value(cell, 0);
  if (Ref result = call(hook, {a[0], a[1]})) return result.release();
  Ref exc = catch_exception();
  if (!exc) return nullptr;
  if (deliver(cell_module(cell), cell_value(cell, 1), kUserHookFailed, exc.get()) < 0) return nullptr;
  PyErr_SetRaisedException(exc.release());
  return nullptr;
}

const Signature gen_ai_stage_sig("gen_ai_semconv_stage", {{"event"}, {"hint"}, kw("on_error", "None")});

PyObject* gen_ai_semconv_stage(PyObject* m, const Args& a) {
  PyObject* on_error = a.get(2, Py_None);
  Ref convert = global(m, "convert_otel_gen_ai_semconv_to_sentry_semconv");
  if (!convert) return nullptr;
  if (Ref converted = call(convert.get(), {a[0], a[1]}, {{"on_error", on_error}})) return converted.release();
  Ref exc = catch_exception();
  if (!exc) return nullptr;
  if (deliver(m, on_error, kConversionFailed, exc.get()) < 0) return nullptr;
  return Py_NewRef(a[0]);
}

const Signature chained_sig("chained", {{"event"}, {"hint"}});

PyObject* chained(PyObject* cell, const Args& a) {
  PyObject* stages = cell_value(cell, 0);
  Ref event = Ref::borrow(a[0]);
  // The list is never changed after composition; read it as a tuple anyway.
  Ref fixed = Ref::steal(PySequence_Tuple(stages));
  if (!fixed) return nullptr;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fixed.get()); i++) {
    if (event.get() == Py_None) Py_RETURN_NONE;
    event = call(PyTuple_GET_ITEM(fixed.get(), i), {event.get(), a[1]});
    if (!event) return nullptr;
  }
  return event.release();
}

// --- composing ----------------------------------------------------------------------------------

const Signature build_masking_sig("_build_masking_stage", {{"masking_config"}, {"on_error"}});

PyObject* build_masking_stage(PyObject* m, const Args& a) {
  ChainState* s = state<ChainState>(m);
  Ref cell = s ? new_cell(s->masking_cells.get(), m, {a[0], a[1]}) : Ref();
  return cell ? closure<stage_sig, masking_stage>(cell.get(), m).release() : nullptr;
}

const Signature chain_sig("_chain_before_send_transaction",
                          {{"user_before_send_transaction"}, {"masking_config"}, {"on_error"}});

PyObject* chain_before_send_transaction(PyObject* m, const Args& a) {
  PyObject* user_hook = a[0];
  PyObject* masking_config = a[1];
  PyObject* on_error = a[2];
  ChainState* checked = state<ChainState>(m);
  if (!checked) return nullptr;
  ChainState& s = *checked;
  Ref stages = Ref::steal(PyList_New(0));
  if (!stages) return nullptr;
  if (masking_config != Py_None) {
    Ref build = global(m, "_build_masking_stage");
    Ref stage = build ? call(build.get(), {masking_config, on_error}) : Ref();
    if (!stage || PyList_Append(stages.get(), stage.get()) < 0) return nullptr;
  }
  if (user_hook != Py_None) {
    Ref cell = new_cell(s.chain_cells.get(), m, {user_hook, on_error});
    Ref stage = cell ? closure<user_stage_sig, user_stage>(cell.get(), m) : Ref();
    if (!stage || PyList_Append(stages.get(), stage.get()) < 0) return nullptr;
  }
  Ref partial = global(m, "partial");
  Ref convert_stage = partial ? global(m, "gen_ai_semconv_stage") : Ref();
  Ref bound = convert_stage ? call(partial.get(), {convert_stage.get()}, {{"on_error", on_error}}) : Ref();
  if (!bound || PyList_Append(stages.get(), bound.get()) < 0) return nullptr;
  if (masking_config != Py_None) {
    Ref cell = new_cell(s.chain_cells.get(), m, {masking_config, on_error});
    Ref stage = cell ? closure<converted_stage_sig, converted_stage>(cell.get(), m) : Ref();
    if (!stage || PyList_Append(stages.get(), stage.get()) < 0) return nullptr;
  }
  Ref cell = new_cell(s.chain_cells.get(), m, {stages.get()});
  return cell ? closure<chained_sig, chained>(cell.get(), m).release() : nullptr;
}

// --- module body --------------------------------------------------------------------------------------

int exec_chain(PyObject* m) {
  ChainState* checked = state<ChainState>(m);
  if (!checked) return -1;
  ChainState& s = *checked;
  if (import_from_into(m, "functools", {"partial"}) < 0) return -1;
  if (import_from_into(m, "typing", {"Callable"}) < 0) return -1;
  if (import_from_into(m, "sentry_sdk.types", {"Event", "Hint"}) < 0) return -1;
  if (import_from_into(m, "oxlo_observability.errors",
                       {"BeforeSendTransactionError", "OnErrorHook", "_deliver_error"}) < 0)
    return -1;
  if (import_from_into(m, "oxlo_observability.traces.backend.sentry.postprocess.gen_ai_semconv",
                       {"convert_otel_gen_ai_semconv_to_sentry_semconv"}) < 0)
    return -1;
  if (import_from_into(m, "oxlo_observability.traces.backend.sentry.postprocess.masking",
                       {"mask_transaction_event", "_mask_converted_gen_ai_attributes"}) < 0)
    return -1;
  if (import_from_into(m, "oxlo_observability.traces.masking.config", {"CompiledMaskingConfig"}) < 0) return -1;

  s.chain_cells = make_cell_type(m, "_chain_before_send_transaction");
  s.masking_cells = make_cell_type(m, "_build_masking_stage");
  if (!s.chain_cells || !s.masking_cells) return -1;

  if (def<chain_sig, chain_before_send_transaction>(
          m, "Compose the before_send_transaction hook: masking, the application's hook, the\n"
             "generative-AI conversion, then masking of what the conversion wrote.\n\nArgs:\n    user_before_send_transaction: The application's hook, or "
             "None.\n    masking_config: The compiled masking policy, or None for no masking stage.\n    on_error: "
             "Receives a BeforeSendTransactionError for each stage failure, or None.\n\nReturns:\n    The "
             "composed hook.") < 0)
    return -1;
  if (def<build_masking_sig, build_masking_stage>(
          m, "Build the masking stage, which drops the event when its walk of the event fails.") < 0)
    return -1;
  if (def<gen_ai_stage_sig, gen_ai_semconv_stage>(
          m, "Run the generative-AI conversion; on failure report it and send the event as left.") < 0)
    return -1;
  return 0;
}

}  // namespace

OXLO_MODULE_WITH_STATE(chain, "The before_send_transaction chain of the Sentry backend.", exec_chain, ChainState)
