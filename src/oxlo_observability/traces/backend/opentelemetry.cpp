// oxlo_observability.traces.backend.opentelemetry: the OTLP backend, with the
// redacting exporter that masks span names and attributes before export.
#include <utility>
#include <vector>

#include "py.hpp"
#include "value_rules.hpp"

using namespace oxlo::py;

OXLO_MODULE_DECLARE(opentelemetry)

namespace {

// What the module body fixes once, kept in the module object: a second import
// builds its own, and objects of the first keep theirs.
struct State {
  Ref abc_sequence;   // collections.abc.Sequence
  Ref abc_mapping;    // collections.abc.Mapping
  Ref session_type;   // MaskingSession as imported
  Ref masker_type;    // _AttributeMasker
  Ref span_kwnames;   // the keywords of _RedactedSpan's call to ReadableSpan.__init__
  Ref exporter_type;  // RedactedSpanExporter: its exact instances are masked natively
  // The functions of RedactedSpanExporter's own maskers, bound for the session.
  Ref own_mask_attributes;
  Ref own_mask_pattern;
  oxlo::masking::PolicyCache policies;

  template <class V>
  void visit(V&& v) {
    v(abc_sequence);
    v(abc_mapping);
    v(session_type);
    v(masker_type);
    v(span_kwnames);
    v(exporter_type);
    v(own_mask_attributes);
    v(own_mask_pattern);
    policies.visit(v);
  }
};

State* st(PyObject* module) { return state<State>(module); }

// Names on the per-span path.
const Name kSource{"_source"}, kCompiledConfig{"_compiled_masking_config"}, kExporterAttr{"_exporter"},
    kRedact{"_redact"}, kExport{"export"}, kMask{"mask"}, kMaskPattern{"_mask_pattern"},
    kIsStrSequence{"_is_str_sequence"}, kMaskAttributes{"_mask_attributes"}, kAttributesMethod{"_attributes"},
    kPartial{"partial"}, kItems{"items"}, kName{"name"}, kAttributes{"attributes"}, kRedactedSpan{"_RedactedSpan"},
    kMaskingSession{"MaskingSession"}, kInit{"__init__"}, kEnter{"__enter__"}, kExit{"__exit__"};

// ---------------------------------------------------------------------------
// OpenTelemetryBackendConfig

const Signature config_init_sig("__init__",
                                {{"self"}, kw("endpoint"), kw("headers", "None"), kw("use_grpc", "True"),
                                 var_kw("kwargs")});

PyObject* config_init(PyObject*, const Args& a) {
  PyObject* self = a[0];
  if (setattr(self, "endpoint", a[1]) < 0) return nullptr;
  Ref headers = a[2] && a[2] != Py_None ? Ref::borrow(a[2]) : Ref::steal(PyDict_New());
  if (!headers || setattr(self, "headers", headers.get()) < 0) return nullptr;
  if (setattr(self, "use_grpc", a.get(3, Py_True)) < 0) return nullptr;
  if (setattr(self, "additional_options", a.kwargs()) < 0) return nullptr;
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// init_otel_with_external_exporter

// The keyword arguments of `cls(endpoint=..., headers=..., **options)`, with
// the errors the call statement itself would raise.
Ref exporter_kwargs(PyObject* endpoint, PyObject* headers, PyObject* options) {
  Ref kwargs = Ref::steal(PyDict_New());
  if (!kwargs || PyDict_SetItemString(kwargs.get(), "endpoint", endpoint) < 0 ||
      PyDict_SetItemString(kwargs.get(), "headers", headers) < 0)
    return {};
  Ref keys;
  if (PyDict_Check(options)) {
    keys = Ref::steal(PyDict_Keys(options));
  } else {
    int has_keys = PyObject_HasAttrWithError(options, interned("keys"));
    if (has_keys < 0) return {};
    if (!has_keys) {
      PyErr_Format(PyExc_TypeError, "argument after ** must be a mapping, not %.200s", Py_TYPE(options)->tp_name);
      return {};
    }
    keys = Ref::steal(PyMapping_Keys(options));
  }
  if (!keys) return {};
  Ref iter = Ref::steal(PyObject_GetIter(keys.get()));
  if (!iter) return {};
  while (Ref key = Ref::steal(PyIter_Next(iter.get()))) {
    if (!PyUnicode_Check(key.get())) {
      PyErr_SetString(PyExc_TypeError, "keywords must be strings");
      return {};
    }
    int dup = PyDict_Contains(kwargs.get(), key.get());
    if (dup < 0) return {};
    if (dup) {
      PyErr_Format(PyExc_TypeError, "got multiple values for keyword argument '%U'", key.get());
      return {};
    }
    Ref value = Ref::steal(PyObject_GetItem(options, key.get()));
    if (!value || PyDict_SetItem(kwargs.get(), key.get(), value.get()) < 0) return {};
  }
  if (PyErr_Occurred()) return {};
  return kwargs;
}

// `raise BackendInitializationError(_OTLP_INITIALIZATION_FAILED) from exc`
// for a caught `Exception`; anything else passes through as it is.
PyObject* initialization_failed(PyObject* module) {
  Ref caught = catch_exception();
  if (!caught) return nullptr;
  Ref error;
  {
    // Inside the except block: an error building the typed error carries
    // the SDK's exception as its context.
    ExceptBlock handling(caught.get());
    Ref cls = global(module, "BackendInitializationError");
    Ref message = cls ? global(module, "_OTLP_INITIALIZATION_FAILED") : Ref();
    if (message) error = call(cls.get(), {message.get()});
  }
  if (!error) return nullptr;
  raise_from(error.get(), caught.get());
  return nullptr;
}

const Signature init_otel_sig("init_otel_with_external_exporter",
                              {{"config"}, {"tracer_provider"}, opt("masking_config", "None")});

PyObject* init_otel_with_external_exporter(PyObject* module, const Args& a) {
  PyObject* config = a[0];
  PyObject* tracer_provider = a[1];
  PyObject* masking_config = a.get(2, Py_None);

  Ref use_grpc = getattr(config, "use_grpc");
  if (!use_grpc) return nullptr;
  int grpc = PyObject_IsTrue(use_grpc.get());
  if (grpc < 0) return nullptr;
  Ref exporter_cls = global(module, grpc ? "OTLPSpanExporter" : "OTLPHTTPSpanExporter");
  if (!exporter_cls) return nullptr;

  Ref exporter;
  {
    Ref endpoint = getattr(config, "endpoint");
    Ref headers = endpoint ? getattr(config, "headers") : Ref();
    Ref options = headers ? getattr(config, "additional_options") : Ref();
    Ref kwargs = options ? exporter_kwargs(endpoint.get(), headers.get(), options.get()) : Ref();
    Ref empty = kwargs ? Ref::steal(PyTuple_New(0)) : Ref();
    if (empty) exporter = Ref::steal(PyObject_Call(exporter_cls.get(), empty.get(), kwargs.get()));
    if (!exporter) return initialization_failed(module);
  }

  if (masking_config != Py_None) {
    Ref redacting = global(module, "RedactedSpanExporter");
    if (!redacting) return nullptr;
    exporter = call(redacting.get(), {exporter.get(), masking_config});
    if (!exporter) return nullptr;
  }

  {
    Ref add = getattr(tracer_provider, "add_span_processor");
    Ref processor_cls = add ? global(module, "BatchSpanProcessor") : Ref();
    Ref processor = processor_cls ? call(processor_cls.get(), {exporter.get()}) : Ref();
    Ref added = processor ? call(add.get(), {processor.get()}) : Ref();
    if (!added) return initialization_failed(module);
  }
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// _RedactedSpan

const Signature span_init_sig("__init__", {{"self"}, {"source"}, {"name"}, {"attributes"}});

// ReadableSpan.__init__'s keywords, in the order they are passed.
const char* const kSpanKeywords[] = {"name",   "context", "parent", "resource", "attributes",
                                     "events", "links",   "kind",   "instrumentation_scope",
                                     "status", "start_time", "end_time"};
const Name kFromSource[] = {Name("context"), Name("parent"),     Name("resource"),
                            Name("events"),  Name("links"),      Name("kind"),
                            Name("instrumentation_scope"),       Name("status"),
                            Name("start_time"), Name("end_time")};

PyObject* redacted_span_init(PyObject* module, const Args& a) {
  PyObject* self = a[0];
  PyObject* source = a[1];
  if (setattr(self, kSource, source) < 0) return nullptr;
  Ref values[std::size(kFromSource)];
  for (size_t i = 0; i < std::size(kFromSource); i++) {
    values[i] = getattr(source, kFromSource[i]);
    if (!values[i]) return nullptr;
  }
  Ref cls = defining_class<span_init_sig, redacted_span_init>(self);
  Ref super = cls ? call(reinterpret_cast<PyObject*>(&PySuper_Type), {cls.get(), self}) : Ref();
  if (!super) return nullptr;
  PyObject* init_name = kInit.get();
  State* s = st(module);
  if (!init_name || !s) return nullptr;
  // super().__init__(name=..., context=..., ...), keywords in this order.
  PyObject* stack[] = {nullptr,         super.get(),     a[2],            values[0].get(), values[1].get(),
                       values[2].get(), a[3],            values[3].get(), values[4].get(), values[5].get(),
                       values[6].get(), values[7].get(), values[8].get(), values[9].get()};
  static_assert(std::size(stack) == 2 + std::size(kSpanKeywords));
  Ref r = Ref::steal(
      PyObject_VectorcallMethod(init_name, stack + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, s->span_kwnames.get()));
  if (!r) return nullptr;
  Py_RETURN_NONE;
}

// `getattr(self._source, name, dflt)`: only a missing attribute falls back.
PyObject* from_source(PyObject* self, const char* name, PyObject* dflt) {
  Ref source = getattr(self, kSource);
  if (!source) return nullptr;
  PyObject* value = nullptr;
  int found = PyObject_GetOptionalAttr(source.get(), interned(name), &value);
  if (found < 0) return nullptr;
  return found ? value : Py_NewRef(dflt);
}

const Signature dropped_attributes_sig("dropped_attributes", {{"self"}});
const Signature dropped_events_sig("dropped_events", {{"self"}});
const Signature dropped_links_sig("dropped_links", {{"self"}});
const Signature instrumentation_info_sig("instrumentation_info", {{"self"}});

PyObject* zero() { return PyLong_FromLong(0); }

PyObject* dropped_attributes(PyObject*, const Args& a) {
  Ref z = Ref::steal(zero());
  return z ? from_source(a[0], "dropped_attributes", z.get()) : nullptr;
}
PyObject* dropped_events(PyObject*, const Args& a) {
  Ref z = Ref::steal(zero());
  return z ? from_source(a[0], "dropped_events", z.get()) : nullptr;
}
PyObject* dropped_links(PyObject*, const Args& a) {
  Ref z = Ref::steal(zero());
  return z ? from_source(a[0], "dropped_links", z.get()) : nullptr;
}
PyObject* instrumentation_info(PyObject*, const Args& a) {
  return from_source(a[0], "instrumentation_info", Py_None);
}

// ---------------------------------------------------------------------------
// RedactedSpanExporter: the maskers.

// One exporter as its maskers see it: its policy, and whether it is an
// exact RedactedSpanExporter, whose walk runs natively; an instance of a
// subclass calls its string masker and sequence test through Python.
struct Maskers {
  State* st = nullptr;
  PyObject* self = nullptr;  // borrowed exporter
  Ref config;                // self._compiled_masking_config
  bool native = true;
};

bool is_native(const State& st, PyObject* self) {
  return reinterpret_cast<PyObject*>(Py_TYPE(self)) == st.exporter_type.get();
}

bool maskers_of(State& st, PyObject* self, Maskers* m) {
  m->st = &st;
  m->self = self;
  m->native = is_native(st, self);
  m->config = getattr(self, kCompiledConfig);
  return bool(m->config);
}

// `self.<name>`: for an exact exporter its own method bound to it, for a
// subclass whatever the attribute resolves to.
Ref exporter_method(const State& st, PyObject* self, const Name& name, const Ref& own) {
  if (is_native(st, self)) return Ref::steal(PyMethod_New(own.get(), self));
  return getattr(self, name);
}

Ref mask_pattern(const Maskers& m, PyObject* value) {
  if (m.native) return oxlo::masking::apply_value_rules(m.st->policies, m.config.get(), value);
  return call_method(m.self, kMaskPattern, {value});
}

// isinstance(data, Sequence) and not isinstance(data, (str, bytes)) and
// all(isinstance(item, str) for item in data)
int str_sequence(const State& st, PyObject* data) {
  if (PyList_CheckExact(data) || PyTuple_CheckExact(data)) {
    Py_ssize_t n = PySequence_Fast_GET_SIZE(data);
    for (Py_ssize_t i = 0; i < n; i++)
      if (!PyUnicode_Check(PySequence_Fast_GET_ITEM(data, i))) return 0;
    return 1;
  }
  // Plain scalars are never sequences; spare them the abstract-class test.
  if (PyLong_CheckExact(data) || PyFloat_CheckExact(data) || PyBool_Check(data) || data == Py_None) return 0;
  int is_seq = PyObject_IsInstance(data, st.abc_sequence.get());
  if (is_seq <= 0) return is_seq;
  if (PyUnicode_Check(data) || PyBytes_Check(data)) return 0;
  Ref iter = Ref::steal(PyObject_GetIter(data));
  if (!iter) return -1;
  while (Ref item = Ref::steal(PyIter_Next(iter.get())))
    if (!PyUnicode_Check(item.get())) return 0;
  return PyErr_Occurred() ? -1 : 1;
}

int is_str_sequence(const Maskers& m, PyObject* value) {
  if (m.native) return str_sequence(*m.st, value);
  Ref r = call_method(m.self, kIsStrSequence, {value});
  return r ? PyObject_IsTrue(r.get()) : -1;
}

// Whether a masked text is the text it came from. Text of a str subclass (an
// enum member, say) comes back from the rules as a plain str: equal text
// still counts as unchanged.
int same_text(PyObject* masked, PyObject* original) {
  if (masked == original) return 1;
  if (PyUnicode_Check(masked) && PyUnicode_Check(original)) {
    int eq = PyUnicode_Compare(masked, original);
    if (eq == -1 && PyErr_Occurred()) return -1;
    return eq == 0;
  }
  return 0;
}

// The masked form of a value that holds text somewhere inside: mappings,
// sequences of any depth and nesting, and UTF-8 bytes. The value itself
// comes back, with *changed false, when nothing inside it was masked.
Ref walk(const Maskers& m, PyObject* value, bool* changed);

Ref walk_text(const Maskers& m, PyObject* text, bool* changed) {
  Ref masked = mask_pattern(m, text);
  if (!masked) return masked;
  int same = same_text(masked.get(), text);
  if (same < 0) return {};
  *changed = !same;
  return same ? Ref::borrow(text) : masked;
}

Ref walk_bytes(const Maskers& m, PyObject* value, bool* changed) {
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(value), PyBytes_GET_SIZE(value), "strict"));
  if (!text) {
    // Bytes that are not UTF-8 text pass as they are.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return {};
    PyErr_Clear();
    return Ref::borrow(value);
  }
  Ref masked = walk_text(m, text.get(), changed);
  if (!masked) return masked;
  return *changed ? masked : Ref::borrow(value);
}

Ref walk_sequence(const Maskers& m, PyObject* value, bool* changed) {
  // Walked on a copy of its own: walking an item may run Python code that
  // changes the list (PySequence_Fast of a list is the list itself).
  Ref items = Ref::steal(PyList_CheckExact(value) ? PyList_AsTuple(value)
                                                 : PySequence_Fast(value, "attribute value is not iterable"));
  if (!items) return items;
  Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  Ref out;  // created at the first change
  for (Py_ssize_t i = 0; i < n; i++) {
    Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(items.get(), i));
    bool item_changed = false;
    Ref masked = walk(m, item.get(), &item_changed);
    if (!masked) return masked;
    if (item_changed && !out) {
      out = Ref::steal(PyList_New(0));
      if (!out) return out;
      for (Py_ssize_t j = 0; j < i; j++)
        if (PyList_Append(out.get(), PySequence_Fast_GET_ITEM(items.get(), j)) < 0) return {};
    }
    if (out && PyList_Append(out.get(), masked.get()) < 0) return {};
  }
  *changed = bool(out);
  return out ? out : Ref::borrow(value);
}

