// oxlo_observability.initializer: the application's one configuration object
// and the one call that sets telemetry up.
#include "py.hpp"

using namespace oxlo::py;

namespace {

// ---------------------------------------------------------------------------
// TelemetryConfig

constexpr char kTelemetryConfigDoc[] =
    "Configuration for telemetry initialization.\n\nAll instrumentation is done via OpenTelemetry.";

// `__init__(self, *, ...)`; the default policy is the one captured when the
// module loaded, as a parameter default is bound.
PyObject* telemetry_config_init(PyObject*, const Args& a) {
  // The default policy is the object make_closure captured in define_TelemetryConfig, not a fresh
  // lookup, so rebinding DEFAULT_MASKING_CONFIG later does not change what new instances get.
  PyObject* self = a[0];
  PyObject* default_policy = a.captured(0);
  // A missing or None `attributes` becomes a new dict for each instance, so instances never share
  // one mutable default; a dict that was passed is stored as that same object.
  Ref attributes = a[1] && a[1] != Py_None ? Ref::borrow(a[1]) : Ref::steal(PyDict_New());
  if (!attributes) return nullptr;
  // Indices follow kInit's parameter order (attributes is 1, trace_sampler 2, masking_config 3),
  // not the order the attributes are stored in. `a.get(i, dflt)` gives the default only when the
  // keyword was absent, so `masking_config=None` stores None, which turns masking off, while
  // omitting it stores the captured policy.
  const struct {
    const char* name;
    PyObject* value;
  } stored[] = {{"trace_sampler", a.get(2, Py_None)},
                {"attributes", attributes.get()},
                {"masking_config", a.get(3, default_policy)},
                {"fastapi_config", a.get(4, Py_None)},
                {"use_langchain", a.get(5, Py_False)},
                {"use_httpx", a.get(6, Py_True)},
                {"use_requests", a.get(7, Py_True)},
                {"use_llm", a.get(8, Py_True)},
                {"log_trace_context", a.get(9, Py_True)},
                {"backend_config", a.get(10, Py_None)},
                {"gen_ai_content_capture", a.get(11, Py_False)}};
  // Attributes are set in table order; on the first failure the exception stays set, the
  // attributes stored before it remain, and the rest are never set.
  for (const auto& s : stored)
    if (setattr(self, s.name, s.value) < 0) return nullptr;
  Py_RETURN_NONE;
}

// The signature line is built from kInit's text defaults; the runtime defaults come from
// telemetry_config_init.
constexpr const char kTelemetryConfigInitDoc[] =
    "Initialize the telemetry configuration.\n"
    "\n"
    "Args:\n"
    "    attributes (dict[str, str] | None): Resource attributes of the tracer provider. Defaults to None,\n"
    "        stored as a new empty dict.\n"
    "    trace_sampler (Sampler | None): Sampler of the tracer provider: a sampler object (with a callable\n"
    "        should_sample), not its name. Defaults to None, the SDK's default sampler.\n"
    "    masking_config (MaskingConfig | None): Client-side masking policy applied before spans leave the\n"
    "        process. Defaults to DEFAULT_MASKING_CONFIG; None turns masking off.\n"
    "    fastapi_config (FastAPIConfig | None): FastAPI application to instrument. Defaults to None.\n"
    "    use_langchain (bool): Instrument LangChain and LangGraph. Defaults to False.\n"
    "    use_httpx (bool): Instrument httpx. Defaults to True.\n"
    "    use_requests (bool): Instrument requests. Defaults to True.\n"
    "    use_llm (bool): Instrument the OpenAI, Anthropic, Bedrock and Google generative-AI clients.\n"
    "        Defaults to True.\n"
    "    log_trace_context (bool): Put the trace context in log records. Defaults to True.\n"
    "    backend_config (OpenTelemetryBackendConfig | SentryBackendConfig | None): The export backend.\n"
    "        Defaults to None, which exports nothing.\n"
    "    gen_ai_content_capture (bool): Record generative-AI prompt and completion content on spans.\n"
    "        Defaults to False.";

// The constructor's signature, with the default policy object itself and the
// annotations evaluated in the module's namespace, as a `def` evaluates them;
// `annotations` receives them too, for the function's `__annotations__`.
Ref init_signature(PyObject* module, PyObject* default_policy, PyObject* annotations) {
  // Each chained lookup yields an empty Ref once an earlier one failed, so a single check returns
  // null with the first exception still set.
  Ref inspect = import("inspect");
  Ref parameter = inspect ? getattr(inspect.get(), "Parameter") : Ref();
  Ref keyword_only = parameter ? getattr(parameter.get(), "KEYWORD_ONLY") : Ref();
  if (!keyword_only) return {};
  // The order and defaults here must match kInit and telemetry_config_init. The masking_config
  // default is the policy object itself, so `inspect.signature` shows the real default rather than
  // its name.
  const struct {
    const char* name;
    const char* annotation;
    PyObject* dflt;
  } params[] = {
      {"attributes", "dict[str, str] | None", Py_None},
      {"trace_sampler", "Sampler | None", Py_None},
      {"masking_config", "MaskingConfig | None", default_policy},
      {"fastapi_config", "FastAPIConfig | None", Py_None},
      {"use_langchain", "bool", Py_False},
      {"use_httpx", "bool", Py_True},
      {"use_requests", "bool", Py_True},
      {"use_llm", "bool", Py_True},
      {"log_trace_context", "bool", Py_True},
      {"backend_config", "OpenTelemetryBackendConfig | SentryBackendConfig | None", Py_None},
      {"gen_ai_content_capture", "bool", Py_False},
  };
  // `self` comes first as a positional-or-keyword parameter without a default, ahead of the
  // keyword-only ones, so `inspect.Signature` accepts the parameter order.
  Ref positional = parameter ? getattr(parameter.get(), "POSITIONAL_OR_KEYWORD") : Ref();
  Ref self_param = positional ? call(parameter.get(), {str("self").get(), positional.get()}) : Ref();
  Ref list = self_param ? Ref::steal(PyList_New(0)) : Ref();
  if (!list || PyList_Append(list.get(), self_param.get()) < 0) return {};
  for (const auto& p : params) {
    // Annotation texts are evaluated in the module namespace, so names such as Sampler and
    // MaskingConfig must already be bound by the module's imports. Each result also goes into the
    // function's `__annotations__` under the parameter's name.
    Ref annotation = evaluate(module, p.annotation);
    if (!annotation || PyDict_SetItemString(annotations, p.name, annotation.get()) < 0) return {};
    Ref item = call(parameter.get(), {str(p.name).get(), keyword_only.get()},
                    {{"default", p.dflt}, {"annotation", annotation.get()}});
    if (!item || PyList_Append(list.get(), item.get()) < 0) return {};
  }
  // The return annotation is None, both in `__annotations__` and in the Signature below, as for
  // `def __init__(...) -> None`.
  if (PyDict_SetItemString(annotations, "return", Py_None) < 0) return {};
  Ref signature_cls = getattr(inspect.get(), "Signature");
  if (!signature_cls) return {};
  return call(signature_cls.get(), {list.get()}, {{"return_annotation", Py_None}});
}

// A text signature cannot name the default policy object: the constructor
// carries its own `__signature__`.
int define_TelemetryConfig(PyObject* m) {
  // `static constexpr` keeps the definition alive for the closure built from it. The
  // masking_config default here is only text; the object used at call time is the one captured
  // below.
  static constexpr FunctionDef kInit{{"__init__",
                                      {{"self"},
                                       kw("attributes", "None"),
                                       kw("trace_sampler", "None"),
                                       kw("masking_config", "DEFAULT_MASKING_CONFIG"),
                                       kw("fastapi_config", "None"),
                                       kw("use_langchain", "False"),
                                       kw("use_httpx", "True"),
                                       kw("use_requests", "True"),
                                       kw("use_llm", "True"),
                                       kw("log_trace_context", "True"),
                                       kw("backend_config", "None"),
                                       kw("gen_ai_content_capture", "False")}},
                                     telemetry_config_init,
                                     kTelemetryConfigInitDoc,
                                     "TelemetryConfig.__init__"};
  // DEFAULT_MASKING_CONFIG must already be bound in the module, so this runs after bind_imports.
  Ref default_policy = global(m, "DEFAULT_MASKING_CONFIG");
  // The policy becomes the closure's captured value 0, which telemetry_config_init reads as
  // `a.captured(0)`.
  Ref init = default_policy ? make_closure(m, kInit, {default_policy.get()}) : Ref();
  // The function's own `__annotations__` dict is passed on, and init_signature fills it in place.
  Ref annotations = init ? getattr(init.get(), "__annotations__") : Ref();
  Ref signature = annotations ? init_signature(m, default_policy.get(), annotations.get()) : Ref();
  // Setting `__signature__` makes introspection report the real default object, which a text
  // signature cannot express. A failure anywhere in the chain above ends here with -1.
  if (!signature || setattr(init.get(), "__signature__", signature.get()) < 0) return -1;
  // The class gets only its docstring and the constructor built above.
  return ClassBuilder(m, "TelemetryConfig").doc(kTelemetryConfigDoc).attr("__init__", init).define();
}

// ---------------------------------------------------------------------------
// init_telemetry

// `isinstance(value, <the module's binding of name>)`.
int is_instance_of_global(PyObject* module, const char* name, PyObject* value) {
  // The class is read from the module's globals at each call, so a rebinding of that name changes
  // what is matched.
  Ref cls = global(module, name);
  // -1 with the exception set when the lookup fails; otherwise the 1, 0 or -1 of
  // PyObject_IsInstance.
  return cls ? PyObject_IsInstance(value, cls.get()) : -1;
}

// The steps run in a fixed order and stop at the first failure with its exception set. A failure
// leaves in place whatever the earlier steps already did.
PyObject* init_telemetry(PyObject* module, const Args& a) {
  // Only `config`'s attributes are read, so any object carrying them is accepted, not just
  // TelemetryConfig.
  PyObject* config = a[0];

  // 1. The trace configuration, from ten of the settings.
  static const char* const kForwarded[] = {"attributes",   "trace_sampler", "masking_config",    "fastapi_config",
                                           "use_langchain", "use_httpx",     "use_requests",      "use_llm",
                                           "log_trace_context", "gen_ai_content_capture"};
  // Ten attributes are forwarded under their own names; backend_config is not among them because
  // step 4 uses it.
  Ref kwargs = Ref::steal(PyDict_New());
  if (!kwargs) return nullptr;
  for (const char* name : kForwarded) {
    Ref value = getattr(config, name);
    if (!value || PyDict_SetItemString(kwargs.get(), name, value.get()) < 0) return nullptr;
  }
  Ref trace_config_cls = global(module, "OpenTelemetryTraceConfig");
  if (!trace_config_cls) return nullptr;
  Ref empty = Ref::steal(PyTuple_New(0));
  if (!empty) return nullptr;
  // `OpenTelemetryTraceConfig(**kwargs)` is called with an empty positional tuple.
  Ref otel_config = Ref::steal(PyObject_Call(trace_config_cls.get(), empty.get(), kwargs.get()));
  if (!otel_config) return nullptr;

  // 2. and 3.
  for (const char* step : {"setup_tracer_provider", "auto_initialize_services"}) {
    // Both steps receive the same trace configuration object, and the tracer provider is set up
    // before the services are initialized.
    Ref fn = global(module, step);
    if (!fn || !call(fn.get(), {otel_config.get()})) return nullptr;
  }

  // 4. At most one backend, chosen by type, OTLP first.
  Ref backend = getattr(config, "backend_config");
  // A backend_config that is neither backend type, None included, starts no backend, and the call
  // still returns None.
  if (!backend) return nullptr;
  const char* start = nullptr;
  // The OTLP type is tested first, so an object that is an instance of both types starts the OTLP
  // backend only.
  int is_otlp = is_instance_of_global(module, "OpenTelemetryBackendConfig", backend.get());
  if (is_otlp < 0) return nullptr;
  if (is_otlp) {
    start = "init_otel_with_external_exporter";
  } else {
    // Sentry is tested only when the OTLP test returned 0.
    int is_sentry = is_instance_of_global(module, "SentryBackendConfig", backend.get());
    if (is_sentry < 0) return nullptr;
    if (is_sentry) start = "init_sentry";
  }
  if (start) {
    Ref fn = global(module, start);
    // `provider` is read from the OpenTelemetryTraceConfig class, not from the instance built in
    // step 1.
    Ref cls = fn ? global(module, "OpenTelemetryTraceConfig") : Ref();
    Ref provider = cls ? getattr(cls.get(), "provider") : Ref();
    // The policy is read back from the trace configuration rather than from `config`, so the
    // backend gets the value that object holds after construction.
    Ref policy = provider ? getattr(otel_config.get(), "masking_config") : Ref();
    // The starter is called as `fn(backend, provider, policy)`.
    if (!policy || !call(fn.get(), {backend.get(), provider.get(), policy.get()})) return nullptr;
  }
  // Reached both when a backend was started and when there was none.
  Py_RETURN_NONE;
}

// The Raises section lists the failures a caller can expect from the steps that init_telemetry
// calls.
constexpr const char kInitTelemetryDoc[] =
    "Initialize telemetry for tracing.\n"
    "\n"
    "Builds the trace configuration (compiling the masking policy), sets up the process's tracer provider\n"
    "once, installs the requested automatic instrumentation, and starts the export backend chosen by the\n"
    "type of config.backend_config.\n"
    "\n"
    "Examples:\n"
    "    OTLP over gRPC:\n"
    "\n"
    "        init_telemetry(\n"
    "            TelemetryConfig(\n"
    "                attributes={\"service.name\": \"checkout\"},\n"
    "                backend_config=OpenTelemetryBackendConfig(endpoint=\"http://collector:4317\"),\n"
    "            )\n"
    "        )\n"
    "\n"
    "    Sentry:\n"
    "\n"
    "        init_telemetry(\n"
    "            TelemetryConfig(\n"
    "                attributes={\"service.name\": \"checkout\"},\n"
    "                backend_config=SentryBackendConfig(dsn=sentry_dsn, environment=\"production\"),\n"
    "            )\n"
    "        )\n"
    "\n"
    "Args:\n"
    "    config (TelemetryConfig): The telemetry configuration.\n"
    "\n"
    "Raises:\n"
    "    MaskingConfigError: A masking rule or deny pattern is not a valid regular expression.\n"
    "    DependencyConflictError: An instrumented library is installed at a version its instrumentor does\n"
    "        not support.\n"
    "    BackendInitializationError: A Sentry or OpenTelemetry SDK call failed while the backend was built.\n"
    "    TypeError: trace_sampler is neither None nor a sampler; no tracer provider was made, so a corrected\n"
    "        call can still set one up.";

// ---------------------------------------------------------------------------
// Module body

constexpr const char* kImports[] = {
    "from opentelemetry.sdk.trace.sampling import Sampler",
    "from oxlo_observability.traces.backend.opentelemetry import OpenTelemetryBackendConfig, "
    "init_otel_with_external_exporter",
    "from oxlo_observability.traces.backend.sentry import SentryBackendConfig, init_sentry",
    "from oxlo_observability.traces.config import FastAPIConfig, OpenTelemetryTraceConfig, auto_initialize_services, "
    "setup_tracer_provider",
    "from oxlo_observability.traces.masking.config import DEFAULT_MASKING_CONFIG, MaskingConfig",
};

// init_telemetry is the only function this module binds.
constexpr FunctionDef kFunctions[] = {
    {{"init_telemetry", {{"config"}}}, init_telemetry, kInitTelemetryDoc},
};

int exec_initializer(PyObject* m) {
  // The imports must come before define_TelemetryConfig, which reads DEFAULT_MASKING_CONFIG and
  // evaluates annotations that name imported classes.
  if (bind_imports(m, kImports) < 0 || define_TelemetryConfig(m) < 0) return -1;
  return bind_functions(m, kFunctions);
}

}  // namespace

// The module body is exec_initializer.
OXLO_MODULE(initializer,
            "This module initializes telemetry using OpenTelemetry with support for OTLP or Sentry backends.",
            exec_initializer)
