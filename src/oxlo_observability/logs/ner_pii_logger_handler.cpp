// oxlo_observability.logs.ner_pii_logger_handler: a logging handler that
// replaces a record's message with the text a named-entity-recognition
// service returns for it.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "py.hpp"
#include "py_handler.hpp"

using namespace oxlo::py;

namespace {

// Handlers whose request is in flight on this thread. A record logged while
// it runs (the HTTP client's own debug lines reaching a handler on the root
// logger) passes through instead of sending a request of its own, which
// would log again, without end.
thread_local std::vector<PyObject*> in_flight;

class InFlight {
 public:
  explicit InFlight(PyObject* handler) : handler_(handler) { in_flight.push_back(handler); }
  ~InFlight() {
    auto it = std::find(in_flight.rbegin(), in_flight.rend(), handler_);
    if (it != in_flight.rend()) in_flight.erase(std::next(it).base());
  }
  static bool contains(PyObject* handler) {
    return std::find(in_flight.begin(), in_flight.end(), handler) != in_flight.end();
  }

 private:
  PyObject* handler_;
};

// suppression: the context flags the service call runs under, so that no
// instrumentation traces the handler's own traffic.
#define NER_STATE(X) X(Suppression, suppression)
OXLO_STATE(NerState, NER_STATE)

// --- the answer's deadline --------------------------------------------------
//
// The client's read timeout bounds each read from the socket, not the answer:
// a service that trickles its headers or body a byte at a time would hold the
// logging call (and, behind the handler's lock, every other thread's) without
// limit. A watchdog thread shuts the call's sockets down once the answer is
// late, which ends the blocked read with a transport error, the failure path
// of any unreachable service. The sockets and the moment the request was
// written are learnt from the interpreter's audit events on the logging
// thread, whatever the client does in between.

constexpr double kConnectSeconds = 3.0;
constexpr double kAnswerSeconds = 3.0;
// While nothing was written yet, the watchdog looks again this often.
constexpr double kConnectPollSeconds = 0.05;

double seconds_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One watched call. Read and written with the interpreter held, on the
// logging thread (by the audit hook) and on the watchdog thread.
struct Watch {
  Ref sockets;  // every socket made on the logging thread during the call
  double started = 0;
  double sent = 0;  // the last write of the request; 0 before the first
  bool fired = false;

  double deadline() const { return sent ? sent + kAnswerSeconds : started + kConnectSeconds + kAnswerSeconds; }
};

// The call watched on this thread, if any. Audit hooks are process-wide and
// cannot be removed, so the hook lives with the process and reads only this.
thread_local Watch* watched = nullptr;

// Adds the socket `connection` sends on to the watched ones, once.
int watch_connection(Watch* w, PyObject* connection) {
  PyObject* sock = nullptr;
  if (int found = PyObject_GetOptionalAttrString(connection, "sock", &sock); found <= 0) return found;
  Ref held = Ref::steal(sock);
  if (sock == Py_None) return 0;
  for (Py_ssize_t i = PyList_GET_SIZE(w->sockets.get()); i-- > 0;)
    if (PyList_GET_ITEM(w->sockets.get(), i) == sock) return 0;
  return PyList_Append(w->sockets.get(), sock);
}

int audit_hook(const char* event, PyObject* args, void*) {
  Watch* w = watched;
  if (!w) return 0;
  if (std::strcmp(event, "socket.__new__") == 0) {
    if (PyTuple_Check(args) && PyTuple_GET_SIZE(args) > 0 && PyList_Append(w->sockets.get(), PyTuple_GET_ITEM(args, 0)) < 0)
      PyErr_Clear();  // that socket goes unwatched; the socket's own creation must not fail for it
  } else if (std::strcmp(event, "http.client.send") == 0) {
    w->sent = seconds_now();
    // A connection the client kept from an earlier call (a pooled session
    // behind a replaced `requests.post`) made no socket during this one.
    if (PyTuple_Check(args) && PyTuple_GET_SIZE(args) > 0 && watch_connection(w, PyTuple_GET_ITEM(args, 0)) < 0)
      PyErr_Clear();
  }
  return 0;
}

void install_audit_hook() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  // A refusal by an earlier hook leaves the answer bounded per read only.
  if (PySys_AddAuditHook(audit_hook, nullptr) < 0) PyErr_Clear();
}