// The value of one mapping entry: denied by its text key, or walked.
Ref walk_entry(const Maskers& m, PyObject* key, PyObject* value, bool* changed) {
  if (PyUnicode_Check(key)) {
    Ref mask;
    int denied = oxlo::masking::match_deny_fields(m.st->policies, m.config.get(), key, &mask);
    if (denied < 0) return {};
    if (denied) {
      int same = same_text(mask.get(), value);
      if (same < 0) return {};
      *changed = !same;
      return mask;
    }
  }
  return walk(m, value, changed);
}

Ref walk_mapping(const Maskers& m, PyObject* value, bool* changed) {
  // An exact dict is read from its storage into a new list; anything else,
  // a dict subclass too, through its items() as the OTLP encoder reads it,
  // copied, since items() may hand out a list it goes on changing.
  Ref items;
  if (PyDict_CheckExact(value)) {
    items = Ref::steal(PyDict_Items(value));
  } else {
    Ref listed = Ref::steal(PyMapping_Items(value));
    if (listed) items = Ref::steal(PyList_AsTuple(listed.get()));
  }
  if (!items) return items;
  Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  // Each pair unpacked once, as `for key, value in value.items()` unpacks
  // it, and kept for the copy made at the first change.
  std::vector<std::pair<Ref, Ref>> pairs;
  try {
    pairs.resize((size_t)n);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return {};
  }
  Ref out;  // created at the first change
  for (Py_ssize_t i = 0; i < n; i++) {
    auto& [key, entry] = pairs[(size_t)i];
    if (!unpack_pair(PySequence_Fast_GET_ITEM(items.get(), i), &key, &entry)) return {};
    bool entry_changed = false;
    Ref masked = walk_entry(m, key.get(), entry.get(), &entry_changed);
    if (!masked) return masked;
    if (entry_changed && !out) {
      out = Ref::steal(PyDict_New());
      if (!out) return out;
      for (Py_ssize_t j = 0; j < i; j++) {
        if (PyDict_SetItem(out.get(), pairs[(size_t)j].first.get(), pairs[(size_t)j].second.get()) < 0) return {};
      }
    }
    if (out && PyDict_SetItem(out.get(), key.get(), masked.get()) < 0) return {};
  }
  *changed = bool(out);
  return out ? out : Ref::borrow(value);
}

