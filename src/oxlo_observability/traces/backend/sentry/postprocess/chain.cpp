// oxlo_observability.traces.backend.sentry.postprocess.chain: composes the one
// before_send_transaction hook handed to the Sentry SDK: masking, then the
// application's hook, then the generative-AI conversion, then (with a
// policy) masking of what the conversion wrote.
#include "py.hpp"

using namespace oxlo::py;

namespace {

// These are the stage failure messages. Each one is wrapped in a BeforeSendTransactionError and
// handed to on_error by deliver.
constexpr const char* kMaskingFailed =
    "The masking stage failed, so the transaction event was dropped. Correct masking_config; if it is correct, "
    "report it to the Oxlo Observability team.";
constexpr const char* kUserHookFailed =
    "The application's before_send_transaction raised, so Sentry drops the transaction event. Fix the "
    "before_send_transaction hook.";
constexpr const char* kConversionFailed =
    "The gen-AI conversion stage failed, so the transaction event was sent as the conversion left it. Report it to "
    "the Oxlo Observability team.";

// The values each stage closes over, by position.
enum : int { kStageValue, kStageOnError };

// --- stage failures ------------------------------------------------------------------------

// `_deliver_error(on_error, BeforeSendTransactionError(message), exc)` inside
// the `except` block of `exc`.
int deliver(PyObject* m, PyObject* on_error, const char* message, PyObject* exc) {
  // Keeps exc as the exception being handled while the error is built and delivered, matching the
  // except block described above.
  ExceptBlock handling(exc);
  Ref cls = global(m, "BeforeSendTransactionError");
  Ref error = cls ? call(cls.get(), {str(message).get()}) : Ref();
  Ref deliver_error = error ? global(m, "_deliver_error") : Ref();
  // Returns 0 only when both the lookup and the call succeed; the call's return value is
  // discarded.
  return deliver_error && call(deliver_error.get(), {on_error, error.get(), exc}) ? 0 : -1;
}

// --- the stages ------------------------------------------------------------------------------

PyObject* masking_stage(PyObject* m, const Args& a) {
  // Fails closed. A masked event is returned as is. If masking raises, the failure is delivered
  // and None is returned, so chained skips every later stage and the event is dropped. If the
  // delivery itself raises, that error propagates instead.
  Ref mask = global(m, "mask_transaction_event");
  if (!mask) return nullptr;
  if (Ref masked = call(mask.get(), {a[0], a.captured(kStageValue)})) return masked.release();
  Ref exc = catch_exception();
  if (!exc) return nullptr;
  if (deliver(m, a.captured(kStageOnError), kMaskingFailed, exc.get()) < 0) return nullptr;
  Py_RETURN_NONE;
}

// A closure over masking_config and on_error, in the order of the enum above. The qualified name
// matches a function nested in _build_masking_stage.
constexpr FunctionDef kMaskingStage{
    {"stage", {{"event"}, {"hint"}}}, masking_stage, nullptr, "_build_masking_stage.<locals>.stage"};

// After the conversion, which decodes JSON the masking stage saw only encoded
// and writes texts under new names: what it wrote is masked again under those
// names, failing closed as the masking stage does.
PyObject* converted_stage(PyObject* m, const Args& a) {
  Ref mask = global(m, "_mask_converted_gen_ai_attributes");
  if (!mask) return nullptr;
  if (Ref masked = call(mask.get(), {a[0], a.captured(kStageValue)})) return masked.release();
  Ref exc = catch_exception();
  if (!exc) return nullptr;
  if (deliver(m, a.captured(kStageOnError), kMaskingFailed, exc.get()) < 0) return nullptr;
  Py_RETURN_NONE;
}

constexpr FunctionDef kConvertedStage{{"converted_stage", {{"event"}, {"hint"}}},
                                      converted_stage,
                                      nullptr,
                                      "_chain_before_send_transaction.<locals>.converted_stage"};

PyObject* user_stage(PyObject* m, const Args& a) {
  // Calls the application hook with the event and hint. Its result, including None, becomes the
  // next stage's input.
  if (Ref result = call(a.captured(kStageValue), {a[0], a[1]})) return result.release();
  Ref exc = catch_exception();
  if (!exc) return nullptr;
  if (deliver(m, a.captured(kStageOnError), kUserHookFailed, exc.get()) < 0) return nullptr;
  // After delivery the original exception is restored, so it leaves chained and the composed hook,
  // with the outcome kUserHookFailed states.
  PyErr_SetRaisedException(exc.release());
  return nullptr;
}

constexpr FunctionDef kUserStage{{"user_stage", {{"event"}, {"hint"}}},
                                 user_stage,
                                 nullptr,
                                 "_chain_before_send_transaction.<locals>.user_stage"};

constexpr char kGenAiStageDoc[] =
    "Run the generative-AI conversion; on failure report it and send the event as left.";

PyObject* gen_ai_semconv_stage(PyObject* m, const Args& a) {
  // on_error is keyword-only with a None default. The composer binds it with partial, and here it
  // is forwarded to the conversion call as a keyword.
  PyObject* on_error = a.get(2, Py_None);
  Ref convert = global(m, "convert_otel_gen_ai_semconv_to_sentry_semconv");
  if (!convert) return nullptr;
  if (Ref converted = call(convert.get(), {a[0], a[1]}, {{"on_error", on_error}})) return converted.release();
  Ref exc = catch_exception();
  if (!exc) return nullptr;
  if (deliver(m, on_error, kConversionFailed, exc.get()) < 0) return nullptr;
  // Fails open, unlike masking. On a conversion failure the same event object is returned as the
  // conversion left it, so the later masking stage still runs on it.
  return Py_NewRef(a[0]);
}

PyObject* chained(PyObject*, const Args& a) {
  PyObject* stages = a.captured(kStageValue);
  Ref event = Ref::borrow(a[0]);
  // The list is never changed after composition; read it as a tuple anyway.
  Ref fixed = Ref::steal(PySequence_Tuple(stages));
  if (!fixed) return nullptr;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fixed.get()); i++) {
    // Checked before each stage. Once any stage returns None, the rest are skipped and None is
    // returned. For example, with stages [masking, user, conversion, converted masking] and
    // masking returning None, the other three never run.
    if (event.get() == Py_None) Py_RETURN_NONE;
    // Each stage gets the previous stage's output and the same hint. The assignment releases the
    // reference to the previous event.
    event = call(PyTuple_GET_ITEM(fixed.get(), i), {event.get(), a[1]});
    if (!event) return nullptr;
  }
  return event.release();
}

