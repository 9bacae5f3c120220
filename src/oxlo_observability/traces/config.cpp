// oxlo_observability.traces.config: the trace configuration, the process's
// one tracer provider, and the automatic instrumentation of outside libraries.
//
// The two pieces of process-wide state (the tracer provider and the most
// recently compiled masking policy) are class attributes of
// `OpenTelemetryTraceConfig`, where applications and `init_telemetry` read
// them; this module keeps no other state.
#include "py.hpp"

using namespace oxlo::py;

namespace {

// Logged by setup_tracer_provider when the class already holds a provider. That call then returns
// None without reading the new configuration or building anything.
constexpr const char kProviderOnce[] = "OpenTelemetry TracerProvider can only be initialized once.";

// Key used both for the attribute lookup on a sampler object and for the lookup in each class
// `__dict__` along its MRO in is_sampler_class.
const Name kShouldSample{"should_sample"};

// `logging.warning(text)`: one record on the root logger, which also gives a
// root logger without handlers its default handler.
bool warn_root(PyObject* module, const char* text) {
  // `logging` is looked up in the module namespace at call time. A null result makes the helper
  // return false, which callers treat as a failed call.
  Ref logging = global(module, "logging");
  if (!logging) return false;
  return bool(call_method(logging.get(), "warning", {str(text).get()}));
}

// Truth of `obj.name`; -1 with an exception set.
int attr_truth(PyObject* obj, const char* name) {
  // PyObject_IsTrue gives 1 or 0, or -1 on failure, so callers can tell false from an error with
  // one int.
  Ref v = getattr(obj, name);
  if (!v) return -1;
  return PyObject_IsTrue(v.get());
}

// The body of `except <global class_name> as e:` after a failed call: the
// caught exception when it is an instance of that class, else null with the
// original exception restored for the caller to propagate.
Ref catch_global(PyObject* module, const char* class_name) {
  // Takes the pending exception out of the error indicator. When nothing was pending, the result
  // is null with no error set.
  Ref raised = Ref::steal(PyErr_GetRaisedException());
  if (!raised) return {};
  Ref cls;
  {
    // The lookup's own error replaces it, as in Python, with it as context.
    ExceptBlock handling(raised.get());
    cls = global(module, class_name);
  }
  if (!cls) return {};
  // PyErr_GivenExceptionMatches also accepts subclasses, so a subclass instance of the named class
  // is caught and returned rather than restored.
  int matches = PyErr_GivenExceptionMatches(raised.get(), cls.get());
  // On a match the caller owns the exception and the error indicator stays clear, as inside an
  // except block.
  if (matches) return raised;
  PyErr_SetRaisedException(raised.release());
  return {};
}

// ---------------------------------------------------------------------------
// FastAPIConfig

constexpr char kFastAPIConfigDoc[] = "Configuration for FastAPI instrumentation.";

constexpr char kFastAPIConfigInitDoc[] =
    "Initialize FastAPI configuration.\n\nArgs:\n    app: The FastAPI application instance.";

// a[0] is self and a[1] is app. The app is stored as given; auto_initialize_services reads it back
// as `fastapi_config.app`.
PyObject* fastapi_config_init(PyObject*, const Args& a) {
  if (setattr(a[0], "app", a[1]) < 0) return nullptr;
  Py_RETURN_NONE;
}

// A plain class whose only method is `__init__`.
int define_FastAPIConfig(PyObject* m) {
  static constexpr FunctionDef kInit{{"__init__", {{"self"}, {"app"}}}, fastapi_config_init, kFastAPIConfigInitDoc};
  return ClassBuilder(m, "FastAPIConfig").doc(kFastAPIConfigDoc).method(kInit).define();
}

// ---------------------------------------------------------------------------
// OpenTelemetryTraceConfig

constexpr char kOpenTelemetryTraceConfigDoc[] = "Configuration for OpenTelemetry Trace initialization.";

constexpr char kTraceConfigInitDoc[] =
    "Initialize OpenTelemetry configuration.\n\nArgs:\n    attributes: Resource attributes of the tracer "
    "provider.\n    trace_sampler: Sampler of the tracer provider, or None for the SDK's default.\n    "
    "masking_config: Client-side masking policy, compiled onto the class; None or an empty policy means no "
    "masking.\n    fastapi_config: FastAPI application to instrument, or None.\n    use_langchain: Instrument "
    "LangChain and LangGraph.\n    use_httpx: Instrument httpx.\n    use_requests: Instrument requests.\n    "
    "log_trace_context: Put the trace context in log records.\n    use_llm: Instrument the OpenAI, Anthropic, "
    "Bedrock and Google generative-AI clients.\n    gen_ai_content_capture: Record generative-AI prompt and "
    "completion content.\n\nRaises:\n    MaskingConfigError: A masking rule or deny field cannot be compiled.";

// `a` is indexed by position in the signature: 0 self, 1 attributes, 2 trace_sampler, 3
// masking_config, 4 fastapi_config, through 10 gen_ai_content_capture.
PyObject* trace_config_init(PyObject* module, const Args& a) {
  PyObject* self = a[0];
  // Slots of the nine stored settings, in the order they are stored.
  static const struct {
    const char* name;
    int slot;
  } kStored[] = {{"attributes", 1},    {"trace_sampler", 2},     {"fastapi_config", 4},
                 {"use_langchain", 5}, {"use_httpx", 6},         {"use_requests", 7},
                 {"log_trace_context", 8}, {"use_llm", 9},       {"gen_ai_content_capture", 10}};
  // Slot 3 is left out because the raw masking policy is never stored on the instance. Only its
  // compiled form goes on the class.
  for (const auto& s : kStored)
    if (setattr(self, s.name, a[s.slot]) < 0) return nullptr;

  // Falls back to None when no policy argument was passed.
  PyObject* policy = a.get(3, Py_None);
  // Starts as None, so a configuration without masking, or with an empty policy, resets the class
  // attribute left by an earlier configuration.
  Ref compiled = none();
  if (policy != Py_None) {
    // The policy is compiled when `rules` is truthy, or else when `deny_fields.fields` is truthy.
    // For example, rules=[] with fields=["email"] compiles, while both empty leave None.
    int has_rules = attr_truth(policy, "rules");
    if (has_rules < 0) return nullptr;
    int compile = has_rules;
    if (!compile) {
      Ref deny_fields = getattr(policy, "deny_fields");
      if (!deny_fields) return nullptr;
      compile = attr_truth(deny_fields.get(), "fields");
      if (compile < 0) return nullptr;
    }
    if (compile) {
      Ref compiled_cls = global(module, "CompiledMaskingConfig");
      if (!compiled_cls) return nullptr;
      // A failure here returns before the class attribute is written, so the previously compiled
      // policy stays in place. The settings stored above remain on the instance.
      compiled = call_method(compiled_cls.get(), "from_masking_config", {policy});
      if (!compiled) return nullptr;
    }
  }
  // On the class the module names, never on the instance or its own type.
  Ref cls = global(module, "OpenTelemetryTraceConfig");
  if (!cls || setattr(cls.get(), "masking_config", compiled.get()) < 0) return nullptr;
  Py_RETURN_NONE;
}

// The process's tracer provider and last compiled policy are class
// attributes, annotated as a class body annotates them.
int define_OpenTelemetryTraceConfig(PyObject* m) {
  static constexpr FunctionDef kInit{{"__init__",
                                      {{"self"},
                                       kw("attributes"),
                                       kw("trace_sampler"),
                                       kw("masking_config", "None"),
                                       kw("fastapi_config"),
                                       kw("use_langchain"),
                                       kw("use_httpx"),
                                       kw("use_requests"),
                                       kw("log_trace_context"),
                                       kw("use_llm"),
                                       kw("gen_ai_content_capture")}},
                                     trace_config_init,
                                     kTraceConfigInitDoc};
  // The annotations are evaluated in the module namespace, so TracerProvider and
  // CompiledMaskingConfig must already be bound there. exec_config binds the imports before
  // defining this class.
  return ClassBuilder(m, "OpenTelemetryTraceConfig")
      .doc(kOpenTelemetryTraceConfigDoc)
      .attr("__annotations__", evaluate(m, "{'provider': TracerProvider | None, "
                                           "'masking_config': CompiledMaskingConfig | None}"))
      .attr("provider", Py_None)
      .attr("masking_config", Py_None)
      .method(kInit)
      .define();
}

// ---------------------------------------------------------------------------
// setup_tracer_provider

// 1 when `cls` is a class whose `should_sample` is an instance method: the
// class of a sampler passed in place of one, whose method would take the
// span's context for `self`. 0 otherwise, -1 with the error set.
int is_sampler_class(PyObject* cls) {
  // Sampler instances are not types and always give 0 here.
  if (!PyType_Check(cls)) return 0;
  // The MRO is held for the walk. It may be null on a type that is not ready, and the loop
  // condition then yields 0.
  Ref held_mro = Ref::borrow(reinterpret_cast<PyTypeObject*>(cls)->tp_mro);
  PyObject* mro = held_mro.get();
  // The MRO is walked in order, and the first class whose `__dict__` holds should_sample decides,
  // matching normal attribute lookup.
  for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro); i++) {
    Ref ns = getattr(PyTuple_GET_ITEM(mro, i), "__dict__");
    if (!ns) return -1;
    PyObject* raw = nullptr;
    if (PyMapping_GetOptionalItem(ns.get(), kShouldSample.get(), &raw) < 0) return -1;
    if (!raw) continue;
    Ref held = Ref::steal(raw);
    // Only a plain function counts. A staticmethod or classmethod object is not a PyFunction, so
    // such a class gives 0. Passing the class ParentBased itself gives 1.
    return PyFunction_Check(raw) ? 1 : 0;
  }
  return 0;
}