Ref walk(const Maskers& m, PyObject* value, bool* changed) {
  *changed = false;
  if (PyUnicode_Check(value)) return walk_text(m, value, changed);
  if (PyBytes_Check(value)) return walk_bytes(m, value, changed);
  if (PyLong_CheckExact(value) || PyFloat_CheckExact(value) || value == Py_None || PyBool_Check(value))
    return Ref::borrow(value);
  // Sequences before mappings, as the OTLP encoder tells them apart.
  bool sequence = PyList_CheckExact(value) || PyTuple_CheckExact(value);
  bool mapping = PyDict_CheckExact(value);
  if (!sequence && !mapping) {
    int s = PyObject_IsInstance(value, m.st->abc_sequence.get());
    if (s < 0) return {};
    sequence = s;
    if (!sequence) {
      int mp = PyObject_IsInstance(value, m.st->abc_mapping.get());
      if (mp < 0) return {};
      mapping = mp;
    }
  }
  if (!sequence && !mapping) return Ref::borrow(value);
  // A container that holds itself, or nesting deeper than the thread's stack
  // allows, ends in RecursionError, a masking failure.
  RecursionLevel level(" while masking an attribute value");
  if (!level) return {};
  return sequence ? walk_sequence(m, value, changed) : walk_mapping(m, value, changed);
}

