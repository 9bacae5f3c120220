// oxlo_observability.traces.backend.opentelemetry: the OTLP backend, with the
// redacting exporter that masks span names and attributes before export.
#include <utility>
#include <vector>

#include "py.hpp"
#include "value_rules.hpp"

using namespace oxlo::py;

namespace {

// The free variables of an attribute masker, by position.
enum : int { kMaskerExporter, kMaskerConfig, kMaskerKey, kMaskerCells };

// What the module body fixes once, kept in the module object: a second import
// builds its own, and objects of the first keep theirs.
//   abc_sequence, abc_mapping   collections.abc.Sequence and Mapping
//   session_type, session_mask  MaskingSession as imported, and its own `mask`
//   span_kwnames                the keywords of _RedactedSpan's call to
//                               ReadableSpan.__init__
//   exporter_type               RedactedSpanExporter: its exact instances are
//                               masked natively
//   own_mask_attributes, own_mask_pattern
//                               the functions of RedactedSpanExporter's own
//                               maskers, bound for the session
//   policies                    the compiled policies the value rules apply
#define OPENTELEMETRY_STATE(X)                                                                       \
  X(Ref, abc_sequence) X(Ref, abc_mapping) X(Ref, session_type) X(Ref, session_mask) X(Ref, span_kwnames) \
  X(Ref, exporter_type) X(Ref, own_mask_attributes) X(Ref, own_mask_pattern)                            \
  X(oxlo::masking::PolicyCache, policies)
OXLO_STATE(State, OPENTELEMETRY_STATE)

State* st(PyObject* module) { return state<State>(module); }

// Names on the per-span path.
const Name kSource{"_source"}, kCompiledConfig{"_compiled_masking_config"}, kExporterAttr{"_exporter"},
    kRedact{"_redact"}, kExport{"export"}, kMask{"mask"}, kMaskPattern{"_mask_pattern"},
    kIsStrSequence{"_is_str_sequence"}, kMaskAttributes{"_mask_attributes"}, kAttributesMethod{"_attributes"},
    kPartial{"partial"}, kItems{"items"}, kKeys{"keys"}, kName{"name"}, kAttributes{"attributes"},
    kRedactedSpan{"_RedactedSpan"}, kMaskingSession{"MaskingSession"}, kInit{"__init__"}, kEnter{"__enter__"},
    kExit{"__exit__"};

// ---------------------------------------------------------------------------
// OpenTelemetryBackendConfig

constexpr char kOpenTelemetryBackendConfigDoc[] = "Configuration for OpenTelemetry OTLP exporter.";

PyObject* config_init(PyObject*, const Args& a) {
  PyObject* self = a[0];
  if (setattr(self, "endpoint", a[1]) < 0) return nullptr;
  Ref headers = a[2] && a[2] != Py_None ? Ref::borrow(a[2]) : Ref::steal(PyDict_New());
  if (!headers || setattr(self, "headers", headers.get()) < 0) return nullptr;
  if (setattr(self, "use_grpc", a.get(3, Py_True)) < 0) return nullptr;
  if (setattr(self, "additional_options", a.kwargs()) < 0) return nullptr;
  Py_RETURN_NONE;
}

int define_OpenTelemetryBackendConfig(PyObject* m) {
  static constexpr FunctionDef kConfigInit{
      {"__init__", {{"self"}, kw("endpoint"), kw("headers", "None"), kw("use_grpc", "True"), var_kw("kwargs")}},
      config_init};
  return ClassBuilder(m, "OpenTelemetryBackendConfig")
      .doc(kOpenTelemetryBackendConfigDoc)
      .method(kConfigInit)
      .define();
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
    int has_keys = PyObject_HasAttrWithError(options, kKeys.get());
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

constexpr char kInitOtelDoc[] =
    "Send the process's spans to an OTLP endpoint.\n\n"
    "Args:\n"
    "    config: The OTLP backend configuration.\n"
    "    tracer_provider: The tracer provider that receives the batch span processor.\n"
    "    masking_config: The compiled masking policy, or None to export spans as they ended.";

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

constexpr char kRedactedSpanDoc[] = "A masked name and attribute snapshot retaining the source span's export metadata.";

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
  Ref super = zero_arg_super(a);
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
PyObject* from_source(PyObject* self, const Name& name, PyObject* dflt) {
  Ref source = getattr(self, kSource);
  if (!source) return nullptr;
  PyObject* value = nullptr;
  int found = PyObject_GetOptionalAttr(source.get(), name.get(), &value);
  if (found < 0) return nullptr;
  return found ? value : Py_NewRef(dflt);
}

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

// ReadableSpan.__init__'s keywords as a call passes them.
int keep_span_keywords(PyObject* m) {
  State* s = st(m);
  Ref kwnames = s ? Ref::steal(PyTuple_New(std::size(kSpanKeywords))) : Ref();
  if (!kwnames) return -1;
  for (size_t i = 0; i < std::size(kSpanKeywords); i++) {
    PyObject* n = Name(kSpanKeywords[i]).get();
    if (!n) return -1;
    PyTuple_SET_ITEM(kwnames.get(), (Py_ssize_t)i, Py_NewRef(n));
  }
  s->span_kwnames = kwnames;
  return 0;
}

// `class _RedactedSpan(ReadableSpan)` (a C++ name may not hold "__").
int define_RedactedSpan(PyObject* m) {
  static constexpr FunctionDef kSpanInit{{"__init__", {{"self"}, {"source"}, {"name"}, {"attributes"}}},
                                         redacted_span_init};
  static constexpr FunctionDef kProperties[] = {
      {{"dropped_attributes", {{"self"}}}, dropped_attributes},
      {{"dropped_events", {{"self"}}}, dropped_events},
      {{"dropped_links", {{"self"}}}, dropped_links},
      {{"instrumentation_info", {{"self"}}}, instrumentation_info},
  };
  if (keep_span_keywords(m) < 0) return -1;
  ClassBuilder body(m, "_RedactedSpan");
  body.base(evaluate(m, "ReadableSpan")).doc(kRedactedSpanDoc).method(kSpanInit);
  for (const FunctionDef& getter : kProperties) body.attr(getter.sig.name(), make_property(m, getter));
  return body.define();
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
  RefVector<std::pair<Ref, Ref>> pairs;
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

// The masker handed to the session for each attribute of a span, as the
// nested function
//
//     def mask_attribute(value):
//         return self._mask_attributes(key, value)
//
// whose free variables are cells the walk binds: the exporter and its policy
// for the span, the key before each attribute.
PyObject* mask_one_attribute(PyObject* module, const Args& a) {
  Ref self = Ref::steal(PyCell_Get(a.captured(kMaskerExporter)));
  Ref config = Ref::steal(PyCell_Get(a.captured(kMaskerConfig)));
  Ref key = Ref::steal(PyCell_Get(a.captured(kMaskerKey)));
  if (!self || !config || !key) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "attribute masker has no attribute to mask");
    return nullptr;
  }
  Maskers m;
  m.st = st(module);
  if (!m.st) return nullptr;
  m.self = self.get();
  m.config = config;
  m.native = true;
  return mask_attribute(m, key.get(), a[0]).release();
}

constexpr FunctionDef kAttributeMasker{{"mask_attribute", {{"value"}}},
                                       mask_one_attribute,
                                       nullptr,
                                       "RedactedSpanExporter._attributes.<locals>.mask_attribute"};

// The masker of one span's attributes: one closure whose key cell is set
// before each attribute. Only the session's own `mask` is handed it, which
// keeps no masker past its call.
class SpanMasker {
 public:
  // False with an exception set.
  bool bind(PyObject* module, PyObject* exporter, PyObject* config) {
    for (Ref& cell : cells_)
      if (!(cell = Ref::steal(PyCell_New(nullptr)))) return false;
    masker_ = make_closure(module, kAttributeMasker, {cells_[0].get(), cells_[1].get(), cells_[2].get()});
    return masker_ && PyCell_Set(cells_[kMaskerExporter].get(), exporter) == 0 &&
           PyCell_Set(cells_[kMaskerConfig].get(), config) == 0;
  }
  bool set_key(PyObject* key) { return PyCell_Set(cells_[kMaskerKey].get(), key) == 0; }
  PyObject* get() const { return masker_.get(); }