void destroy_watch(PyObject* capsule) { delete static_cast<Watch*>(PyCapsule_GetPointer(capsule, "oxlo.ner.watch")); }

// Shuts down every socket of the call still open; a closed one is skipped.
void shut_down(PyObject* module, Watch* w) {
  w->fired = true;
  Ref sockets = Ref::steal(PySequence_Tuple(w->sockets.get()));
  Ref how = sockets ? global(module, "_SHUT_RDWR") : Ref();
  Ref shutdown = how ? evaluate(module, "_socket.socket.shutdown") : Ref();
  if (!shutdown) {
    PyErr_Clear();
    return;
  }
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(sockets.get()); i++)
    if (!call(shutdown.get(), {PyTuple_GET_ITEM(sockets.get(), i), how.get()})) PyErr_Clear();
}

// The watchdog's body: waits on the lock the logging thread holds for the
// call, and shuts the sockets down if the deadline comes first.
PyObject* watchdog(PyObject* module, const Args& a) {
  auto* w = static_cast<Watch*>(PyCapsule_GetPointer(a.captured(0), "oxlo.ner.watch"));
  if (!w) return nullptr;
  PyObject* done = a.captured(1);
  for (;;) {
    double now = seconds_now();
    double left = w->deadline() - now;
    if (left <= 0) break;
    double wait = w->sent ? left : std::min(left, kConnectPollSeconds);
    Ref timeout = Ref::steal(PyFloat_FromDouble(wait));
    Ref acquired = timeout ? call_method(done, "acquire", {Py_True, timeout.get()}) : Ref();
    if (!acquired) return nullptr;
    if (acquired.get() == Py_True) {
      if (!call_method(done, "release")) return nullptr;
      Py_RETURN_NONE;
    }
  }
  shut_down(module, w);
  Py_RETURN_NONE;
}

constexpr FunctionDef kWatchdog{{"watchdog", {}}, watchdog, nullptr, "NerLoggerHandler._watchdog"};

// `requests.post(...)` with the answer bounded as a whole and every
// instrumentation kept out; a late answer fails as a timeout does.
class WatchedCall {
 public:
  explicit WatchedCall(PyObject* module) : module_(module) {}

  // Starts the watchdog; -1 only for an error that is not an `Exception`.
  // Without a watchdog (no thread can start at interpreter exit, say), the
  // call still runs, bounded per read.
  int start() {
    auto* w = new Watch;
    w->sockets = Ref::steal(PyList_New(0));
    w->started = seconds_now();
    capsule_ = w->sockets ? Ref::steal(PyCapsule_New(w, "oxlo.ner.watch", destroy_watch)) : Ref();
    if (!capsule_) {
      delete w;
      return unwatched();
    }
    Ref lock_cls = global(module_, "_allocate_lock");
    done_ = lock_cls ? call(lock_cls.get()) : Ref();
    Ref taken = done_ ? call_method(done_.get(), "acquire") : Ref();
    Ref target = taken ? make_closure(module_, kWatchdog, {capsule_.get(), done_.get()}) : Ref();
    Ref thread_cls = target ? global(module_, "_Thread") : Ref();
    Ref name = thread_cls ? str("oxlo-ner-deadline") : Ref();
    thread_ = name ? call(thread_cls.get(), {}, {{"target", target.get()}, {"name", name.get()}, {"daemon", Py_True}})
                   : Ref();
    if (!thread_ || !call_method(thread_.get(), "start")) {
      // An interrupt inside start() may come after the thread began: let it
      // end now rather than wait out the deadline, so none is left waiting
      // on the lock when the interpreter exits.
      if (taken) {
        Ref raised = Ref::steal(PyErr_GetRaisedException());
        if (!call_method(done_.get(), "release")) PyErr_Clear();
        PyErr_SetRaisedException(raised.release());
      }
      thread_ = Ref();
      return unwatched();
    }
    watch_ = w;
    previous_ = watched;
    watched = w;
    return 0;
  }