// One attribute: the deny test on its key, then the value rules.
Ref mask_attribute(const Maskers& m, PyObject* key, PyObject* value) {
  Ref mask;
  int denied = oxlo::masking::match_deny_fields(m.st->policies, m.config.get(), key, &mask);
  if (denied < 0) return {};
  if (denied) return mask;
  if (PyUnicode_Check(value)) return mask_pattern(m, value);
  int str_seq = is_str_sequence(m, value);
  if (str_seq < 0) return {};
  if (str_seq) {
    Ref out = Ref::steal(PyList_New(0));
    Ref iter = out ? Ref::steal(PyObject_GetIter(value)) : Ref();
    if (!iter) return {};
    while (Ref item = Ref::steal(PyIter_Next(iter.get()))) {
      Ref masked = mask_pattern(m, item.get());
      if (!masked || PyList_Append(out.get(), masked.get()) < 0) return {};
    }
    if (PyErr_Occurred()) return {};
    return out;
  }
  bool changed = false;
  return walk(m, value, &changed);
}

// The masker handed to the session for each attribute of a span: one object
// per span whose key is set before each call, so masking an attribute
// allocates nothing of its own.
struct AttributeMasker {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject* exporter;
  PyObject* config;
  PyObject* key;
};

PyObject* attribute_masker_call(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* self = reinterpret_cast<AttributeMasker*>(callable);
  if (PyVectorcall_NARGS(nargsf) != 1 || (kwnames && PyTuple_GET_SIZE(kwnames))) {
    PyErr_SetString(PyExc_TypeError, "attribute masker takes exactly one argument");
    return nullptr;
  }
  if (!self->exporter || !self->config || !self->key) {
    PyErr_SetString(PyExc_RuntimeError, "attribute masker has no attribute to mask");
    return nullptr;
  }
  // Null once its type was cleared: the state check then says so.
  PyObject* module = PyType_GetModuleByDef(Py_TYPE(callable), &opentelemetry_def);
  Maskers m;
  m.st = st(module);
  if (!m.st) return nullptr;
  m.self = self->exporter;
  m.config = Ref::borrow(self->config);
  m.native = true;
  return mask_attribute(m, self->key, args[0]).release();
}

