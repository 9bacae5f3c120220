// oxlo_observability.traces.backend.sentry.sentry: the connection to Sentry:
// its configuration, the SDK's initialisation with the composed
// before_send_transaction hook, and the span processor and propagator.
#include "py.hpp"

using namespace oxlo::py;

namespace {

constexpr const char* kInitializationFailed =
    "The Sentry backend could not be initialized. Correct the SentryBackendConfig settings.";

// default_on_error: the `on_error` default, bound when the class is defined;
// suppression: the context flags the transport's sends run under.
#define SENTRY_STATE(X) X(Ref, default_on_error) X(Suppression, suppression)
OXLO_STATE(SentryState, SENTRY_STATE)

// --- SentryBackendConfig ------------------------------------------------------------

constexpr char kSentryBackendConfigDoc[] = "Configuration object for Sentry initialization.";

constexpr char kConfigInitDoc[] = "Store the Sentry settings; further keyword arguments go to sentry_sdk.init.";

PyObject* config_init(PyObject* m, const Args& a) {
  PyObject* self = a[0];
  SentryState* s = state<SentryState>(m);
  if (!s) return nullptr;
  PyObject* on_error = a.get(7, s->default_on_error.get());
  if (setattr(self, "on_error", on_error) < 0) return nullptr;
  static const char* const kNames[] = {"dsn", "environment", "release", "profiles_sample_rate", "send_default_pii"};
  for (int i = 0; i < 5; i++)
    if (setattr(self, kNames[i], a.get(i + 1, Py_None)) < 0) return nullptr;
  if (setattr(self, "disable_sentry_distributed_tracing", a.get(6, Py_False)) < 0) return nullptr;
  if (setattr(self, "additional_options", a.kwargs()) < 0) return nullptr;
  Py_RETURN_NONE;
}

// A text signature cannot name a function as a default: inspect reads
// `on_error=default_on_error` from the method's own signature.
int define_SentryBackendConfig(PyObject* m) {
  static constexpr FunctionDef kInit{{"__init__",
                                      {{"self"},
                                       kw("dsn", "None"),
                                       kw("environment", "None"),
                                       kw("release", "None"),
                                       kw("profiles_sample_rate", "None"),
                                       kw("send_default_pii", "None"),
                                       kw("disable_sentry_distributed_tracing", "False"),
                                       kw("on_error", "..."),
                                       var_kw("kwargs")}},
                                     config_init,
                                     kConfigInitDoc};
  SentryState* s = state<SentryState>(m);
  if (!s) return -1;
  s->default_on_error = global(m, "default_on_error");
  Ref init = s->default_on_error ? make_method(m, kInit) : Ref();
  if (!init || set_signature_defaults(init.get(), {{"on_error", s->default_on_error.get()}}) < 0) return -1;
  return ClassBuilder(m, "SentryBackendConfig").doc(kSentryBackendConfigDoc).attr("__init__", init).define();
}

// --- init_sentry ----------------------------------------------------------------------

constexpr char kInitOtelSentryDoc[] =
    "Add the Sentry span processor to the provider and, unless disabled, install the Sentry propagator.";

PyObject* init_otel_sentry(PyObject* m, const Args& a) {
  PyObject* provider = a[0];
  Ref processor_cls = global(m, "SentrySpanProcessor");
  Ref processor = processor_cls ? call(processor_cls.get()) : Ref();
  if (!processor || !call_method(provider, "add_span_processor", {processor.get()})) return nullptr;
  int disabled = PyObject_IsTrue(a.get(1, Py_False));
  if (disabled < 0) return nullptr;
  if (disabled) Py_RETURN_NONE;
  Ref propagator_cls = global(m, "SentryPropagator");
  Ref propagator = propagator_cls ? call(propagator_cls.get()) : Ref();
  Ref set_textmap = propagator ? global(m, "set_global_textmap") : Ref();
  if (!set_textmap || !call(set_textmap.get(), {propagator.get()})) return nullptr;
  Py_RETURN_NONE;
}

constexpr char kInitSentryDoc[] =
    "Initialise the Sentry SDK and feed it the tracer provider's spans.\n\nArgs:\n    config: The Sentry "
    "backend configuration.\n    tracer_provider: The tracer provider that receives the Sentry span "
    "processor.\n    masking_config: The compiled masking policy, or None to send events unscrubbed.";

// --- the transport's sends ---------------------------------------------------------------
//
// The SDK's sends are telemetry: an instrumentation that traced them (of
// requests, of http.client, of urllib3) would make each send a transaction
// that the next send carries, without end. Whatever the transport sends
// with, each job it hands its worker and each envelope it is given run in a
// context that tells every instrumentation to stay out. The worker object
// outlives its thread (restarted after a fork, a kill, a flush), so its jobs
// keep the flag whichever thread runs them; an asynchronous worker's task,
// started from a wrapped submit, copies the flagged context.

PyObject* quiet_call(PyObject* m, const Args& a) {
  SentryState* s = state<SentryState>(m);
  if (!s) return nullptr;
  return s->suppression.run(a.captured(0), a.args(), a.kwargs()).release();
}

constexpr FunctionDef kQuietCall{{"quiet", {var_args("args"), var_kw("kwargs")}}, quiet_call, nullptr, "quiet"};

// The worker's `submit(callback, ...)`: the callback itself runs quietly.
PyObject* quiet_submit(PyObject* m, const Args& a) {
  SentryState* s = state<SentryState>(m);
  if (!s) return nullptr;
  Ref job = make_closure(m, kQuietCall, {a[0]});
  if (!job) return nullptr;
  Py_ssize_t n = PyTuple_GET_SIZE(a.args());
  Ref args = Ref::steal(PyTuple_New(n + 1));
  if (!args) return nullptr;
  PyTuple_SET_ITEM(args.get(), 0, job.release());
  for (Py_ssize_t i = 0; i < n; i++) PyTuple_SET_ITEM(args.get(), i + 1, Py_NewRef(PyTuple_GET_ITEM(a.args(), i)));
  return s->suppression.run(a.captured(0), args.get(), a.kwargs()).release();
}

constexpr FunctionDef kQuietSubmit{
    {"submit", {{"callback"}, var_args("args"), var_kw("kwargs")}}, quiet_submit, nullptr, "submit"};

// Replaces `obj.name` on the instance by `def` over the bound original,
// once: an attribute that is already one of ours is left alone. An object
// without the attribute is left alone too.
int wrap_instance_attr(PyObject* m, PyObject* obj, const char* name, const FunctionDef& def) {
  Ref original = getattr(obj, name);
  if (!original) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
  }
  Impl impl = nullptr;
  if (captured_values(m, original.get(), &impl) && (impl == quiet_call || impl == quiet_submit)) return 0;
  if (PyErr_Occurred()) return -1;
  Ref wrapped = make_closure(m, def, {original.get()});
  return wrapped ? setattr(obj, name, wrapped.get()) : -1;
}