constexpr FunctionDef kChained{
    {"chained", {{"event"}, {"hint"}}}, chained, nullptr, "_chain_before_send_transaction.<locals>.chained"};

// --- composing ----------------------------------------------------------------------------------

constexpr char kBuildMaskingDoc[] =
    "Build the masking stage, which drops the event when its walk of the event fails.";

PyObject* build_masking_stage(PyObject* m, const Args& a) {
  // Captures masking_config and on_error into the stage's value and on_error slots.
  return make_closure(m, kMaskingStage, {a[0], a[1]}).release();
}

constexpr char kChainDoc[] =
    "Compose the before_send_transaction hook: masking, the application's hook, the\n"
    "generative-AI conversion, then masking of what the conversion wrote.\n\nArgs:\n"
    "    user_before_send_transaction: The application's hook, or None.\n"
    "    masking_config: The compiled masking policy, or None for no masking stage.\n"
    "    on_error: Receives a BeforeSendTransactionError for each stage failure, or None.\n\n"
    "Returns:\n    The composed hook.";

PyObject* chain_before_send_transaction(PyObject* m, const Args& a) {
  PyObject* user_hook = a[0];
  PyObject* masking_config = a[1];
  PyObject* on_error = a[2];
  // Stages are appended in the order they run: masking, application hook, conversion, then
  // post-conversion masking. With masking_config and the hook both None, the list holds only the
  // conversion stage; with both set, it holds four.
  Ref stages = Ref::steal(PyList_New(0));
  if (!stages) return nullptr;
  if (masking_config != Py_None) {
    // Looked up through the module's globals, so the masking stage is built by whatever
    // _build_masking_stage is bound there.
    Ref build = global(m, "_build_masking_stage");
    Ref stage = build ? call(build.get(), {masking_config, on_error}) : Ref();
    if (!stage || PyList_Append(stages.get(), stage.get()) < 0) return nullptr;
  }
  if (user_hook != Py_None) {
    Ref stage = make_closure(m, kUserStage, {user_hook, on_error});
    if (!stage || PyList_Append(stages.get(), stage.get()) < 0) return nullptr;
  }
  Ref partial = global(m, "partial");
  Ref convert_stage = partial ? global(m, "gen_ai_semconv_stage") : Ref();
  // partial(gen_ai_semconv_stage, on_error=on_error) keeps the two-argument (event, hint)
  // signature the chain calls.
  Ref bound = convert_stage ? call(partial.get(), {convert_stage.get()}, {{"on_error", on_error}}) : Ref();
  if (!bound || PyList_Append(stages.get(), bound.get()) < 0) return nullptr;
  if (masking_config != Py_None) {
    // Runs after the conversion so that text the conversion wrote under new attribute names is
    // masked too. Like the first stage, it is skipped when no policy is given.
    Ref stage = make_closure(m, kConvertedStage, {masking_config, on_error});
    if (!stage || PyList_Append(stages.get(), stage.get()) < 0) return nullptr;
  }
  // The composed hook closes over the list, and chained copies it to a tuple on each call.
  return make_closure(m, kChained, {stages.get()}).release();
}

// --- module body --------------------------------------------------------------------------------------

constexpr const char* kImports[] = {
    "from functools import partial",
    "from typing import Callable",
    "from sentry_sdk.types import Event, Hint",
    "from oxlo_observability.errors import BeforeSendTransactionError, OnErrorHook, _deliver_error",
    "from oxlo_observability.traces.backend.sentry.postprocess.gen_ai_semconv import "
    "convert_otel_gen_ai_semconv_to_sentry_semconv",
    "from oxlo_observability.traces.backend.sentry.postprocess.masking import mask_transaction_event, "
    "_mask_converted_gen_ai_attributes",
    "from oxlo_observability.traces.masking.config import CompiledMaskingConfig",
};

constexpr FunctionDef kFunctions[] = {
    {{"_chain_before_send_transaction", {{"user_before_send_transaction"}, {"masking_config"}, {"on_error"}}},
     chain_before_send_transaction,
     kChainDoc},
    {{"_build_masking_stage", {{"masking_config"}, {"on_error"}}}, build_masking_stage, kBuildMaskingDoc},
    {{"gen_ai_semconv_stage", {{"event"}, {"hint"}, kw("on_error", "None")}}, gen_ai_semconv_stage, kGenAiStageDoc},
};

int exec_chain(PyObject* m) {
  // Imports are bound before the functions, and the stages look up their collaborators in these
  // globals at call time.
  if (bind_imports(m, kImports) < 0) return -1;
  return bind_functions(m, kFunctions);
}

}  // namespace

OXLO_MODULE(chain, "The before_send_transaction chain of the Sentry backend.", exec_chain)