int attribute_masker_traverse(PyObject* obj, visitproc visit, void* arg) {
  auto* self = reinterpret_cast<AttributeMasker*>(obj);
  Py_VISIT(Py_TYPE(obj));
  Py_VISIT(self->exporter);
  Py_VISIT(self->config);
  Py_VISIT(self->key);
  return 0;
}

int attribute_masker_clear(PyObject* obj) {
  auto* self = reinterpret_cast<AttributeMasker*>(obj);
  Py_CLEAR(self->exporter);
  Py_CLEAR(self->config);
  Py_CLEAR(self->key);
  return 0;
}

PyMemberDef attribute_masker_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(AttributeMasker, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyType_Slot attribute_masker_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&gc_dealloc<attribute_masker_clear>)},
    {Py_tp_traverse, reinterpret_cast<void*>(attribute_masker_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(attribute_masker_clear)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_members, attribute_masker_members},
    {0, nullptr}};

PyType_Spec attribute_masker_spec = {"oxlo_observability.traces.backend.opentelemetry._AttributeMasker",
                                     sizeof(AttributeMasker), 0,
                                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                                         Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                     attribute_masker_slots};

Ref new_attribute_masker(const Maskers& m) {
  auto* self = PyObject_GC_New(AttributeMasker, reinterpret_cast<PyTypeObject*>(m.st->masker_type.get()));
  if (!self) return {};
  self->vectorcall = attribute_masker_call;
  self->exporter = Py_NewRef(m.self);
  self->config = m.config.newref();
  self->key = nullptr;
  PyObject_GC_Track(self);
  return Ref::steal(reinterpret_cast<PyObject*>(self));
}

void set_masker_key(PyObject* masker, PyObject* key) {
  auto* self = reinterpret_cast<AttributeMasker*>(masker);
  Py_XSETREF(self->key, Py_NewRef(key));
}

// ---------------------------------------------------------------------------
// RedactedSpanExporter: the methods.

const Signature exporter_init_sig("__init__", {{"self"}, {"exporter"}, {"masking_config"}});

