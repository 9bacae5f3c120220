// oxlo_observability.logs.ner_pii_logger_handler: a logging handler that
// replaces a record's message with the text a named-entity-recognition
// service returns for it.
#include <algorithm>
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
  Ref response = call_method(requests.get(), "post", {url.get()},
                             {{"json", payload},
                              {"headers", headers.get()},
                              {"timeout", timeout.get()},
                              {"allow_redirects", Py_False}});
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

constexpr const char* kImports[] = {"import logging", "import requests"};

constexpr FunctionDef kFunctions[] = {
    {{"init_ner_pii_logging_handler",
      {{"logger_name"}, {"api_url"}, {"api_key"}, {"api_field"}, opt("pii_ner_process_enabled", "False")}},
     init_ner_pii_logging_handler,
     kAttachDoc},
};

int exec_module(PyObject* m) {
  if (bind_imports(m, kImports) < 0 || define_NerLoggerHandler(m) < 0) return -1;
  return bind_functions(m, kFunctions);
}

}  // namespace

OXLO_MODULE(ner_pii_logger_handler, "Logger handler for NER preprocessing.", exec_module)