  // Stops watching and waits for the watchdog: 1 when the deadline came
  // first, 0 when not, both keeping a pending exception; -1 when something
  // that is not an `Exception` (an interrupt while joining) arrived, which
  // then replaces it.
  int finish() {
    if (!watch_) return 0;
    watched = previous_;
    Ref raised = Ref::steal(PyErr_GetRaisedException());
    if (!call_method(done_.get(), "release") && !catch_exception()) return -1;
    if (!call_method(thread_.get(), "join") && !catch_exception()) return -1;
    PyErr_SetRaisedException(raised.release());
    return watch_->fired ? 1 : 0;
  }

 private:
  int unwatched() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
    Ref raised = Ref::steal(PyErr_GetRaisedException());
    // An interrupt landing in threading's own waits while the thread starts
    // can leave them as the RuntimeError of a lock released twice, with the
    // interrupt as its context: the interrupt propagates. The chain stops at
    // the exception the caller was handling, which is not ours to raise.
    Ref handled = Ref::steal(PyErr_GetHandledException());
    Ref link = Ref::steal(PyException_GetContext(raised.get()));
    for (int depth = 0; link && link.get() != handled.get() && depth < 64; depth++) {
      if (!PyObject_TypeCheck(link.get(), reinterpret_cast<PyTypeObject*>(PyExc_Exception))) {
        PyErr_SetRaisedException(link.release());
        return -1;
      }
      link = Ref::steal(PyException_GetContext(link.get()));
    }
    return 0;
  }

  PyObject* module_;
  Ref capsule_, done_, thread_;
  Watch* watch_ = nullptr;
  Watch* previous_ = nullptr;
};

// --- NerLoggerHandler -------------------------------------------------------

constexpr char kNerLoggerHandlerDoc[] = "Handler for preprocessing log messages using NER.";

constexpr char kInitDoc[] =
    "Initialize the handler.\n\n"
    "Args:\n"
    "    api_url (str): The URL of the NER API.\n"
    "    api_key (str): The API key used for authentication.\n"
    "    api_field (str): The field name for the NER API.\n"
    "    pii_ner_process_enabled (bool): Flag to enable NER processing.";

PyObject* handler_init(PyObject*, const Args& a) {
  PyObject* self = a[0];
  Ref super = zero_arg_super(a);
  if (!super || !call_method(super.get(), "__init__")) return nullptr;
  if (setattr(self, "api_url", a[1]) < 0 || setattr(self, "api_key", a[2]) < 0 ||
      setattr(self, "api_field", a[3]) < 0 || setattr(self, "pii_ner_process_enabled", a.get(4, Py_False)) < 0)
    return nullptr;
  Ref headers = Ref::steal(PyDict_New());
  if (!headers || PyDict_SetItemString(headers.get(), "X-Api-Key", a[2]) < 0) return nullptr;
  if (setattr(self, "headers", headers.get()) < 0) return nullptr;
  Py_RETURN_NONE;
}

const char* const kEntities[] = {"EMAIL_ADDRESS", "ID_KTP", "ID_NPWP", "PHONE_NUMBER"};

Ref payload_for(PyObject* message) {
  Ref entities = Ref::steal(PyList_New(0));
  if (!entities) return {};
  for (const char* e : kEntities)
    if (Ref text = str(e); !text || PyList_Append(entities.get(), text.get()) < 0) return {};
  Ref payload = Ref::steal(PyDict_New());
  if (!payload || PyDict_SetItemString(payload.get(), "text", message) < 0 ||
      PyDict_SetItemString(payload.get(), "entities", entities.get()) < 0)
    return {};
  return payload;
}