PyObject* exporter_init(PyObject*, const Args& a) {
  if (setattr(a[0], kExporterAttr, a[1]) < 0) return nullptr;
  if (setattr(a[0], kCompiledConfig, a[2]) < 0) return nullptr;
  Py_RETURN_NONE;
}

const Signature export_sig("export", {{"self"}, {"spans"}});

PyObject* redact_span(PyObject* module, PyObject* self, PyObject* span);

PyObject* exporter_export(PyObject* module, const Args& a) {
  PyObject* self = a[0];
  State* checked = st(module);
  if (!checked) return nullptr;
  bool native = is_native(*checked, self);
  Ref redacted = Ref::steal(PyList_New(0));
  if (!redacted) return nullptr;
  Ref iter = Ref::steal(PyObject_GetIter(a[1]));
  if (!iter) return nullptr;
  while (Ref span = Ref::steal(PyIter_Next(iter.get()))) {
    Ref snapshot = native ? Ref::steal(redact_span(module, self, span.get())) : call_method(self, kRedact, {span.get()});
    if (!snapshot || PyList_Append(redacted.get(), snapshot.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  Ref exporter = getattr(self, kExporterAttr);
  if (!exporter) return nullptr;
  return call_method(exporter.get(), kExport, {redacted.get()}).release();
}

// The masked attributes of one span, every value under the session's `mask`.
Ref redact_attributes(PyObject* module, PyObject* self, PyObject* attributes, PyObject* session) {
  if (attributes == Py_None) return none();
  Ref out = Ref::steal(PyDict_New());
  if (!out) return {};
  State* checked = st(module);
  if (!checked) return {};
  State& state = *checked;
  Ref mask = getattr(session, kMask);
  if (!mask) return {};
  Ref masker, bound, partial;
  // The library's own session keeps no masker past its call, so for an exact
  // exporter one native masker serves every attribute; a subclass, or a
  // session of another class, gets `partial(self._mask_attributes, key)` per
  // attribute.
  bool own_session = reinterpret_cast<PyObject*>(Py_TYPE(session)) == state.session_type.get();
  if (is_native(state, self) && own_session) {
    Maskers m;
    if (!maskers_of(state, self, &m)) return {};
    masker = new_attribute_masker(m);
    if (!masker) return {};
  } else {
    bound = exporter_method(state, self, kMaskAttributes, state.own_mask_attributes);
    partial = bound ? global(module, kPartial) : Ref();
    if (!partial) return {};
  }
  Ref items = call_method(attributes, kItems);
  Ref iter = items ? Ref::steal(PyObject_GetIter(items.get())) : Ref();
  if (!iter) return {};
  while (Ref pair = Ref::steal(PyIter_Next(iter.get()))) {
    Ref key, value;
    if (!unpack_pair(pair.get(), &key, &value)) return {};
    Ref attribute_masker;
    if (masker) {
      set_masker_key(masker.get(), key.get());
      attribute_masker = masker;
    } else {
      attribute_masker = call(partial.get(), {bound.get(), key.get()});
      if (!attribute_masker) return {};
    }
    Ref masked = call(mask.get(), {value.get(), attribute_masker.get()});
    if (!masked || PyDict_SetItem(out.get(), key.get(), masked.get()) < 0) return {};
  }
  if (PyErr_Occurred()) return {};
  return out;
}

// The body of `with MaskingSession(config) as session:` around one span.
Ref redact_in_session(PyObject* module, PyObject* self, PyObject* span, PyObject* session) {
  State* checked = st(module);
  if (!checked) return {};
  State& state = *checked;
  Ref name = getattr(span, kName);
  if (!name) return {};
  Ref name_masker = exporter_method(state, self, kMaskPattern, state.own_mask_pattern);
  if (!name_masker) return {};
  Ref masked_name = call_method(session, kMask, {name.get(), name_masker.get()});
  if (!masked_name) return {};
  Ref attributes = getattr(span, kAttributes);
  if (!attributes) return {};
  Ref masked_attributes;
  if (is_native(state, self)) {
    masked_attributes = redact_attributes(module, self, attributes.get(), session);
  } else {
    masked_attributes = call_method(self, kAttributesMethod, {attributes.get(), session});
  }
  if (!masked_attributes) return {};
  Ref cls = global(module, kRedactedSpan);
  if (!cls) return {};
  return call(cls.get(), {span}, {{"name", masked_name.get()}, {"attributes", masked_attributes.get()}});
}

const Signature redact_sig("_redact", {{"self"}, {"span"}});

PyObject* exporter_redact(PyObject* module, const Args& a) { return redact_span(module, a[0], a[1]); }

PyObject* redact_span(PyObject* module, PyObject* self, PyObject* span) {
  Ref session_cls = global(module, kMaskingSession);
  if (!session_cls) return nullptr;
  Ref config = getattr(self, kCompiledConfig);
  if (!config) return nullptr;
  Ref manager = call(session_cls.get(), {config.get()});
  if (!manager) return nullptr;
  // The with statement: __exit__ looked up before __enter__ runs, both on the type.
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(manager.get()));
  Ref exit = getattr(type, kExit);
  Ref enter = exit ? getattr(type, kEnter) : Ref();
  if (!enter) return nullptr;
  Ref session = call(enter.get(), {manager.get()});
  if (!session) return nullptr;
  Ref snapshot = redact_in_session(module, self, span, session.get());
  if (snapshot) {
    if (!call(exit.get(), {manager.get(), Py_None, Py_None, Py_None})) return nullptr;
    return snapshot.release();
  }
  Ref exc = Ref::steal(PyErr_GetRaisedException());
  Ref exc_type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())));
  Ref tb = Ref::steal(PyException_GetTraceback(exc.get()));
  Ref suppress;
  {
    // __exit__ runs inside the except block, as the statement runs it.
    PyObject* saved = PyErr_GetHandledException();
    PyErr_SetHandledException(exc.get());
    suppress = call(exit.get(), {manager.get(), exc_type.get(), exc.get(), tb ? tb.get() : Py_None});
    PyErr_SetHandledException(saved);
    Py_XDECREF(saved);
  }
  if (!suppress) return nullptr;
  int truth = PyObject_IsTrue(suppress.get());
  if (truth < 0) return nullptr;
  if (!truth) {
    PyErr_SetRaisedException(exc.release());
    return nullptr;
  }
  PyErr_SetString(PyExc_UnboundLocalError,
                  "cannot access local variable 'redacted' where it is not associated with a value");
  return nullptr;
}