 private:
  Ref masker_;
  Refs<kMaskerCells> cells_;
};

// ---------------------------------------------------------------------------
// RedactedSpanExporter: the methods.

PyObject* exporter_init(PyObject*, const Args& a) {
  if (setattr(a[0], kExporterAttr, a[1]) < 0) return nullptr;
  if (setattr(a[0], kCompiledConfig, a[2]) < 0) return nullptr;
  Py_RETURN_NONE;
}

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
  SpanMasker masker;
  Ref bound, partial;
  // The library's own session with its own `mask` keeps no masker past its
  // call, so for an exact exporter one native masker serves every attribute;
  // a subclass, a session of another class or a replaced `mask` gets
  // `partial(self._mask_attributes, key)` per attribute.
  bool own_session = reinterpret_cast<PyObject*>(Py_TYPE(session)) == state.session_type.get() &&
                     PyMethod_Check(mask.get()) && PyMethod_GET_FUNCTION(mask.get()) == state.session_mask.get();
  if (is_native(state, self) && own_session) {
    Ref config = getattr(self, kCompiledConfig);
    if (!config || !masker.bind(module, self, config.get())) return {};
  } else {
    bound = exporter_method(state, self, kMaskAttributes, state.own_mask_attributes);
    partial = bound ? global(module, kPartial) : Ref();
    if (!partial) return {};
  }
  Ref items = call_method(attributes, kItems);
  Ref iter = items ? Ref::steal(PyObject_GetIter(items.get())) : Ref();
  if (!iter) return {};
  while (Ref pair = Ref::steal(PyIter_Next(iter.get()))) {
    Ref name, value;
    if (!unpack_pair(pair.get(), &name, &value)) return {};
    Ref attribute_masker;
    if (masker.get()) {
      if (!masker.set_key(name.get())) return {};
      attribute_masker = Ref::borrow(masker.get());
    } else {
      attribute_masker = call(partial.get(), {bound.get(), name.get()});
      if (!attribute_masker) return {};
    }
    Ref masked = call(mask.get(), {value.get(), attribute_masker.get()});
    if (!masked || PyDict_SetItem(out.get(), name.get(), masked.get()) < 0) return {};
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

PyObject* exporter_shutdown(PyObject*, const Args& a) {
  Ref exporter = getattr(a[0], "_exporter");
  if (!exporter || !call_method(exporter.get(), "shutdown")) return nullptr;
  Py_RETURN_NONE;
}

PyObject* exporter_force_flush(PyObject*, const Args& a) {
  Ref exporter = getattr(a[0], "_exporter");
  if (!exporter) return nullptr;
  Ref dflt = a[1] ? Ref() : Ref::steal(PyLong_FromLong(30000));
  PyObject* timeout = a[1] ? a[1] : dflt.get();
  if (!timeout) return nullptr;
  return call_method(exporter.get(), "force_flush", {timeout}).release();
}

PyObject* exporter_attributes(PyObject* module, const Args& a) {
  return redact_attributes(module, a[0], a[1], a[2]).release();
}

PyObject* exporter_mask_attributes(PyObject* module, const Args& a) {
  Maskers m;
  State* s = st(module);
  if (!s || !maskers_of(*s, a[0], &m)) return nullptr;
  return mask_attribute(m, a[1], a[2]).release();
}

PyObject* exporter_is_str_sequence(PyObject* module, const Args& a) {
  State* s = st(module);
  int r = s ? str_sequence(*s, a[1]) : -1;
  if (r < 0) return nullptr;
  return PyBool_FromLong(r);
}

PyObject* exporter_mask_pattern(PyObject* module, const Args& a) {
  State* s = st(module);
  Ref config = s ? getattr(a[0], kCompiledConfig) : Ref();
  if (!config) return nullptr;
  return oxlo::masking::apply_value_rules(s->policies, config.get(), a[1]).release();
}

// The class's own maskers, as its namespace holds them, and the state its
// native walk reads.
int keep_exporter(PyObject* m, const Ref& cls) {
  State* s = cls ? st(m) : nullptr;
  if (!s || s->policies.init(m) < 0) return -1;
  s->abc_sequence = import_from("collections.abc", "Sequence");
  s->abc_mapping = import_from("collections.abc", "Mapping");
  s->session_type = global(m, kMaskingSession);
  s->session_mask = s->session_type ? getattr(s->session_type.get(), kMask) : Ref();
  s->own_mask_attributes = getattr(cls.get(), kMaskAttributes);
  s->own_mask_pattern = getattr(cls.get(), kMaskPattern);
  s->exporter_type = cls;
  return s->abc_sequence && s->abc_mapping && s->session_type && s->session_mask && s->own_mask_attributes &&
                 s->own_mask_pattern
             ? 0
             : -1;
}

constexpr char kRedactedSpanExporterDoc[] = "Redacts sensitive information from spans before exporting.";

constexpr FunctionDef kRedactedSpanExporterMethods[] = {
    {{"__init__", {{"self"}, {"exporter"}, {"masking_config"}}}, exporter_init},
    {{"export", {{"self"}, {"spans"}}}, exporter_export},
    {{"_redact", {{"self"}, {"span"}}}, exporter_redact},
    {{"shutdown", {{"self"}}}, exporter_shutdown},
    {{"force_flush", {{"self"}, opt("timeout_millis", "30000")}}, exporter_force_flush},
    {{"_attributes", {{"self"}, {"attributes"}, {"session"}}}, exporter_attributes},
    {{"_mask_attributes", {{"self"}, {"attribute_key"}, {"attribute_value"}}}, exporter_mask_attributes},
    {{"_is_str_sequence", {{"self"}, {"data"}}}, exporter_is_str_sequence},
    {{"_mask_pattern", {{"self"}, {"value"}}}, exporter_mask_pattern},
};

int define_RedactedSpanExporter(PyObject* m) {
  Ref cls = ClassBuilder(m, "RedactedSpanExporter")
                .base(evaluate(m, "SpanExporter"))
                .doc(kRedactedSpanExporterDoc)
                .methods(kRedactedSpanExporterMethods)
                .build();
  if (keep_exporter(m, cls) < 0) return -1;
  return bind(m, "RedactedSpanExporter", cls);
}

// ---------------------------------------------------------------------------
// Module body.

constexpr const char* kImports[] = {
    "from functools import partial",
    "from typing import Any, Sequence, TypeGuard",
    "from opentelemetry.exporter.otlp.proto.grpc.trace_exporter import OTLPSpanExporter",
    "from opentelemetry.exporter.otlp.proto.http.trace_exporter import OTLPSpanExporter as OTLPHTTPSpanExporter",
    "from opentelemetry.sdk.trace import ReadableSpan, TracerProvider",
    "from opentelemetry.sdk.trace.export import BatchSpanProcessor, SpanExporter, SpanExportResult",
    "from opentelemetry.sdk.util.instrumentation import InstrumentationInfo",
    "from opentelemetry.util.types import Attributes, AttributeValue",
    "from oxlo_observability.errors import BackendInitializationError",
    "from oxlo_observability.traces.masking.config import CompiledMaskingConfig",
    "from oxlo_observability.traces.masking.session import MaskingPatternError, MaskingSession",
};

constexpr Constant kConstants[] = {
    {"_OTLP_INITIALIZATION_FAILED",
     "'The OTLP backend could not be initialized. Correct the OpenTelemetryBackendConfig settings.'"},
};

constexpr FunctionDef kFunctions[] = {
    {{"init_otel_with_external_exporter", {{"config"}, {"tracer_provider"}, opt("masking_config", "None")}},
     init_otel_with_external_exporter,
     kInitOtelDoc},
};

int exec_opentelemetry(PyObject* m) {
  if (bind_imports(m, kImports) < 0 || define_OpenTelemetryBackendConfig(m) < 0) return -1;
  if (bind_constants(m, kConstants) < 0 || bind_functions(m, kFunctions) < 0) return -1;
  if (define_RedactedSpan(m) < 0) return -1;
  return define_RedactedSpanExporter(m);
}

}  // namespace

OXLO_MODULE_WITH_STATE(opentelemetry,
                       "This module configures OpenTelemetry to send traces to an external OTLP endpoint.",
                       exec_opentelemetry, State)