// Makes the running client's transport send quietly; nothing without one (no DSN).
// The Spotlight sidecar's client, when one is set up, sends each envelope
// itself, on the thread that captures it: it sends quietly too.
int quiet_transport(PyObject* m) {
  Ref sdk = global(m, "sentry_sdk");
  Ref client = sdk ? call_method(sdk.get(), "get_client") : Ref();
  if (!client) return -1;
  PyObject* spotlight = nullptr;
  if (PyObject_GetOptionalAttrString(client.get(), "spotlight", &spotlight) < 0) return -1;
  Ref held = Ref::steal(spotlight);
  if (spotlight && spotlight != Py_None && wrap_instance_attr(m, spotlight, "capture_envelope", kQuietCall) < 0)
    return -1;
  Ref transport = getattr(client.get(), "transport");
  if (!transport) return -1;
  if (transport.get() == Py_None) return 0;
  if (wrap_instance_attr(m, transport.get(), "capture_envelope", kQuietCall) < 0) return -1;
  Ref worker = getattr(transport.get(), "_worker");
  if (!worker) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
  }
  if (worker.get() == Py_None) return 0;
  return wrap_instance_attr(m, worker.get(), "submit", kQuietSubmit);
}

// Steps 4.1 and 4.2: the guarded calls into the SDKs.
bool start(PyObject* m, PyObject* config, PyObject* provider, PyObject* params) {
  Ref init_otel = global(m, "_init_otel_sentry");
  Ref disable = init_otel ? getattr(config, "disable_sentry_distributed_tracing") : Ref();
  if (!disable || !call(init_otel.get(), {provider, disable.get()})) return false;
  Ref sdk = global(m, "sentry_sdk");
  Ref init = sdk ? getattr(sdk.get(), "init") : Ref();
  Ref empty = init ? Ref::steal(PyTuple_New(0)) : Ref();
  if (!empty || !Ref::steal(PyObject_Call(init.get(), empty.get(), params))) return false;
  return quiet_transport(m) == 0;
}