const Signature shutdown_sig("shutdown", {{"self"}});

PyObject* exporter_shutdown(PyObject*, const Args& a) {
  Ref exporter = getattr(a[0], "_exporter");
  if (!exporter || !call_method(exporter.get(), "shutdown")) return nullptr;
  Py_RETURN_NONE;
}

const Signature force_flush_sig("force_flush", {{"self"}, opt("timeout_millis", "30000")});

PyObject* exporter_force_flush(PyObject*, const Args& a) {
  Ref exporter = getattr(a[0], "_exporter");
  if (!exporter) return nullptr;
  Ref dflt = a[1] ? Ref() : Ref::steal(PyLong_FromLong(30000));
  PyObject* timeout = a[1] ? a[1] : dflt.get();
  if (!timeout) return nullptr;
  return call_method(exporter.get(), "force_flush", {timeout}).release();
}

const Signature attributes_sig("_attributes", {{"self"}, {"attributes"}, {"session"}});

PyObject* exporter_attributes(PyObject* module, const Args& a) {
  return redact_attributes(module, a[0], a[1], a[2]).release();
}

const Signature mask_attributes_sig("_mask_attributes", {{"self"}, {"attribute_key"}, {"attribute_value"}});

PyObject* exporter_mask_attributes(PyObject* module, const Args& a) {
  Maskers m;
  State* s = st(module);
  if (!s || !maskers_of(*s, a[0], &m)) return nullptr;
  return mask_attribute(m, a[1], a[2]).release();
}

const Signature is_str_sequence_sig("_is_str_sequence", {{"self"}, {"data"}});

PyObject* exporter_is_str_sequence(PyObject* module, const Args& a) {
  State* s = st(module);
  int r = s ? str_sequence(*s, a[1]) : -1;
  if (r < 0) return nullptr;
  return PyBool_FromLong(r);
}

const Signature mask_pattern_sig("_mask_pattern", {{"self"}, {"value"}});

PyObject* exporter_mask_pattern(PyObject* module, const Args& a) {
  State* s = st(module);
  Ref config = s ? getattr(a[0], kCompiledConfig) : Ref();
  if (!config) return nullptr;
  return oxlo::masking::apply_value_rules(s->policies, config.get(), a[1]).release();
}

// ---------------------------------------------------------------------------
// Module body.

// The function a bound method of a method made by `method<>` holds, kept for
// identity tests.
Ref function_of(const Ref& method) { return method; }