// The service's answer: the processed text, or null with an exception set.
// Redirects are not followed: the request carries the API key and the
// unmasked text, and must not reach a host the application did not name.
Ref ask_service(PyObject* module, PyObject* self, PyObject* message, PyObject* payload) {
  Ref requests = global(module, "requests");
  if (!requests) return {};
  Ref url = getattr(self, "api_url");
  if (!url) return {};
  Ref headers = getattr(self, "headers");
  if (!headers) return {};
  Ref timeout = Ref::steal(PyLong_FromLong(3));
  if (!timeout) return {};
  NerState* s = state<NerState>(module);
  if (!s) return {};
  Ref post = getattr(requests.get(), "post");
  Ref args = post ? Ref::steal(PyTuple_Pack(1, url.get())) : Ref();
  Ref kwargs = args ? Ref::steal(PyDict_New()) : Ref();
  if (!kwargs || PyDict_SetItemString(kwargs.get(), "json", payload) < 0 ||
      PyDict_SetItemString(kwargs.get(), "headers", headers.get()) < 0 ||
      PyDict_SetItemString(kwargs.get(), "timeout", timeout.get()) < 0 ||
      PyDict_SetItemString(kwargs.get(), "allow_redirects", Py_False) < 0)
    return {};
  WatchedCall watched_call(module);
  if (watched_call.start() < 0) return {};
  Ref response = s->suppression.run(post.get(), args.get(), kwargs.get());
  int late = watched_call.finish();
  if (late < 0) return {};
  if (late) {
    // Too late, whatever arrived: the message stays as it was logged.
    if (!response && !PyErr_ExceptionMatches(PyExc_Exception)) return {};
    PyErr_Clear();
    return Ref::borrow(message);
  }
  if (!response) return {};
  Ref status = getattr(response.get(), "status_code");
  if (!status) return {};
  long code = PyLong_AsLong(status.get());
  if (code == -1 && PyErr_Occurred()) return {};
  if (code >= 300 && code < 400) return Ref::borrow(message);
  if (!call_method(response.get(), "raise_for_status")) return {};
  Ref answer = call_method(response.get(), "json");
  if (!answer) return {};
  Ref field = getattr(self, "api_field");
  if (!field) return {};
  return call_method(answer.get(), "get", {field.get(), message});
}

constexpr char kProcessDoc[] =
    "Process message through NER API and return modified message.\n\n"
    "Args:\n"
    "    message (str): The log message to process.\n\n"
    "Returns:\n"
    "    str: The processed message.";

PyObject* process_message_using_ner(PyObject* module, const Args& a) {
  PyObject* self = a[0];
  PyObject* message = a[1];
  Ref payload = payload_for(message);
  if (!payload) return nullptr;
  if (Ref processed = ask_service(module, self, message, payload.get())) return processed.release();
  // except requests.exceptions.RequestException: return message
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
  Ref raised = Ref::steal(PyErr_GetRaisedException());
  Ref request_exception;
  {
    // A failure to name the class carries the caught exception as context.
    ExceptBlock handling(raised.get());
    Ref requests = global(module, "requests");
    Ref exceptions = requests ? getattr(requests.get(), "exceptions") : Ref();
    request_exception = exceptions ? getattr(exceptions.get(), "RequestException") : Ref();
  }
  if (!request_exception) return nullptr;
  int matches = PyErr_GivenExceptionMatches(raised.get(), request_exception.get());
  if (!matches) {
    PyErr_SetRaisedException(raised.release());
    return nullptr;
  }
  return Py_NewRef(message);
}