constexpr char kSetupTracerProviderDoc[] =
    "Set up the TracerProvider with the given configuration.\n\nArgs:\n    opentelemetry_config: The trace "
    "configuration whose attributes and trace_sampler build the provider.\n\nRaises:\n    TypeError: "
    "trace_sampler is neither None nor a sampler (no callable should_sample); no provider is made.";

// Steps run in this order: once-only check, sampler check, Resource, TracerProvider, class
// attribute, global registration. Any failure stops the remaining steps.
PyObject* setup_tracer_provider(PyObject* module, const Args& a) {
  PyObject* config = a[0];
  Ref cls = global(module, "OpenTelemetryTraceConfig");
  if (!cls) return nullptr;
  // The class attribute starts as None, so a false value means no provider has been set up yet in
  // this process.
  int exists = attr_truth(cls.get(), "provider");
  if (exists < 0) return nullptr;
  if (exists) {
    if (!warn_root(module, kProviderOnce)) return nullptr;
    Py_RETURN_NONE;
  }
  // A sampler is asked on every span the application starts: one that cannot
  // answer would break every traced call later, so it is refused now, while a
  // corrected call can still make the provider.
  Ref sampler = getattr(config, "trace_sampler");
  if (!sampler) return nullptr;
  if (sampler.get() != Py_None) {
    PyObject* should_sample = nullptr;
    // A missing attribute gives 0 with should_sample left null, not an AttributeError.
    if (PyObject_GetOptionalAttr(sampler.get(), kShouldSample.get(), &should_sample) < 0) return nullptr;
    Ref held = Ref::steal(should_sample);
    // For example, passing the string "always_on" has no should_sample and raises TypeError before
    // any Resource or provider exists.
    if (!should_sample || !PyCallable_Check(should_sample)) {
      PyErr_Format(PyExc_TypeError,
                   "trace_sampler must be None or an OpenTelemetry sampler (an object with a callable "
                   "should_sample), not %.100s. Pass a sampler object such as "
                   "opentelemetry.sdk.trace.sampling.ParentBased(ALWAYS_ON), not its name.",
                   Py_TYPE(sampler.get())->tp_name);
      return nullptr;
    }
    // A sampler class passes the callable check, because its function attribute is callable. This
    // second check is what refuses it.
    int is_class = is_sampler_class(sampler.get());
    if (is_class < 0) return nullptr;
    if (is_class) {
      PyErr_Format(PyExc_TypeError,
                   "trace_sampler must be None or an OpenTelemetry sampler, not the sampler class %.100s. Pass an "
                   "instance, such as opentelemetry.sdk.trace.sampling.ParentBased(ALWAYS_ON).",
                   reinterpret_cast<PyTypeObject*>(sampler.get())->tp_name);
      return nullptr;
    }
  }
  // Each step runs only when the one before produced a value, so the first failure leaves its
  // error set and the final null check returns it.
  Ref resource_cls = global(module, "Resource");
  Ref attributes = resource_cls ? getattr(config, "attributes") : Ref();
  Ref resource = attributes ? call(resource_cls.get(), {}, {{"attributes", attributes.get()}}) : Ref();
  if (!resource) return nullptr;
  Ref provider_cls = global(module, "TracerProvider");
  // A None sampler is passed through as `sampler=None`, which the docstring documents as the SDK
  // default.
  Ref provider =
      provider_cls ? call(provider_cls.get(), {}, {{"sampler", sampler.get()}, {"resource", resource.get()}}) : Ref();
  // The class attribute is written before registration. If set_tracer_provider then fails, a later
  // call sees a provider and only logs the warning.
  if (!provider || setattr(cls.get(), "provider", provider.get()) < 0) return nullptr;
  Ref trace = global(module, "trace");
  // The provider is read back from the class attribute rather than taken from the local object, so
  // what is registered is what the class holds.
  Ref registered = trace ? getattr(cls.get(), "provider") : Ref();
  if (!registered || !call_method(trace.get(), "set_tracer_provider", {registered.get()})) return nullptr;
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Automatic instrumentation

constexpr char kApplyCaptureDoc[] =
    "Tell the generative-AI instrumentors whether to record prompt and completion content.\n\nArgs:\n    "
    "enabled: Whether content is recorded.";

PyObject* apply_gen_ai_content_capture(PyObject* module, const Args& a) {
  // Any object is accepted, and its truth chooses the value written.
  int enabled = PyObject_IsTrue(a[0]);
  if (enabled < 0) return nullptr;
  Ref os = global(module, "os");
  Ref environ = os ? getattr(os.get(), "environ") : Ref();
  Ref key = environ ? global(module, "TRACELOOP_TRACE_CONTENT") : Ref();
  // The key comes from the module global at call time. Writing to os.environ also sets the process
  // environment, and the value is always "true" or "false".
  if (!key || PyObject_SetItem(environ.get(), key.get(), str(enabled ? "true" : "false").get()) < 0) return nullptr;
  Py_RETURN_NONE;
}

// One installer (or one block of the generative-AI installer) with the shape
// probe, then a guarded lazy import and `instrument(raise_exception_on_conflict=True)`.
struct Installer {
  // Package name given to is_package_installed.
  const char* probe;
  const char* second_probe;  // asked only when the first is not installed; may be null
  // Logged on the root logger when every probe reports the package absent.
  const char* skip_warning;
  const char* module_name;
  const char* class_name;
  // When true, the instrumentor is constructed with `enrich_token_usage=True`. Only the Anthropic
  // and Bedrock entries set it.
  bool enrich_token_usage;
  // Names the integration in import and dependency-conflict messages. `extra` names the install
  // extra in those messages.
  const char* integration;
  const char* extra;
  // When true, the LangGraph stream patch is applied before the instrumentor is imported.
  bool langgraph_backport;
};

// LangChain is skipped only when both `langchain` and `langgraph` are absent.
const Installer kLangchain{"langchain",
                           "langgraph",
                           "Skipping `langchain` instrumentor: neither `langchain` nor `langgraph` is installed.",
                           "opentelemetry.instrumentation.langchain",
                           "LangchainInstrumentor",
                           false,
                           "langchain",
                           "langchain",
                           true};
const Installer kHttpx{"httpx", nullptr, "Skipping `httpx` instrumentor: `httpx` is not installed.",
                       "opentelemetry.instrumentation.httpx", "HTTPXClientInstrumentor", false, "httpx", "httpx",
                       false};
const Installer kRequests{"requests", nullptr, "Skipping `requests` instrumentor: `requests` is not installed.",
                          "opentelemetry.instrumentation.requests", "RequestsInstrumentor", false, "requests",
                          "requests", false};
// Installed in this order by init_llm, and all four entries report the extra "llm".
const Installer kLlm[] = {
    {"openai", nullptr, "Skipping `openai` instrumentor: `openai` is not installed.",
     "opentelemetry.instrumentation.openai", "OpenAIInstrumentor", false, "openai", "llm", false},
    {"anthropic", nullptr, "Skipping `anthropic` instrumentor: `anthropic` is not installed.",
     "opentelemetry.instrumentation.anthropic", "AnthropicInstrumentor", true, "anthropic", "llm", false},
    {"boto3", nullptr, "Skipping `bedrock` instrumentor: `boto3` is not installed.",
     "opentelemetry.instrumentation.bedrock", "BedrockInstrumentor", true, "bedrock", "llm", false},
    {"google.genai", nullptr, "Skipping `google-generativeai` instrumentor: `google-genai` is not installed.",
     "opentelemetry.instrumentation.google_generativeai", "GoogleGenerativeAiInstrumentor", false,
     "google-generativeai", "llm", false},
};

// `is_package_installed(name)` as the module names it now: 1, 0, or -1.
int probe(PyObject* module, const char* name) {
  // is_package_installed is looked up on each call, so rebinding the module attribute changes what
  // is probed.
  Ref fn = global(module, "is_package_installed");
  Ref r = fn ? call(fn.get(), {str(name).get()}) : Ref();
  return r ? PyObject_IsTrue(r.get()) : -1;
}

// `from <module> import <class_name>` of an instrumentor. When the
// instrumentation package cannot be imported, the ImportError raised names
// the extra that installs it, from the original (a ModuleNotFoundError for a
// missing module, with the original's `name` and `path`).
Ref import_instrumentor(const char* module_name, const char* class_name, const char* integration,
                        const char* extra) {
  Ref cls = import_from(module_name, class_name);
  // Successes and errors other than ImportError are returned unchanged.
  if (cls || !PyErr_ExceptionMatches(PyExc_ImportError)) return cls;
  Ref original = Ref::steal(PyErr_GetRaisedException());
  ExceptBlock handling(original.get());
  Ref text = Ref::steal(PyObject_Str(original.get()));
  // The message includes the original error's text and the extra, for example "`httpx`
  // instrumentor cannot be imported: <original>. Install `oxlo-observability-binary[httpx]` ...".
  Ref message = text ? Ref::steal(PyUnicode_FromFormat("`%s` instrumentor cannot be imported: %U. Install "
                                                       "`oxlo-observability-binary[%s]` for its instrumentation "
                                                       "package.",
                                                       integration, text.get(), extra))
                     : Ref();
  Ref name = message ? getattr(original.get(), "name") : Ref();
  Ref path = name ? getattr(original.get(), "path") : Ref();
  // A ModuleNotFoundError stays a ModuleNotFoundError, so callers catching either class still
  // catch the rewritten error.
  PyObject* error_cls =
      PyErr_GivenExceptionMatches(original.get(), PyExc_ModuleNotFoundError) ? PyExc_ModuleNotFoundError
                                                                             : PyExc_ImportError;
  // The new error is built only when the message, name and path were all obtained.
  Ref error = path ? call(error_cls, {message.get()}, {{"name", name.get()}, {"path", path.get()}}) : Ref();
  if (error) {
    raise_from(error.get(), original.get());
  } else if (PyErr_ExceptionMatches(PyExc_Exception)) {
    PyErr_SetRaisedException(original.release());  // the original, unchanged, rather than a failure of ours
  }
  return {};
}

// The guarded block: backport (LangChain only), lazy import, construction,
// instrument(raise_exception_on_conflict=True).
bool install_guarded(const Installer& in) {
  if (in.langgraph_backport) {
    Ref apply = import_from("oxlo_observability.traces.instrument._patch.langgraph_stream_patch",
                            "apply_langgraph_stream_patch");
    // The patch is applied before the import and instrument() call, so it is in place before
    // LangChain is instrumented.
    if (!apply || !call(apply.get())) return false;
  }
  Ref cls = import_instrumentor(in.module_name, in.class_name, in.integration, in.extra);
  if (!cls) return false;
  Ref instrumentor = in.enrich_token_usage ? call(cls.get(), {}, {{"enrich_token_usage", Py_True}}) : call(cls.get());
  if (!instrumentor) return false;
  // With raise_exception_on_conflict=True, a version conflict raises an exception, which
  // run_installer turns into the package's own DependencyConflictError.
  return bool(call_method(instrumentor.get(), "instrument", {}, {{"raise_exception_on_conflict", Py_True}}));
}

// Probe, skip warning, guarded block and the conflict handler: true when the
// installer returned normally (installed or skipped).
bool run_installer(PyObject* module, const Installer& in) {
  int found = probe(module, in.probe);
  if (found < 0) return false;
  // The second probe is asked only when the first reports the package absent. For LangChain,
  // langgraph alone is enough to install.
  if (!found && in.second_probe) {
    found = probe(module, in.second_probe);
    if (found < 0) return false;
  }
  // A skipped installer only logs, and counts as success when the warning is logged.
  if (!found) return warn_root(module, in.skip_warning);
  if (install_guarded(in)) return true;
  // Failures other than the library's conflict error, such as the ImportError from
  // import_instrumentor, are restored here and propagate unchanged.
  Ref e = catch_global(module, "OTelDependencyConflictError");
  if (!e) return false;
  // raise DependencyConflictError(integration, e.conflict, extra) from e
  ExceptBlock handling(e.get());
  Ref conflict = getattr(e.get(), "conflict");
  Ref error_cls = conflict ? global(module, "DependencyConflictError") : Ref();
  // Arguments are positional: integration, conflict, extra. For Bedrock that is ("bedrock",
  // e.conflict, "llm").
  Ref error = error_cls ? call(error_cls.get(), {str(in.integration).get(), conflict.get(), str(in.extra).get()})
                        : Ref();
  if (!error) return false;
  raise_from(error.get(), e.get());
  // The rewritten error is now set, so the call reports failure.
  return false;
}

constexpr char kInitFastAPIDoc[] = "Instrument one FastAPI application.\n\nArgs:\n    app: The FastAPI application instance.";

// FastAPI takes its own path: conflicts are checked explicitly through
// _check_dependency_conflicts, and only the given app is instrumented through instrument_app.
PyObject* init_fastapi(PyObject* module, const Args& a) {
  int found = probe(module, "fastapi");
  if (found < 0) return nullptr;
  if (!found) {
    if (!warn_root(module, "Skipping `fastapi` instrumentor: `fastapi` is not installed.")) return nullptr;
    Py_RETURN_NONE;
  }
  Ref cls = import_instrumentor("opentelemetry.instrumentation.fastapi", "FastAPIInstrumentor", "fastapi", "fastapi");
  Ref instrumentor = cls ? call(cls.get()) : Ref();
  Ref conflict = instrumentor ? call_method(instrumentor.get(), "_check_dependency_conflicts") : Ref();
  if (!conflict) return nullptr;
  // A truthy conflict object raises; a falsy result such as None lets instrumentation proceed.
  int has_conflict = PyObject_IsTrue(conflict.get());
  if (has_conflict < 0) return nullptr;
  if (has_conflict) {
    Ref error_cls = global(module, "DependencyConflictError");
    if (!error_cls) return nullptr;
    Ref fastapi = str("fastapi");
    // Both the integration and the extra are "fastapi".
    return raise_new(error_cls.get(), {fastapi.get(), conflict.get(), fastapi.get()});
  }
  if (!call_method(instrumentor.get(), "instrument_app", {a[0]})) return nullptr;
  Py_RETURN_NONE;
}

// Templated on a namespace-scope Installer, giving one Python-callable function per installer with
// no captured state.
template <const Installer& In>
PyObject* init_one(PyObject* module, const Args&) {
  if (!run_installer(module, In)) return nullptr;
  Py_RETURN_NONE;
}


PyObject* init_llm(PyObject* module, const Args&) {
  // A block that raises ends the call; the blocks before it stay installed.
  for (const Installer& block : kLlm)
    if (!run_installer(module, block)) return nullptr;
  Py_RETURN_NONE;
}

// LoggingInstrumentor is bound among the module imports, so it is not probed like the other
// installers.
PyObject* init_log_trace_context(PyObject* module, const Args&) {
  Ref cls = global(module, "LoggingInstrumentor");
  Ref instrumentor = cls ? call(cls.get()) : Ref();
  // If construction fails, the error propagates and nothing is instrumented.
  if (!instrumentor) return nullptr;
  // Trace context on records, and no log-export handler on the root logger:
  // records exported through one would leave the process unmasked.
  if (!call_method(instrumentor.get(), "instrument", {},
                   {{"set_logging_format", Py_True}, {"enable_log_auto_instrumentation", Py_False}}))
    return nullptr;
  Py_RETURN_NONE;
}

constexpr char kAutoInitializeDoc[] =
    "Install the automatic instrumentation the trace configuration asks for.\n\nArgs:\n    "
    "opentelemetry_config: The trace configuration.\n\nRaises:\n    DependencyConflictError: An "
    "instrumented library is installed at a version its instrumentor does not support.\n    "
    "ImportError: An instrumented library is installed without its instrumentation package; the "
    "message names the extra that installs it.";

// Content capture is applied first, before any instrumentor is constructed. FastAPI follows, then
// the table steps in order. The first failure stops the call, and earlier installations stay in
// place.
PyObject* auto_initialize_services(PyObject* module, const Args& a) {
  PyObject* config = a[0];
  // Applied whatever use_llm says, so the environment variable always reflects this configuration.
  Ref capture = getattr(config, "gen_ai_content_capture");
  // Helpers are called through their module globals by name, so rebinding those attributes changes
  // what runs.
  if (!capture || !call_global(module, "_apply_gen_ai_content_capture", {capture.get()})) return nullptr;

  Ref fastapi_config = getattr(config, "fastapi_config");
  if (!fastapi_config) return nullptr;
  // A None or otherwise falsy fastapi_config skips FastAPI instrumentation.
  int enabled = PyObject_IsTrue(fastapi_config.get());
  if (enabled < 0) return nullptr;
  if (enabled) {
    Ref app = getattr(fastapi_config.get(), "app");
    if (!app || !call_global(module, "_init_fastapi", {app.get()})) return nullptr;
  }
  static const struct {
    const char* flag;
    const char* installer;
  } kSteps[] = {{"use_langchain", "_init_langchain"},
                {"use_httpx", "_init_httpx"},
                {"use_requests", "_init_requests"},
                {"use_llm", "_init_llm"},
                {"log_trace_context", "_init_log_trace_context"}};
  // Each flag is read by truth, so any truthy value enables its installer.
  for (const auto& step : kSteps) {
    enabled = attr_truth(config, step.flag);
    if (enabled < 0) return nullptr;
    if (enabled && !call_global(module, step.installer)) return nullptr;
  }
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Module body

constexpr const char* kImports[] = {
    "import logging",
    "import os",
    "from opentelemetry import trace",
    // The library's own error takes the plain name below.
    "from opentelemetry.instrumentation.dependencies import DependencyConflictError as OTelDependencyConflictError",
    "from opentelemetry.instrumentation.logging import LoggingInstrumentor",
    "from opentelemetry.sdk.resources import Resource",
    "from opentelemetry.sdk.trace import TracerProvider",
    "from opentelemetry.sdk.trace.sampling import Sampler",
    "from oxlo_observability.errors import DependencyConflictError",
    "from oxlo_observability.traces.masking.config import CompiledMaskingConfig, MaskingConfig",
    "from oxlo_observability.traces.utils import is_package_installed",
};

// The value is written as a Python expression, so the bound constant is the string
// TRACELOOP_TRACE_CONTENT.
constexpr Constant kConstants[] = {{"TRACELOOP_TRACE_CONTENT", "'TRACELOOP_TRACE_CONTENT'"}};

// Binds Python names to the C functions. The underscore-prefixed ones are what
// auto_initialize_services reaches through call_global.
constexpr FunctionDef kFunctions[] = {
    {{"setup_tracer_provider", {{"opentelemetry_config"}}}, setup_tracer_provider, kSetupTracerProviderDoc},
    {{"_apply_gen_ai_content_capture", {{"enabled"}}}, apply_gen_ai_content_capture, kApplyCaptureDoc},
    {{"auto_initialize_services", {{"opentelemetry_config"}}}, auto_initialize_services, kAutoInitializeDoc},
    {{"_init_fastapi", {{"app"}}}, init_fastapi, kInitFastAPIDoc},
    {{"_init_langchain", {}},
     init_one<kLangchain>,
     "Instrument LangChain and LangGraph, after the LangGraph stream-closure backport."},
    {{"_init_httpx", {}}, init_one<kHttpx>, "Instrument httpx."},
    {{"_init_requests", {}}, init_one<kRequests>, "Instrument requests."},
    {{"_init_llm", {}}, init_llm, "Instrument the OpenAI, Anthropic, Bedrock and Google generative-AI clients."},
    {{"_init_log_trace_context", {}}, init_log_trace_context, "Put the current trace context in log records."},
};

// The order is required: imports and constants come first, because defining
// OpenTelemetryTraceConfig evaluates annotations that name imported classes. Functions are bound
// last.
int exec_config(PyObject* m) {
  if (bind_imports(m, kImports) < 0 || bind_constants(m, kConstants) < 0) return -1;
  if (define_FastAPIConfig(m) < 0 || define_OpenTelemetryTraceConfig(m) < 0) return -1;
  return bind_functions(m, kFunctions);
}

}  // namespace

OXLO_MODULE(config, "This module contains the configuration for OpenTelemetry.", exec_config)