int exec_opentelemetry(PyObject* m) {
  if (import_from_into(m, "functools", {"partial"}) < 0) return -1;
  if (import_from_into(m, "typing", {"Any", "Sequence", "TypeGuard"}) < 0) return -1;
  if (import_from_into(m, "opentelemetry.exporter.otlp.proto.grpc.trace_exporter", {"OTLPSpanExporter"}) < 0)
    return -1;
  if (bind(m, "OTLPHTTPSpanExporter",
           import_from("opentelemetry.exporter.otlp.proto.http.trace_exporter", "OTLPSpanExporter")) < 0)
    return -1;
  if (import_from_into(m, "opentelemetry.sdk.trace", {"ReadableSpan", "TracerProvider"}) < 0) return -1;
  if (import_from_into(m, "opentelemetry.sdk.trace.export", {"BatchSpanProcessor", "SpanExporter", "SpanExportResult"}) <
      0)
    return -1;
  if (import_from_into(m, "opentelemetry.sdk.util.instrumentation", {"InstrumentationInfo"}) < 0) return -1;
  if (import_from_into(m, "opentelemetry.util.types", {"Attributes", "AttributeValue"}) < 0) return -1;
  if (import_from_into(m, "oxlo_observability.errors", {"BackendInitializationError"}) < 0) return -1;
  if (import_from_into(m, "oxlo_observability.traces.masking.config", {"CompiledMaskingConfig"}) < 0) return -1;
  if (import_from_into(m, "oxlo_observability.traces.masking.session", {"MaskingPatternError", "MaskingSession"}) <
      0)
    return -1;

  State* checked = st(m);
  if (!checked) return -1;
  State& state = *checked;
  if (state.policies.init(m) < 0) return -1;
  state.abc_sequence = import_from("collections.abc", "Sequence");
  state.abc_mapping = import_from("collections.abc", "Mapping");
  state.session_type = global(m, "MaskingSession");
  state.masker_type = Ref::steal(PyType_FromModuleAndSpec(m, &attribute_masker_spec, nullptr));
  state.span_kwnames = Ref::steal(PyTuple_New(std::size(kSpanKeywords)));
  if (!state.abc_sequence || !state.abc_mapping || !state.session_type || !state.masker_type || !state.span_kwnames)
    return -1;
  for (size_t i = 0; i < std::size(kSpanKeywords); i++) {
    PyObject* n = interned(kSpanKeywords[i]);
    if (!n) return -1;
    PyTuple_SET_ITEM(state.span_kwnames.get(), (Py_ssize_t)i, Py_NewRef(n));
  }

  if (ClassBuilder(m, "OpenTelemetryBackendConfig")
          .doc("Configuration for OpenTelemetry OTLP exporter.")
          .attr("__init__", method<config_init_sig, config_init>(m, nullptr))
          .define() < 0)
    return -1;

  if (bind(m, "_OTLP_INITIALIZATION_FAILED",
           str("The OTLP backend could not be initialized. Correct the OpenTelemetryBackendConfig settings.")) < 0)
    return -1;

  if (def<init_otel_sig, init_otel_with_external_exporter>(
          m,
          "Send the process's spans to an OTLP endpoint.\n\nArgs:\n    config: The OTLP backend configuration.\n    "
          "tracer_provider: The tracer provider that receives the batch span processor.\n    masking_config: The "
          "compiled masking policy, or None to export spans as they ended.") < 0)
    return -1;

  Ref redacted_span = ClassBuilder(m, "_RedactedSpan")
                          .base(global(m, "ReadableSpan"))
                          .doc("A masked name and attribute snapshot retaining the source span's export metadata.")
                          .attr("__init__", method<span_init_sig, redacted_span_init>(m, nullptr))
                          .attr("dropped_attributes", property<dropped_attributes_sig, dropped_attributes>(m, nullptr))
                          .attr("dropped_events", property<dropped_events_sig, dropped_events>(m, nullptr))
                          .attr("dropped_links", property<dropped_links_sig, dropped_links>(m, nullptr))
                          .attr("instrumentation_info",
                                property<instrumentation_info_sig, instrumentation_info>(m, nullptr))
                          .build();
  if (bind(m, "_RedactedSpan", redacted_span) < 0) return -1;

  Ref attributes = method<attributes_sig, exporter_attributes>(m, nullptr);
  Ref mask_attributes = method<mask_attributes_sig, exporter_mask_attributes>(m, nullptr);
  Ref is_str_seq = method<is_str_sequence_sig, exporter_is_str_sequence>(m, nullptr);
  Ref mask_pattern_m = method<mask_pattern_sig, exporter_mask_pattern>(m, nullptr);
  if (!attributes || !mask_attributes || !is_str_seq || !mask_pattern_m) return -1;
  state.own_mask_attributes = function_of(mask_attributes);
  state.own_mask_pattern = function_of(mask_pattern_m);

  state.exporter_type = ClassBuilder(m, "RedactedSpanExporter")
      .base(global(m, "SpanExporter"))
      .doc("Redacts sensitive information from spans before exporting.")
      .attr("__init__", method<exporter_init_sig, exporter_init>(m, nullptr))
      .attr("export", method<export_sig, exporter_export>(m, nullptr))
      .attr("_redact", method<redact_sig, exporter_redact>(m, nullptr))
      .attr("shutdown", method<shutdown_sig, exporter_shutdown>(m, nullptr))
      .attr("force_flush", method<force_flush_sig, exporter_force_flush>(m, nullptr))
      .attr("_attributes", attributes)
      .attr("_mask_attributes", mask_attributes)
      .attr("_is_str_sequence", is_str_seq)
      .attr("_mask_pattern", mask_pattern_m)
      .build();
  return bind(m, "RedactedSpanExporter", state.exporter_type);
}

}  // namespace

OXLO_MODULE_WITH_STATE(opentelemetry,
                       "This module configures OpenTelemetry to send traces to an external OTLP endpoint.",
                       exec_opentelemetry, State)