constexpr char kEmitDoc[] =
    "Mask the log record's message in place.\n\n"
    "A failure, such as format arguments that do not match the message, never\n"
    "reaches the logging call: the record is then left unmasked and the failure\n"
    "is reported through handleError.\n\n"
    "Args:\n"
    "    record (LogRecord): The log record to emit.";

PyObject* emit(PyObject*, const Args& a) {
  PyObject* self = a[0];
  PyObject* record = a[1];
  for (const char* attr : {"pii_ner_process_enabled", "api_url"}) {
    Ref value = getattr(self, attr);
    if (!value) return nullptr;
    int on = PyObject_IsTrue(value.get());
    if (on < 0) return nullptr;
    if (!on) Py_RETURN_NONE;
  }
  if (InFlight::contains(self)) Py_RETURN_NONE;
  bool ok = false;
  {
    InFlight guard(self);
    if (Ref message = call_method(record, "getMessage")) {
      Ref processed = call_method(self, "process_message_using_ner", {message.get()});
      Ref empty = Ref::steal(PyTuple_New(0));
      ok = processed && empty && setattr(record, "msg", processed.get()) == 0 &&
           setattr(record, "args", empty.get()) == 0;
    }
  }
  if (!ok && handle_emit_error(self, record) < 0) return nullptr;
  Py_RETURN_NONE;
}

int define_NerLoggerHandler(PyObject* m) {
  static constexpr FunctionDef kMethods[] = {
      {{"__init__", {{"self"}, {"api_url"}, {"api_key"}, {"api_field"}, opt("pii_ner_process_enabled", "False")}},
       handler_init,
       kInitDoc},
      {{"process_message_using_ner", {{"self"}, {"message"}}}, process_message_using_ner, kProcessDoc},
      {{"emit", {{"self"}, {"record"}}}, emit, kEmitDoc},
  };
  return ClassBuilder(m, "NerLoggerHandler")
      .base(evaluate(m, "logging.Handler"))
      .doc(kNerLoggerHandlerDoc)
      .methods(kMethods)
      .define();
}

// --- init_ner_pii_logging_handler -------------------------------------------

constexpr char kAttachDoc[] =
    "Initialize the NER PII logging handler.\n\n"
    "Args:\n"
    "    logger_name (str): The name of the logger.\n"
    "    api_url (str): The URL of the NER API.\n"
    "    api_key (str): The API key used for authentication.\n"
    "    api_field (str): The field name for the NER API.\n"
    "    pii_ner_process_enabled (bool): Flag to enable NER processing.";

PyObject* init_ner_pii_logging_handler(PyObject* module, const Args& a) {
  Ref cls = global(module, "NerLoggerHandler");
  if (!cls) return nullptr;
  return add_handler_to_logger(module, a[0], call(cls.get(), {a[1], a[2], a[3], a.get(4, Py_False)}));
}

// --- module body -------------------------------------------------------------

constexpr const char* kImports[] = {
    "import logging",
    "import requests",
    "import _socket",
    "from socket import SHUT_RDWR as _SHUT_RDWR",
    "from threading import Thread as _Thread",
    "from _thread import allocate_lock as _allocate_lock",
};

constexpr FunctionDef kFunctions[] = {
    {{"init_ner_pii_logging_handler",
      {{"logger_name"}, {"api_url"}, {"api_key"}, {"api_field"}, opt("pii_ner_process_enabled", "False")}},
     init_ner_pii_logging_handler,
     kAttachDoc},
};

int exec_module(PyObject* m) {
  NerState* s = state<NerState>(m);
  if (!s || s->suppression.load() < 0) return -1;
  install_audit_hook();
  if (bind_imports(m, kImports) < 0 || define_NerLoggerHandler(m) < 0) return -1;
  return bind_functions(m, kFunctions);
}

}  // namespace

OXLO_MODULE_WITH_STATE(ner_pii_logger_handler, "Logger handler for NER preprocessing.", exec_module, NerState)