PyObject* init_sentry(PyObject* m, const Args& a) {
  PyObject* config = a[0];
  PyObject* provider = a[1];
  PyObject* masking_config = a.get(2, Py_None);

  Ref params = Ref::steal(PyDict_New());
  if (!params) return nullptr;
  auto put_attr = [&](const char* key, const char* attr) {
    Ref v = getattr(config, attr);
    return v && PyDict_SetItemString(params.get(), key, v.get()) == 0;
  };
  Ref rate = Ref::steal(PyFloat_FromDouble(1.0));
  if (!rate || !put_attr("dsn", "dsn") || !put_attr("environment", "environment") ||
      !put_attr("release", "release") || !put_attr("send_default_pii", "send_default_pii") ||
      PyDict_SetItemString(params.get(), "traces_sample_rate", rate.get()) < 0 ||
      !put_attr("profiles_sample_rate", "profiles_sample_rate") ||
      PyDict_SetItemString(params.get(), "instrumenter", str("otel").get()) < 0)
    return nullptr;
  Ref options = getattr(config, "additional_options");
  if (!options || !call_method(params.get(), "update", {options.get()})) return nullptr;

  PyObject* user_hook = nullptr;
  if (PyDict_GetItemStringRef(params.get(), "before_send_transaction", &user_hook) < 0) return nullptr;
  Ref user = user_hook ? Ref::steal(user_hook) : none();
  Ref on_error = getattr(config, "on_error");
  Ref chain = on_error ? global(m, "_chain_before_send_transaction") : Ref();
  Ref hook = chain ? call(chain.get(), {user.get(), masking_config, on_error.get()}) : Ref();
  if (!hook || PyDict_SetItemString(params.get(), "before_send_transaction", hook.get()) < 0) return nullptr;

  if (start(m, config, provider, params.get())) Py_RETURN_NONE;
  Ref caught = catch_exception();
  if (!caught) return nullptr;
  Ref cls = global(m, "BackendInitializationError");
  Ref error = cls ? call(cls.get(), {str(kInitializationFailed).get()}) : Ref();
  if (!error) return nullptr;
  raise_from(error.get(), caught.get());
  return nullptr;
}

// --- module body --------------------------------------------------------------------------

constexpr const char* kImports[] = {
    "from typing import Any",
    "import sentry_sdk",
    "from opentelemetry.propagate import set_global_textmap",
    "from opentelemetry.sdk.trace import TracerProvider",
    "from sentry_sdk.integrations.opentelemetry import SentryPropagator, SentrySpanProcessor",
    "from oxlo_observability.errors import BackendInitializationError, OnErrorHook, default_on_error",
    "from oxlo_observability.traces.backend.sentry.postprocess.chain import _chain_before_send_transaction",
    "from oxlo_observability.traces.masking.config import CompiledMaskingConfig",
};

constexpr FunctionDef kFunctions[] = {
    {{"init_sentry", {{"config"}, {"tracer_provider"}, opt("masking_config", "None")}}, init_sentry, kInitSentryDoc},
    {{"_init_otel_sentry", {{"tracer_provider"}, opt("disable_sentry_distributed_tracing", "False")}},
     init_otel_sentry,
     kInitOtelSentryDoc},
};

int exec_sentry(PyObject* m) {
  SentryState* s = state<SentryState>(m);
  if (!s || s->suppression.load() < 0) return -1;
  if (bind_imports(m, kImports) < 0 || define_SentryBackendConfig(m) < 0) return -1;
  return bind_functions(m, kFunctions);
}

}  // namespace

OXLO_MODULE_WITH_STATE(sentry, "Sentry backend set-up.", exec_sentry, SentryState)
