// oxlo_observability.traces.instrument.http: OpenTelemetry tracing for the
// standard library's http.client. The two wrappers installed on
// HTTPConnection, closures over one installation's context, run natively;
// every collaborator is looked up in the module's namespace when it is used,
// as the Python module would.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "multi_replace.hpp"
#include "py.hpp"
#include "url.hpp"

using namespace oxlo::py;
namespace url_algo = oxlo::algo::url;
namespace multi_replace = oxlo::algo::multi_replace;

namespace {

// --- messages ------------------------------------------------------------------

constexpr const char* kHeadersUnreadable =
    "HTTP instrumentation could not read the request headers, so the request was sent untraced. Pass headers as a "
    "mapping or an iterable of pairs.";
constexpr const char* kUrlUnreadable =
    "HTTP instrumentation could not read the request URL, so the request was sent untraced. Pass the URL as a "
    "string.";
constexpr const char* kSpanNotStarted =
    "HTTP instrumentation could not start the request's span, so the request was sent untraced. Check the tracer "
    "provider and span processors.";
constexpr const char* kInstrumentationFailed =
    "HTTP instrumentation failed; the request and its response were not affected. Check the tracer provider and "
    "span processors; if they are correct, report it to the Oxlo Observability team.";
constexpr const char* kSpanNotKept =
    "HTTP instrumentation could not keep the request's span for its response, so the span will not be ended; the "
    "request was not affected. Use a connection object that accepts new attributes.";
constexpr const char* kAttributesNotSet =
    "HTTP instrumentation could not set the request attributes on the span; the request was not affected. Check "
    "the span processors.";
constexpr const char* kPropagationNotAdded =
    "HTTP instrumentation could not add the propagation headers, so the request was sent without them. Check the "
    "configured propagator.";
constexpr const char* kHookArgumentNotPrepared =
    "HTTP instrumentation could not prepare the request_hook argument, so request_hook was skipped. Report it to "
    "the Oxlo Observability team.";
constexpr const char* kRequestHookRaised =
    "request_hook raised; the request was sent with the headers as the hook left them. Fix request_hook.";
constexpr const char* kExceptionNotRecorded =
    "HTTP instrumentation could not record the request's exception on the span; the exception was raised "
    "unchanged. Make the exception convertible to a string.";
constexpr const char* kSpanNotFound =
    "HTTP instrumentation could not find the request's span, so the span was not ended; the response was "
    "returned. Use a connection object that allows reading its attributes.";
constexpr const char* kResponseAttributesNotSet =
    "HTTP instrumentation could not set the response attributes on the span; the response was returned. Check "
    "the span processors.";
constexpr const char* kResponseHookArgumentNotPrepared =
    "HTTP instrumentation could not prepare the response_hook argument, so response_hook was skipped. Report it "
    "to the Oxlo Observability team.";
constexpr const char* kResponseHookRaised = "response_hook raised; the response was returned. Fix response_hook.";

// Argument positions of HTTPConnection.request, as the module's *_INDEX
// constants give them.
constexpr Py_ssize_t kMethodIndex = 0, kUrlIndex = 1, kBodyIndex = 2, kHeadersIndex = 3;

// Where credentials in a request target are replaced.
constexpr std::string_view kRedactedUserinfo = "REDACTED:REDACTED";

// --- module state ----------------------------------------------------------------

// default_on_error: `instrument`'s default, bound when the module is imported;
// span_kind_client, status_code_error, status_code_ok, server_error: the
//   SpanKind, StatusCode and HTTPStatus values the spans take;
// key_*: the semantic-convention attribute keys;
// pending: which installation kept each pending span, {id(connection):
//   (weakref to the connection or None, span, weakref to the context,
//   whether its request carries user information)};
// pending_limit: the size at which entries of dead connections are dropped;
// suppression: reads whether the current context keeps HTTP instrumentation
//   out of a call (the SDK's export, the library's own telemetry traffic).
#define HTTP_STATE(X)           \
  X(Ref, default_on_error)      \
  X(Ref, span_kind_client)      \
  X(Ref, status_code_error)     \
  X(Ref, status_code_ok)        \
  X(Ref, server_error)          \
  X(Ref, key_method)            \
  X(Ref, key_url_full)          \
  X(Ref, key_url_scheme)        \
  X(Ref, key_server_address)    \
  X(Ref, key_server_port)       \
  X(Ref, key_url_path)          \
  X(Ref, key_url_query)         \
  X(Ref, key_url_fragment)      \
  X(Ref, key_status_code)       \
  X(Ref, key_body_size)         \
  X(Ref, pending)               \
  X(Py_ssize_t, pending_limit)  \
  X(Suppression, suppression)
OXLO_STATE(HttpState, HTTP_STATE)

HttpState* st(PyObject* m) { return state<HttpState>(m); }

// --- RequestInfo, ResponseInfo and InstrumentationContext ---------------------------

constexpr char kRequestInfoDoc[] = "Container for HTTP request information passed to request hooks.";

int define_RequestInfo(PyObject* m) {
  return DataclassBuilder(m, "RequestInfo")
      .field("method", "str")
      .field("url", "str")
      .field("headers", "dict[str, str]")
      .field("body", "Any")
      .field("connection", "http.client.HTTPConnection")
      .doc(kRequestInfoDoc)
      .define();
}

constexpr char kResponseInfoDoc[] = "Container for HTTP response information passed to response hooks.";

int define_ResponseInfo(PyObject* m) {
  return DataclassBuilder(m, "ResponseInfo")
      .field("status_code", "int")
      .field("headers", "dict[str, str]")
      .field("response", "http.client.HTTPResponse")
      .field("connection", "http.client.HTTPConnection")
      .doc(kResponseInfoDoc)
      .define();
}

constexpr char kInstrumentationContextDoc[] = "Context for instrumentation configuration.";

// on_error defaults to default_on_error as the module imported it.
int define_InstrumentationContext(PyObject* m) {
  HttpState* s = st(m);
  if (!s) return -1;
  return DataclassBuilder(m, "InstrumentationContext")
      .field("tracer", "Tracer")
      .field("request_hook", "Optional[RequestHookT]")
      .field("response_hook", "Optional[ResponseHookT]")
      .field("on_error", "OnErrorHook | None", s->default_on_error)
      .doc(kInstrumentationContextDoc)
      .define();
}

// --- small helpers ---------------------------------------------------------------

Ref formatted(PyObject* value) {
  if (PyUnicode_CheckExact(value)) return Ref::borrow(value);
  Ref empty = str("");
  return Ref::steal(PyObject_Format(value, empty.get()));
}

Ref set_attribute(PyObject* span, PyObject* key, PyObject* value) {
  return call_method(span, "set_attribute", {key, value});
}

// `seq[i] if len(seq) > i else mapping.get(name, dflt)`, as a new reference.
// Null with an exception set on failure.
Ref request_value(PyObject* args, PyObject* kwargs, Py_ssize_t index, const char* name, PyObject* dflt) {
  Py_ssize_t n = PyTuple_CheckExact(args) ? PyTuple_GET_SIZE(args) : PyObject_Length(args);
  if (n < 0) return {};
  if (n > index) {
    if (PyTuple_CheckExact(args)) return Ref::borrow(PyTuple_GET_ITEM(args, index));
    return Ref::steal(PySequence_GetItem(args, index));
  }
  if (PyDict_CheckExact(kwargs)) {
    PyObject* v = nullptr;
    int found = PyDict_GetItemRef(kwargs, Name(name).get(), &v);
    if (found < 0) return {};
    if (found) return Ref::steal(v);
    return Ref::borrow(dflt);
  }
  return call_method(kwargs, "get", {Name(name).get(), dflt});
}

// Reports a caught exception through the module's `_report`; a report that
// fails is not contained again.
bool report(PyObject* m, PyObject* ctx, PyObject* exc, const char* message) {
  Ref text = str(message);
  return text && call_global(m, "_report", {ctx, exc, text.get()});
}

// After a failed step: report an `Exception` with `message` and return true;
// leave anything else set and return false.
bool contain(PyObject* m, PyObject* ctx, const char* message) {
  Ref exc = catch_exception();
  if (!exc) return false;
  return report(m, ctx, exc.get(), message);
}

// ASCII letter-case-insensitive equality of a header name (str or bytes) with
// an ASCII name.
bool same_header_name(PyObject* key, std::string_view name) {
  const char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyUnicode_Check(key)) {
    if (!PyUnicode_IS_ASCII(key)) return false;
    data = reinterpret_cast<const char*>(PyUnicode_DATA(key));
    size = PyUnicode_GET_LENGTH(key);
  } else if (PyBytes_Check(key)) {
    data = PyBytes_AS_STRING(key);
    size = PyBytes_GET_SIZE(key);
  } else {
    return false;
  }
  if ((size_t)size != name.size()) return false;
  for (Py_ssize_t i = 0; i < size; i++) {
    char a = data[i], b = name[i];
    if (a >= 'A' && a <= 'Z') a += 32;
    if (b >= 'A' && b <= 'Z') b += 32;
    if (a != b) return false;
  }
  return true;
}

// The pairs of a mapping's `items()`, each as a 2-tuple.
Ref item_pairs(PyObject* headers) {
  Ref items = call_method(headers, "items");
  if (!items) return {};
  Ref it = Ref::steal(PyObject_GetIter(items.get()));
  Ref out = Ref::steal(PyList_New(0));
  if (!it || !out) return {};
  while (Ref pair = Ref::steal(PyIter_Next(it.get()))) {
    Ref name, value;
    if (!unpack_pair(pair.get(), &name, &value)) return {};
    Ref seq = Ref::steal(PyTuple_Pack(2, name.get(), value.get()));
    if (!seq || PyList_Append(out.get(), seq.get()) < 0) return {};
  }
  if (PyErr_Occurred()) return {};
  return Ref::steal(PyList_AsTuple(out.get()));
}

// --- _normalize_headers ----------------------------------------------------------

constexpr char kNormalizeHeadersDoc[] =
    "Copy the request headers into a new dictionary.\n\nReturns None, after delivering the failure, when the "
    "headers cannot be read.";

// A header name as http.client reads it, lower-cased to tell which headers it
// adds itself: one that cannot be is left to it to refuse.
bool readable_name(PyObject* name) {
  if (PyUnicode_CheckExact(name) || PyBytes_CheckExact(name)) return true;
  return bool(call_method(name, "lower"));
}

Ref copy_headers(PyObject* m, PyObject* headers) {
  if (PyDict_CheckExact(headers)) {
    PyObject *name, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(headers, &pos, &name, &value)) {
      Ref held = Ref::borrow(name);
      if (!readable_name(name)) return {};
    }
    Ref copy = Ref::steal(PyDict_New());
    if (!copy || PyDict_Merge(copy.get(), headers, 1) < 0) return {};
    return copy;
  }
  // Anything else, a dict subclass included, is read as http.client reads
  // it: its names by iteration, then its `items()`, so what http.client
  // cannot read is left to it to refuse (None, a string, pairs, an object
  // with `items()` that cannot be iterated). An `HTTPMessage` answers a
  // name's lookup with its first value in any letter case, while `items()`
  // holds every pair.
  Ref names = Ref::steal(PyObject_GetIter(headers));
  if (!names) return {};
  while (Ref name = Ref::steal(PyIter_Next(names.get())))
    if (!readable_name(name.get())) return {};
  if (PyErr_Occurred()) return {};
  Ref pairs = item_pairs(headers);
  Ref copy = pairs ? Ref::steal(PyDict_New()) : Ref();
  if (!copy) return {};
  bool repeated = false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(pairs.get()); i++) {
    PyObject* pair = PyTuple_GET_ITEM(pairs.get(), i);
    int r = PyDict_SetDefaultRef(copy.get(), PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1), nullptr);
    if (r < 0) return {};
    if (r == 1) repeated = true;
  }
  if (!repeated) return copy;
  Ref cls = global(m, "_RepeatedHeaders");
  Ref kept = cls ? call(cls.get()) : Ref();
  if (!kept || PyDict_Update(kept.get(), copy.get()) < 0) return {};
  if (setattr(kept.get(), "_pairs", pairs.get()) < 0) return {};
  return kept;
}

PyObject* normalize_headers(PyObject* m, const Args& a) {
  Ref copy = copy_headers(m, a[0]);
  if (copy) return copy.release();
  Ref exc = catch_exception();
  if (!exc) return nullptr;
  Ref cls = global(m, "InstrumentationError");
  if (!cls) return nullptr;
  Ref text = str(kHeadersUnreadable);
  if (!text) return nullptr;
  Ref error = call(cls.get(), {text.get()});
  if (!error || !call_global(m, "_deliver_error", {a[1], error.get(), exc.get()})) return nullptr;
  Py_RETURN_NONE;
}

// --- _build_full_url -------------------------------------------------------------

constexpr char kBuildFullUrlDoc[] =
    "Return the scheme and the full URL of a request, or None after delivering the failure.";

// `text` with the `range` replaced by the redaction.
std::string with_redacted(std::string_view text, url_algo::Range range) {
  std::string out;
  out.reserve(text.size() + kRedactedUserinfo.size());
  out.append(text.substr(0, range.begin));
  out.append(kRedactedUserinfo);
  out.append(text.substr(range.end));
  return out;
}

// `text` with the user information that `find` locates replaced, or `text`
// itself when it has none.
Ref redacted_text(PyObject* text, std::optional<url_algo::Range> (*find)(std::string_view)) {
  Py_ssize_t size = 0;
  Ref held_utf8;
  const char* data = utf8_of(text, &size, held_utf8);
  if (!data) return {};
  std::string_view view(data, (size_t)size);
  auto range = find(view);
  if (!range) return Ref::borrow(text);
  std::string out = with_redacted(view, *range);
  return Ref::steal(PyUnicode_DecodeUTF8(out.data(), (Py_ssize_t)out.size(), "surrogatepass"));
}

// The URL text with any user information replaced.
Ref redact_userinfo(PyObject* text) { return redacted_text(text, &url_algo::userinfo); }

// `value`, bytes or a bytearray, with the user information that `find`
// locates replaced, of the same type, or `value` itself when it has none.
Ref redact_bytes(PyObject* value, std::optional<url_algo::Range> (*find)(std::string_view)) {
  bool is_bytes = PyBytes_Check(value);
  std::string_view view = is_bytes
                              ? std::string_view(PyBytes_AS_STRING(value), (size_t)PyBytes_GET_SIZE(value))
                              : std::string_view(PyByteArray_AS_STRING(value), (size_t)PyByteArray_GET_SIZE(value));
  auto range = find(view);
  if (!range) return Ref::borrow(value);
  std::string out = with_redacted(view, *range);
  return Ref::steal(is_bytes ? PyBytes_FromStringAndSize(out.data(), (Py_ssize_t)out.size())
                             : PyByteArray_FromStringAndSize(out.data(), (Py_ssize_t)out.size()));
}

// A target given as bytes, which a URL parser reads as well: the same bytes
// with any user information replaced, of the same type, or the target itself.
Ref redact_bytes_target(PyObject* url) {
  if (!PyBytes_Check(url) && !PyByteArray_Check(url)) return Ref::borrow(url);
  return redact_bytes(url, &url_algo::userinfo);
}

// A connection's host as a URL shows it: any user information before its
// last "@" replaced, and brackets around an IPv6 literal.
Ref url_host(PyObject* host) {
  Py_ssize_t size = 0;
  Ref held_utf8;
  const char* data = utf8_of(host, &size, held_utf8);
  if (!data) return {};
  std::string_view view(data, (size_t)size);
  auto userinfo = url_algo::host_userinfo(view);
  if (!userinfo && !url_algo::needs_brackets(view)) return Ref::borrow(host);
  std::string out;
  if (auto range = userinfo) {
    out.append(kRedactedUserinfo);
    size_t at = url_algo::at_size(view, range->end);
    out.append(view.substr(range->end, at));  // the "@" as written
    view.remove_prefix(range->end + at);
  }
  bool bracket = url_algo::needs_brackets(view);
  if (bracket) out.push_back('[');
  out.append(view);
  if (bracket) out.push_back(']');
  return Ref::steal(PyUnicode_DecodeUTF8(out.data(), (Py_ssize_t)out.size(), "surrogatepass"));
}

// A value of the request as text or bytes, as the span name reads it: a str
// as its UTF-8, bytes as they are, anything else formatted. `text` and
// `holder` keep what `view` points into. False when it cannot be read: a
// failure that is not an `Exception` stays set, an `Exception` is cleared
// and `unreadable` set.
bool request_text(PyObject* value, Ref& text, Ref& holder, std::string_view& view, bool& unreadable) {
  unreadable = false;
  if (PyBytes_Check(value)) {
    view = std::string_view(PyBytes_AS_STRING(value), (size_t)PyBytes_GET_SIZE(value));
    return true;
  }
  if (PyByteArray_Check(value)) {
    text = Ref::steal(PyBytes_FromObject(value));
    if (text) return request_text(text.get(), text, holder, view, unreadable);
  } else {
    text = formatted(value);
    Py_ssize_t size = 0;
    const char* data = text && PyUnicode_Check(text.get()) ? utf8_of(text.get(), &size, holder) : nullptr;
    if (data) {
      view = std::string_view(data, (size_t)size);
      return true;
    }
    if (text && !PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "format() did not return a string");
  }
  unreadable = bool(catch_exception());
  return false;
}

// 1 when a request target, host or tunnel host (`is_host`) carries user
// information as the span name's redaction reads it, or as http.client
// reads a str subclass (its own value, whatever it formats as); 0 when not;
// -1 when something that is not an `Exception` propagates. A value that
// cannot be read counts as carrying it.
int holds_userinfo(PyObject* value, bool is_host) {
  auto holds = [is_host](std::string_view view) {
    return is_host ? url_algo::host_userinfo(view).has_value() : url_algo::target_holds_userinfo(view);
  };
  Ref text, holder;
  std::string_view view;
  bool unreadable = false;
  if (!request_text(value, text, holder, view, unreadable)) return unreadable ? 1 : -1;
  if (holds(view)) return 1;
  if (!PyUnicode_Check(value) || PyUnicode_CheckExact(value)) return 0;
  Py_ssize_t size = 0;
  Ref own_holder;
  const char* data = utf8_of(value, &size, own_holder);
  if (!data) return catch_exception() ? 1 : -1;
  return holds(std::string_view(data, (size_t)size));
}

// The connection's host with any user information replaced, as recorded in
// "server.address": a str or bytes one where it stands, any other that
// carries some as its formatted text, redacted.
Ref server_address(PyObject* host) {
  if (PyUnicode_Check(host)) return redacted_text(host, &url_algo::host_userinfo);
  if (PyBytes_Check(host) || PyByteArray_Check(host)) return redact_bytes(host, &url_algo::host_userinfo);
  Ref text = formatted(host);
  // Unreadable, in doubt: nothing of it.
  if (!text) return catch_exception() ? str(kRedactedUserinfo) : Ref();
  if (!PyUnicode_Check(text.get())) return str(kRedactedUserinfo);
  Ref safe = redacted_text(text.get(), &url_algo::host_userinfo);
  return safe && safe.get() == text.get() ? Ref::borrow(host) : safe;
}

bool starts_with(PyObject* text, const char* prefix) {
  PyObject* p = Name(prefix).get();
  return p && PyUnicode_Tailmatch(text, p, 0, PY_SSIZE_T_MAX, -1) == 1;
}

// (scheme, full URL), or null with the error set.
Ref full_url(PyObject* scheme, PyObject* instance, PyObject* url) {
  Ref target = redact_bytes_target(url);
  Ref text = target ? formatted(target.get()) : Ref();
  if (!text) return {};
  if (!PyUnicode_Check(text.get())) {
    PyErr_SetString(PyExc_TypeError, "format() did not return a string");
    return {};
  }
  Ref safe = redact_userinfo(text.get());
  if (!safe) return {};
  if (starts_with(text.get(), "http://") || starts_with(text.get(), "https://"))
    return Ref::steal(PyTuple_Pack(2, scheme, safe.get()));
  Ref port = getattr(instance, "port");
  if (!port) return {};
  Ref default_port = getattr(instance, "default_port");
  if (!default_port) return {};
  int same = PyObject_RichCompareBool(port.get(), default_port.get(), Py_EQ);
  if (same < 0) return {};
  Ref port_text;
  if (same) {
    port_text = str("");
  } else {
    Ref p = formatted(port.get());
    if (!p) return {};
    port_text = Ref::steal(PyUnicode_FromFormat(":%U", p.get()));
  }
  Ref host_value = getattr(instance, "host");
  if (!host_value) return {};
  Ref host = formatted(host_value.get());
  if (!host || !port_text) return {};
  if (!PyUnicode_Check(host.get()) || !PyUnicode_Check(port_text.get())) {
    PyErr_SetString(PyExc_TypeError, "format() did not return a string");
    return {};
  }
  Ref shown_host = url_host(host.get());
  if (!shown_host) return {};
  Ref full =
      Ref::steal(PyUnicode_FromFormat("%U://%U%U%U", scheme, shown_host.get(), port_text.get(), safe.get()));
  // Joined, the host and a target that does not start with "/" can read as
  // user information too ("http://host:80" + "x:pw@y/").
  Ref safe_full = full ? redact_userinfo(full.get()) : Ref();
  if (!safe_full) return {};
  return Ref::steal(PyTuple_Pack(2, scheme, safe_full.get()));
}

PyObject* build_full_url(PyObject* m, const Args& a) {
  PyObject* instance = a[0];
  // The scheme test stands outside the containment.
  Ref http = global(m, "http");
  if (!http) return nullptr;
  Ref client = getattr(http.get(), "client");
  if (!client) return nullptr;
  Ref https_cls = getattr(client.get(), "HTTPSConnection");
  if (!https_cls) return nullptr;
  int is_https = PyObject_IsInstance(instance, https_cls.get());
  if (is_https < 0) return nullptr;
  Ref scheme = str(is_https ? "https" : "http");
  if (!scheme) return nullptr;
  if (Ref r = full_url(scheme.get(), instance, a[1])) return r.release();
  Ref exc = catch_exception();
  if (!exc) return nullptr;
  Ref cls = global(m, "InstrumentationError");
  if (!cls) return nullptr;
  Ref text = str(kUrlUnreadable);
  if (!text) return nullptr;
  Ref error = call(cls.get(), {text.get()});
  if (!error || !call_global(m, "_deliver_error", {a[2], error.get(), exc.get()})) return nullptr;
  Py_RETURN_NONE;
}

// --- _set_request_span_attributes ------------------------------------------------

constexpr char kSetRequestAttributesDoc[] = "Set the request attributes on the span.";

PyObject* set_request_span_attributes(PyObject* m, const Args& a) {
  HttpState* checked = st(m);
  if (!checked) return nullptr;
  HttpState& s = *checked;
  PyObject *span = a[0], *instance = a[4];
  if (!set_attribute(span, s.key_method.get(), a[1])) return nullptr;
  if (!set_attribute(span, s.key_url_full.get(), a[2])) return nullptr;
  if (!set_attribute(span, s.key_url_scheme.get(), a[3])) return nullptr;
  Ref host = getattr(instance, "host");
  Ref address = host ? server_address(host.get()) : Ref();
  if (!address || !set_attribute(span, s.key_server_address.get(), address.get())) return nullptr;
  Ref port = getattr(instance, "port");
  if (!port || !set_attribute(span, s.key_server_port.get(), port.get())) return nullptr;
  Ref parsed = call_global(m, "urlparse", {a[2]});
  if (!parsed) return nullptr;
  Ref path = getattr(parsed.get(), "path");
  if (!path) return nullptr;
  int has_path = PyObject_IsTrue(path.get());
  if (has_path < 0) return nullptr;
  if (!has_path) path = str("/");
  if (!path) return nullptr;
  if (!set_attribute(span, s.key_url_path.get(), path.get())) return nullptr;
  Ref query = getattr(parsed.get(), "query");
  if (!query) return nullptr;
  int has_query = PyObject_IsTrue(query.get());
  if (has_query < 0) return nullptr;
  if (has_query && !set_attribute(span, s.key_url_query.get(), query.get())) return nullptr;
  Ref fragment = getattr(parsed.get(), "fragment");
  if (!fragment) return nullptr;
  int has_fragment = PyObject_IsTrue(fragment.get());
  if (has_fragment < 0) return nullptr;
  if (has_fragment && !set_attribute(span, s.key_url_fragment.get(), fragment.get())) return nullptr;
  Py_RETURN_NONE;
}

// --- _set_response_span_attributes -----------------------------------------------

constexpr char kSetResponseAttributesDoc[] = "Set the response attributes and status on the span.";

PyObject* set_response_span_attributes(PyObject* m, const Args& a) {
  HttpState* checked = st(m);
  if (!checked) return nullptr;
  HttpState& s = *checked;
  PyObject *span = a[0], *response = a[1];
  Ref status = getattr(response, "status");
  if (!status || !set_attribute(span, s.key_status_code.get(), status.get())) return nullptr;
  PyObject* header_name = Name("Content-Length").get();
  if (!header_name) return nullptr;
  Ref length = call_method(response, "getheader", {header_name});
  if (!length) return nullptr;
  int truthy = PyObject_IsTrue(length.get());
  if (truthy < 0) return nullptr;
  if (truthy) {
    Ref size = Ref::steal(PyNumber_Long(length.get()));
    if (size) {
      if (!set_attribute(span, s.key_body_size.get(), size.get())) return nullptr;
    } else if (PyErr_ExceptionMatches(PyExc_ValueError)) {
      PyErr_Clear();
    } else {
      return nullptr;
    }
  }
  status = getattr(response, "status");
  if (!status) return nullptr;
  int server_error = PyObject_RichCompareBool(status.get(), s.server_error.get(), Py_GE);
  if (server_error < 0) return nullptr;
  Ref status_cls = global(m, "Status");
  if (!status_cls) return nullptr;
  Ref span_status;
  if (server_error) {
    Ref again = getattr(response, "status");
    if (!again) return nullptr;
    Ref text = formatted(again.get());
    if (!text) return nullptr;
    Ref description = Ref::steal(PyUnicode_FromFormat("HTTP %U", text.get()));
    if (!description) return nullptr;
    span_status = call(status_cls.get(), {s.status_code_error.get(), description.get()});
  } else {
    span_status = call(status_cls.get(), {s.status_code_ok.get()});
  }
  if (!span_status || !call_method(span, "set_status", {span_status.get()})) return nullptr;
  Py_RETURN_NONE;
}

// --- failure helpers -------------------------------------------------------------

constexpr char kReportDoc[] = "Deliver a run-time failure to the context's on_error hook.";

PyObject* report_fn(PyObject* m, const Args& a) {
  Ref on_error = getattr(a[0], "on_error");
  if (!on_error) return nullptr;
  Ref cls = global(m, "InstrumentationError");
  if (!cls) return nullptr;
  Ref error = call(cls.get(), {a[2]});
  if (!error) return nullptr;
  if (!call_global(m, "_deliver_error", {on_error.get(), error.get(), a[1]})) return nullptr;
  Py_RETURN_NONE;
}

constexpr char kReportInternalDoc[] = "Deliver an unexpected instrumentation failure.";

PyObject* report_internal(PyObject* m, const Args& a) {
  if (!report(m, a[0], a[1], kInstrumentationFailed)) return nullptr;
  Py_RETURN_NONE;
}

constexpr char kEndSpanDoc[] = "End the span, delivering a failure instead of raising it.";

PyObject* end_span(PyObject* m, const Args& a) {
  if (call_method(a[1], "end")) Py_RETURN_NONE;
  Ref exc = catch_exception();
  if (!exc || !call_global(m, "_report_internal", {a[0], exc.get()})) return nullptr;
  Py_RETURN_NONE;
}

constexpr char kRecordExceptionDoc[] =
    "Record an exception and the ERROR status on the span, delivering a failure instead of raising it.\n\nEvery "
    "needle of the (needle, replacement) pairs of redactions is replaced in the recorded text and stack trace, the "
    "longest where several start at one place; with redactions None, neither is recorded and the status has no "
    "description, as for an exception whose chain reaches one whose text was withheld. A withheld exception stays "
    "withheld, with its chain.";

// The (needle, replacement) pairs of `redactions`, each checked.
Ref redaction_pairs(PyObject* redactions) {
  Ref pairs = Ref::steal(PySequence_Tuple(redactions));
  if (!pairs) return {};
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(pairs.get()); i++) {
    PyObject* pair = PyTuple_GET_ITEM(pairs.get(), i);
    if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2 || !PyUnicode_Check(PyTuple_GET_ITEM(pair, 0)) ||
        !PyUnicode_Check(PyTuple_GET_ITEM(pair, 1))) {
      PyErr_SetString(PyExc_TypeError, "redactions must be (needle, replacement) pairs of strings");
      return {};
    }
  }
  return pairs;
}

// The pairs as one replacer over UTF-8, so that a text is searched once for
// all of them; the needles are read in place, not copied. False with the
// error set.
bool make_replacer(PyObject* pairs, std::optional<multi_replace::Replacer>& out) {
  multi_replace::Replacer::Pairs bytes;
  std::vector<Ref> holders;  // UTF-8 made for texts that have none of their own
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(pairs); i++) {
    PyObject* pair = PyTuple_GET_ITEM(pairs, i);
    Py_ssize_t needle_size = 0, replacement_size = 0;
    Ref needle_holder, replacement_holder;
    const char* needle = utf8_of(PyTuple_GET_ITEM(pair, 0), &needle_size, needle_holder);
    const char* replacement =
        needle ? utf8_of(PyTuple_GET_ITEM(pair, 1), &replacement_size, replacement_holder) : nullptr;
    if (!replacement) return false;
    bytes.emplace_back(std::string_view(needle, (size_t)needle_size),
                       std::string_view(replacement, (size_t)replacement_size));
    if (needle_holder) holders.push_back(std::move(needle_holder));
    if (replacement_holder) holders.push_back(std::move(replacement_holder));
  }
  out.emplace(bytes);
  return true;
}

// `text` with every needle of the replacer replaced, in one pass.
Ref scrubbed(PyObject* text, const multi_replace::Replacer& replacer) {
  Py_ssize_t size = 0;
  Ref holder;
  const char* data = utf8_of(text, &size, holder);
  if (!data) return {};
  std::string out = replacer.apply(std::string_view(data, (size_t)size));
  return Ref::steal(PyUnicode_DecodeUTF8(out.data(), (Py_ssize_t)out.size(), "surrogatepass"));
}

// {"exception.message": message, "exception.stacktrace": stack}: what the
// recorded event shows in place of the SDK's own.
Ref text_attributes(PyObject* message, PyObject* stack) {
  Ref attributes = Ref::steal(PyDict_New());
  if (!attributes || PyDict_SetItemString(attributes.get(), "exception.message", message) < 0 ||
      PyDict_SetItemString(attributes.get(), "exception.stacktrace", stack) < 0)
    return {};
  return attributes;
}

// The exception's text and stack trace, as the SDK's `record_exception` would
// write them, with every redaction applied; null attributes when neither
// changes.
bool scrubbed_exception(PyObject* exception, PyObject* redactions, Ref& description, Ref& attributes) {
  Ref pairs = redaction_pairs(redactions);
  std::optional<multi_replace::Replacer> replacer;
  if (!pairs || !make_replacer(pairs.get(), replacer)) return false;
  Ref safe = scrubbed(description.get(), *replacer);
  if (!safe) return false;
  Ref traceback = import("traceback");
  Ref lines = traceback ? call_method(traceback.get(), "format_exception", {exception}) : Ref();
  Ref empty = lines ? str("") : Ref();
  Ref stack = empty ? Ref::steal(PyUnicode_Join(empty.get(), lines.get())) : Ref();
  Ref safe_stack = stack ? scrubbed(stack.get(), *replacer) : Ref();
  if (!safe_stack) return false;
  int same_text = PyUnicode_Compare(safe.get(), description.get());
  int same_stack = PyUnicode_Compare(safe_stack.get(), stack.get());
  if (PyErr_Occurred()) return false;
  if (same_text == 0 && same_stack == 0) return true;
  attributes = text_attributes(safe.get(), safe_stack.get());
  if (!attributes) return false;
  description = safe;
  return true;
}

// The exception event without the exception's text or stack trace, and the
// ERROR status without a description: nothing of the exception but its type.
bool record_withheld(PyObject* m, HttpState& s, PyObject* span, PyObject* exception) {
  Ref empty = str("");
  Ref attributes = empty ? text_attributes(empty.get(), empty.get()) : Ref();
  if (!attributes || !call_method(span, "record_exception", {exception}, {{"attributes", attributes.get()}}))
    return false;
  Ref status_cls = global(m, "Status");
  Ref status = status_cls ? call(status_cls.get(), {s.status_code_error.get()}) : Ref();
  return status && call_method(span, "set_status", {status.get()});
}

bool record_exception_steps(PyObject* m, PyObject* span, PyObject* exception, PyObject* redactions) {
  HttpState* checked = st(m);
  if (!checked) return false;
  HttpState& s = *checked;
  if (redactions == Py_None) return record_withheld(m, s, span, exception);
  Ref description = Ref::steal(PyObject_Str(exception));
  if (!description) return false;
  Ref attributes;
  int has_redactions = PyObject_IsTrue(redactions);
  if (has_redactions < 0) return false;
  if (has_redactions && !scrubbed_exception(exception, redactions, description, attributes)) return false;
  Ref recorded = attributes ? call_method(span, "record_exception", {exception}, {{"attributes", attributes.get()}})
                            : call_method(span, "record_exception", {exception});
  if (!recorded) return false;
  Ref status_cls = global(m, "Status");
  if (!status_cls) return false;
  Ref status = call(status_cls.get(), {s.status_code_error.get(), description.get()});
  return status && call_method(span, "set_status", {status.get()});
}

// Keeps the telemetry failure pending, about to reach on_error, from carrying
// `withheld`, the exception whose text was kept out of the span, or any other
// withheld one: every link of its chain to them is cut, and the frames of its
// tracebacks let go of their locals (the SDK's hold that exception and the
// stack trace it wrote). False when something that is not an `Exception`
// arose meanwhile (left set in the failure's place).
bool forget_withheld(PyObject* withheld) {
  Ref raised = Ref::steal(PyErr_GetRaisedException());
  RefVector<> tracebacks;
  walk_chain(raised.get(), withheld, [&](PyObject* exc, PyObject* cause, PyObject* context) {
    if (Ref tb = Ref::steal(PyException_GetTraceback(exc))) tracebacks.push_back(std::move(tb));
    if (cause && (cause == withheld || is_withheld(cause))) PyException_SetCause(exc, nullptr);
    if (context && (context == withheld || is_withheld(context))) PyException_SetContext(exc, nullptr);
    return true;
  });
  Ref traceback = tracebacks.empty() ? Ref() : import("traceback");
  for (const Ref& tb : tracebacks)
    if (!traceback || !call_method(traceback.get(), "clear_frames", {tb.get()})) break;
  if (PyErr_Occurred() && !catch_exception()) return false;
  PyErr_SetRaisedException(raised.release());
  return true;
}

PyObject* record_exception(PyObject* m, const Args& a) {
  Ref none_given = a[3] ? Ref() : Ref::steal(PyTuple_New(0));
  PyObject* redactions = a[3] ? a[3] : none_given.get();
  if (!redactions) return nullptr;
  // An exception raised from or inside one whose text was withheld (a lazy
  // body that made a refused request) may repeat that text: it is withheld
  // too. What is withheld stays so wherever its exceptions go next.
  if (redactions != Py_None && reaches_withheld(a[2])) redactions = Py_None;
  if (redactions == Py_None && mark_chain_withheld(a[2]) < 0) return nullptr;
  if (record_exception_steps(m, a[1], a[2], redactions)) Py_RETURN_NONE;
  if (redactions == Py_None && !forget_withheld(a[2])) return nullptr;
  if (contain(m, a[0], kExceptionNotRecorded)) Py_RETURN_NONE;
  return nullptr;
}

constexpr char kClearSpanDoc[] = "Remove the pending span from the connection, if it has one.";

PyObject* clear_span(PyObject* m, const Args& a) {
  PyObject* name = Name("_otel_span").get();
  int has = PyObject_HasAttrWithError(a[1], name);
  if (has == 0 || (has > 0 && PyObject_DelAttr(a[1], name) == 0)) Py_RETURN_NONE;
  Ref exc = catch_exception();
  if (!exc || !call_global(m, "_report_internal", {a[0], exc.get()})) return nullptr;
  Py_RETURN_NONE;
}

// --- the span steps, as the module binds them ----------------------------------

constexpr FunctionDef kSpanSteps[] = {
    {{"_normalize_headers", {{"headers"}, {"on_error"}}}, normalize_headers, kNormalizeHeadersDoc},
    {{"_build_full_url", {{"instance"}, {"url"}, {"on_error"}}}, build_full_url, kBuildFullUrlDoc},
    {{"_set_request_span_attributes", {{"span"}, {"method"}, {"url"}, {"scheme"}, {"instance"}}},
     set_request_span_attributes,
     kSetRequestAttributesDoc},
    {{"_set_response_span_attributes", {{"span"}, {"response"}}},
     set_response_span_attributes,
     kSetResponseAttributesDoc},
    {{"_report", {{"ctx"}, {"exc"}, {"message"}}}, report_fn, kReportDoc},
    {{"_report_internal", {{"ctx"}, {"exc"}}}, report_internal, kReportInternalDoc},
    {{"_end_span", {{"ctx"}, {"span"}}}, end_span, kEndSpanDoc},
    {{"_record_exception", {{"ctx"}, {"span"}, {"exception"}, opt("redactions", "()")}},
     record_exception,
     kRecordExceptionDoc},
    {{"_clear_span", {{"ctx"}, {"instance"}}}, clear_span, kClearSpanDoc},
};

// --- _RequestSpan ------------------------------------------------------------------

constexpr char kRequestSpanDoc[] = "A started request span and the request data read before starting it.";

int define__RequestSpan(PyObject* m) {
  return DataclassBuilder(m, "_RequestSpan")
      .field("span", "Span")
      .field("method", "str")
      .field("url", "str")
      .field("scheme", "str")
      .field("body", "Any")
      .field("headers", "dict[str, str]")
      .doc(kRequestSpanDoc)
      .define();
}

// --- _RepeatedHeaders -------------------------------------------------------------

// The copy of a header mapping whose `items()` holds one name more than once
// (an `HTTPMessage`): the dictionary keeps the first value of each name, as
// `HTTPMessage` itself answers, and `items()` yields the mapping's pairs in
// their own order, as http.client alone would send them. A name whose value
// has been replaced since the copy is sent once, with its new value, where it
// first stood; a removed name is not sent; new names follow, in dictionary
// order.

constexpr char kRepeatedItemsDoc[] = "The header pairs to send, with every value of a repeated name.";

PyObject* repeated_items(PyObject*, const Args& a) {
  PyObject* self = a[0];
  if (!PyDict_Check(self)) {
    PyErr_SetString(PyExc_TypeError, "items() needs a dictionary");
    return nullptr;
  }
  // A snapshot of the dictionary first: nothing below may change it while it
  // is walked.
  Ref current = Ref::steal(PyDict_Copy(self));
  if (!current) return nullptr;
  PyObject* found_pairs = nullptr;
  if (PyObject_GetOptionalAttr(self, Name("_pairs").get(), &found_pairs) < 0) return nullptr;
  Ref pairs = Ref::steal(found_pairs);
  if (!pairs || !PyTuple_Check(pairs.get())) return PyDict_Items(current.get());
  // The value each name was copied with: its first one.
  Ref first = Ref::steal(PyDict_New());
  Ref replaced_sent = Ref::steal(PySet_New(nullptr));
  Ref out = Ref::steal(PyList_New(0));
  if (!first || !replaced_sent || !out) return nullptr;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(pairs.get()); i++) {
    PyObject* pair = PyTuple_GET_ITEM(pairs.get(), i);
    if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
      PyErr_SetString(PyExc_TypeError, "_pairs must hold (name, value) pairs");
      return nullptr;
    }
    if (PyDict_SetDefaultRef(first.get(), PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1), nullptr) < 0)
      return nullptr;
  }
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(pairs.get()); i++) {
    PyObject* pair = PyTuple_GET_ITEM(pairs.get(), i);
    PyObject* name = PyTuple_GET_ITEM(pair, 0);
    PyObject* now = nullptr;
    int found = PyDict_GetItemRef(current.get(), name, &now);
    if (found < 0) return nullptr;
    Ref held = Ref::steal(now);
    if (!found) continue;  // removed since the copy
    PyObject* copied = nullptr;
    if (PyDict_GetItemRef(first.get(), name, &copied) < 0) return nullptr;
    Ref held_copied = Ref::steal(copied);
    if (now == copied) {
      if (PyList_Append(out.get(), pair) < 0) return nullptr;
      continue;
    }
    int sent = PySet_Contains(replaced_sent.get(), name);
    if (sent < 0) return nullptr;
    if (sent) continue;
    Ref replaced = Ref::steal(PyTuple_Pack(2, name, now));
    if (!replaced || PyList_Append(out.get(), replaced.get()) < 0 || PySet_Add(replaced_sent.get(), name) < 0)
      return nullptr;
  }
  PyObject *name, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(current.get(), &pos, &name, &value)) {
    int known = PyDict_Contains(first.get(), name);
    if (known < 0) return nullptr;
    if (known) continue;
    Ref added = Ref::steal(PyTuple_Pack(2, name, value));
    if (!added || PyList_Append(out.get(), added.get()) < 0) return nullptr;
  }
  return out.release();
}

constexpr FunctionDef kRepeatedHeadersMethods[] = {{{"items", {{"self"}}}, repeated_items, kRepeatedItemsDoc}};

constexpr char kRepeatedHeadersDoc[] = "Request headers copied from a mapping that holds a name more than once.";

int define__RepeatedHeaders(PyObject* m) {
  return ClassBuilder(m, "_RepeatedHeaders")
      .base(reinterpret_cast<PyObject*>(&PyDict_Type))
      .doc(kRepeatedHeadersDoc)
      .methods(kRepeatedHeadersMethods)
      .define();
}

// --- _start_request_span ---------------------------------------------------------

constexpr char kStartRequestSpanDoc[] =
    "Read the request, copy its headers and start its CLIENT span.\n\nReturns None when a step failed; the "
    "request then goes out untraced.";

PyObject* start_request_span(PyObject* m, const Args& a) {
  PyObject *ctx = a[0], *instance = a[1], *args = a[2], *kwargs = a[3];
  Ref get_default = str("GET"), slash = str("/"), no_headers = Ref::steal(PyDict_New());
  if (!get_default || !slash || !no_headers) return nullptr;
  Ref method = request_value(args, kwargs, kMethodIndex, "method", get_default.get());
  if (!method) return nullptr;
  Ref url = request_value(args, kwargs, kUrlIndex, "url", slash.get());
  if (!url) return nullptr;
  Ref body = request_value(args, kwargs, kBodyIndex, "body", Py_None);
  if (!body) return nullptr;
  Ref raw_headers = request_value(args, kwargs, kHeadersIndex, "headers", no_headers.get());
  if (!raw_headers) return nullptr;

  Ref on_error = getattr(ctx, "on_error");
  if (!on_error) return nullptr;
  Ref headers = call_global(m, "_normalize_headers", {raw_headers.get(), on_error.get()});
  if (!headers) return nullptr;
  if (headers.get() == Py_None) Py_RETURN_NONE;

  on_error = getattr(ctx, "on_error");
  if (!on_error) return nullptr;
  Ref built = call_global(m, "_build_full_url", {instance, url.get(), on_error.get()});
  if (!built) return nullptr;
  if (built.get() == Py_None) Py_RETURN_NONE;
  Ref built_scheme, built_full;
  if (!unpack_pair(built.get(), &built_scheme, &built_full)) return nullptr;
  PyObject* scheme = built_scheme.get();
  PyObject* full = built_full.get();

  Ref span;
  {
    Ref tracer = getattr(ctx, "tracer");
    Ref name;
    if (tracer) {
      Ref method_text = formatted(method.get());
      Ref url_text = method_text ? formatted(full) : Ref();
      if (url_text) name = Ref::steal(PyUnicode_FromFormat("%S %S", method_text.get(), url_text.get()));
    }
    HttpState* s = name ? st(m) : nullptr;
    if (s) span = call_method(tracer.get(), "start_span", {name.get()}, {{"kind", s->span_kind_client.get()}});
    if (!span) {
      if (!contain(m, ctx, kSpanNotStarted)) return nullptr;
      Py_RETURN_NONE;
    }
  }

  Ref record_cls = global(m, "_RequestSpan");
  if (!record_cls) return nullptr;
  return call(record_cls.get(), {},
              {{"span", span.get()},
               {"method", method.get()},
               {"url", full},
               {"scheme", scheme},
               {"body", body.get()},
               {"headers", headers.get()}})
      .release();
}

// --- which installation kept a pending span -------------------------------------
//
// A span stays on its connection from its request until the next getresponse
// through a wrapper. A getresponse made while uninstrumented leaves it there,
// so a later installation cannot tell whether the response it reads answers
// that span's request: it finishes only the spans it kept itself.

constexpr Py_ssize_t kMinPendingLimit = 64;

// A weak reference to `obj`, or `obj` itself when it cannot have one.
Ref weak_or_strong(PyObject* obj) {
  Ref ref = Ref::steal(PyWeakref_NewRef(obj, nullptr));
  if (ref || !PyErr_ExceptionMatches(PyExc_TypeError)) return ref;
  PyErr_Clear();
  return Ref::borrow(obj);
}

// What a weak-or-strong reference refers to now: borrowed, None when gone.
PyObject* referent(PyObject* ref, Ref& hold) {
  if (!PyWeakref_CheckRef(ref)) return ref;
  PyObject* obj = nullptr;
  if (PyWeakref_GetRef(ref, &obj) < 0) return nullptr;
  hold = Ref::steal(obj);
  return obj ? obj : Py_None;
}

// Drops the entries of connections that are gone.
bool prune_pending(HttpState& s) {
  Ref dead = Ref::steal(PyList_New(0));
  if (!dead) return false;
  PyObject *key, *entry;
  Py_ssize_t pos = 0;
  while (PyDict_Next(s.pending.get(), &pos, &key, &entry)) {
    PyObject* conn_ref = PyTuple_GET_ITEM(entry, 0);
    if (!PyWeakref_CheckRef(conn_ref)) continue;
    Ref hold;
    PyObject* conn = referent(conn_ref, hold);
    if (!conn) return false;
    if (conn == Py_None && PyList_Append(dead.get(), key) < 0) return false;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(dead.get()); i++)
    if (PyDict_DelItem(s.pending.get(), PyList_GET_ITEM(dead.get(), i)) < 0) return false;
  s.pending_limit = std::max(kMinPendingLimit, 2 * PyDict_GET_SIZE(s.pending.get()));
  return true;
}

bool note_pending(PyObject* m, PyObject* ctx, PyObject* instance, PyObject* span) {
  HttpState* s = st(m);
  if (!s) return false;
  Ref key = Ref::steal(PyLong_FromVoidPtr(instance));
  Ref conn_ref = key ? Ref::steal(PyWeakref_NewRef(instance, nullptr)) : Ref();
  if (!conn_ref) {
    if (!key || !PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    PyErr_Clear();
    conn_ref = none();
  }
  Ref ctx_ref = weak_or_strong(ctx);
  Ref entry = ctx_ref ? Ref::steal(PyTuple_Pack(4, conn_ref.get(), span, ctx_ref.get(), Py_False)) : Ref();
  if (!entry || PyDict_SetItem(s->pending.get(), key.get(), entry.get()) < 0) return false;
  return PyDict_GET_SIZE(s->pending.get()) <= s->pending_limit || prune_pending(*s);
}

// The entry of `instance` when it holds `span`: 1 with `entry` set, 0 when
// there is none, -1 on failure.
int pending_entry(HttpState& s, PyObject* instance, PyObject* span, Ref& key, Ref& entry) {
  key = Ref::steal(PyLong_FromVoidPtr(instance));
  if (!key) return -1;
  PyObject* found = nullptr;
  if (PyDict_GetItemRef(s.pending.get(), key.get(), &found) < 0) return -1;
  entry = Ref::steal(found);
  return entry && PyTuple_GET_ITEM(entry.get(), 1) == span ? 1 : 0;
}

// Notes that the request of the span pending on `instance` carries user
// information, for its response's failure.
bool note_withheld(PyObject* m, PyObject* instance, PyObject* span) {
  HttpState* s = st(m);
  Ref key, entry;
  int found = s ? pending_entry(*s, instance, span, key, entry) : -1;
  if (found <= 0) return found == 0;
  Ref marked = Ref::steal(PyTuple_Pack(4, PyTuple_GET_ITEM(entry.get(), 0), span, PyTuple_GET_ITEM(entry.get(), 2),
                                       Py_True));
  return marked && PyDict_SetItem(s->pending.get(), key.get(), marked.get()) == 0;
}

// Takes the entry of `instance` when it records `span` as kept by the
// installation of `ctx`: 1 when it does, with `withheld` set when its request
// carries user information, 0 when not, -1 on failure.
int take_own_pending(PyObject* m, PyObject* ctx, PyObject* instance, PyObject* span, bool* withheld = nullptr) {
  HttpState* s = st(m);
  Ref key, entry;
  int found = s ? pending_entry(*s, instance, span, key, entry) : -1;
  if (found <= 0) return found;
  Ref hold;
  PyObject* owner = referent(PyTuple_GET_ITEM(entry.get(), 2), hold);
  if (!owner) return -1;
  if (owner != ctx) return 0;
  if (withheld) *withheld = PyTuple_GET_ITEM(entry.get(), 3) == Py_True;
  return PyDict_DelItem(s->pending.get(), key.get()) < 0 ? -1 : 1;
}

// --- _prepare_traced_request -----------------------------------------------------

constexpr char kPrepareTracedRequestDoc[] =
    "Keep the span, set its attributes, add the propagation headers and call the request hook.\n\nReturns the "
    "headers to send.";

bool keep_span(PyObject* m, PyObject* ctx, PyObject* instance, PyObject* span) {
  // A span still pending from an earlier request on this connection would be
  // lost when replaced: end it first. A connection that cannot show it has
  // none to end; keeping the new span does not depend on that read.
  PyObject* displaced = nullptr;
  if (PyObject_GetOptionalAttr(instance, Name("_otel_span").get(), &displaced) < 0) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
    PyErr_Clear();
  }
  Ref held = Ref::steal(displaced);
  if (displaced && displaced != Py_None && displaced != span) {
    if (!call_global(m, "_end_span", {ctx, displaced})) return false;
  }
  return setattr(instance, "_otel_span", span) == 0 && note_pending(m, ctx, instance, span);
}

bool set_attributes_step(PyObject* m, PyObject* instance, PyObject* request_span, PyObject* span) {
  Ref method = getattr(request_span, "method");
  Ref url = method ? getattr(request_span, "url") : Ref();
  Ref scheme = url ? getattr(request_span, "scheme") : Ref();
  if (!scheme) return false;
  return bool(call_global(m, "_set_request_span_attributes", {span, method.get(), url.get(), scheme.get(), instance}));
}

// Injects the client span's own context (the current one plus that span,
// never made current) and merges it, replacing a caller's header of the same
// name in any letter case.
bool propagation_step(PyObject* m, PyObject* span, PyObject* headers) {
  Ref trace = global(m, "trace");
  if (!trace) return false;
  Ref context = call_method(trace.get(), "set_span_in_context", {span});
  if (!context) return false;
  Ref carrier = Ref::steal(PyDict_New());
  if (!carrier) return false;
  Ref propagate = global(m, "propagate");
  if (!propagate) return false;
  if (!call_method(propagate.get(), "inject", {carrier.get()}, {{"context", context.get()}})) return false;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(carrier.get(), &pos, &key, &value)) {
    if (PyUnicode_Check(key) && PyUnicode_IS_ASCII(key)) {
      std::string_view name(reinterpret_cast<const char*>(PyUnicode_DATA(key)), (size_t)PyUnicode_GET_LENGTH(key));
      Ref stale = Ref::steal(PyList_New(0));
      if (!stale) return false;
      if (PyDict_Check(headers)) {
        PyObject *hk, *hv;
        Py_ssize_t hpos = 0;
        while (PyDict_Next(headers, &hpos, &hk, &hv)) {
          if (hk != key && same_header_name(hk, name) && PyList_Append(stale.get(), hk) < 0) return false;
        }
      }
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(stale.get()); i++)
        if (PyObject_DelItem(headers, PyList_GET_ITEM(stale.get(), i)) < 0) return false;
    }
    if (PyObject_SetItem(headers, key, value) < 0) return false;
  }
  return true;
}

PyObject* prepare_traced_request(PyObject* m, const Args& a) {
  PyObject *ctx = a[0], *instance = a[1], *request_span = a[2];
  Ref span = getattr(request_span, "span");
  if (!span) return nullptr;
  Ref headers = getattr(request_span, "headers");
  if (!headers) return nullptr;

  if (!keep_span(m, ctx, instance, span.get()) && !contain(m, ctx, kSpanNotKept)) return nullptr;
  if (!set_attributes_step(m, instance, request_span, span.get()) && !contain(m, ctx, kAttributesNotSet))
    return nullptr;
  if (!propagation_step(m, span.get(), headers.get()) && !contain(m, ctx, kPropagationNotAdded)) return nullptr;

  Ref hook = getattr(ctx, "request_hook");
  if (!hook) return nullptr;
  if (hook.get() == Py_None) return headers.release();

  Ref info;
  {
    Ref method = getattr(request_span, "method");
    Ref url = method ? getattr(request_span, "url") : Ref();
    Ref body = url ? getattr(request_span, "body") : Ref();
    Ref cls = body ? global(m, "RequestInfo") : Ref();
    if (cls)
      info = call(cls.get(), {},
                  {{"method", method.get()},
                   {"url", url.get()},
                   {"headers", headers.get()},
                   {"body", body.get()},
                   {"connection", instance}});
    if (!info) {
      if (!contain(m, ctx, kHookArgumentNotPrepared)) return nullptr;
      return headers.release();
    }
  }
  if (!call(hook.get(), {span.get(), info.get()}) && !contain(m, ctx, kRequestHookRaised)) return nullptr;
  return headers.release();
}

// --- what a refused request's exception text may show -------------------------------
//
// http.client repeats a refused target, host or header value in its
// exception's text, and the libraries under it quote them in forms no list
// foresees (a `repr`, a Host header cut at its first "%", the URL parser's
// view of a bracket, an IDNA-encoded and lower-cased tunnel host). So what
// is recorded follows from the request: one that carries user information
// records no text of its exceptions at all, and one that does not has each
// header value quoted in the text replaced.

// Whether the request carries user information: in its target, the
// connection's host or the host of a CONNECT tunnel (`set_tunnel`), whose
// TLS error repeats it. 1, 0, or -1 when something that is not an
// `Exception` propagates; what cannot be read counts as carrying it.
int request_holds_userinfo(PyObject* instance, PyObject* args, PyObject* kwargs) {
  Ref slash = str("/");
  Ref url = slash ? request_value(args, kwargs, kUrlIndex, "url", slash.get()) : Ref();
  Ref host = url ? getattr(instance, "host") : Ref();
  PyObject* tunnel_host = nullptr;
  if (!host || PyObject_GetOptionalAttr(instance, Name("_tunnel_host").get(), &tunnel_host) < 0)
    return catch_exception() ? 1 : -1;
  Ref held_tunnel_host = Ref::steal(tunnel_host);
  int holds = holds_userinfo(url.get(), false);
  if (holds == 0) holds = holds_userinfo(host.get(), true);
  if (holds == 0 && tunnel_host && tunnel_host != Py_None) holds = holds_userinfo(tunnel_host, true);
  return holds;
}

// The (needle, replacement) pairs that take the header values out of a
// refused request's text.
using Redactions = RefVector<std::pair<Ref, Ref>>;

bool add_redaction(Redactions& out, Ref needle, Ref replacement) {
  if (!needle || !replacement) return false;
  if (PyUnicode_GET_LENGTH(needle.get()) > 0) out.emplace_back(std::move(needle), std::move(replacement));
  return true;
}

// A header value in the quoted forms an exception text shows: the `repr` of
// the text and of the bytes http.client makes of it, as `putheader` makes
// them (`value.encode("latin-1")` for anything with an `encode`, the decimal
// text of an integer, bytes-like values as they are).
bool add_header_value_redactions(Redactions& out, PyObject* value) {
  Ref encoded;
  bool by_caller_code = false;  // encoded by the value's own methods
  if (PyUnicode_Check(value)) {
    if (PyUnicode_GET_LENGTH(value) == 0) return true;
    Ref quoted = Ref::steal(PyObject_Repr(value));
    if (!quoted || !add_redaction(out, quoted, str("'[REDACTED]'"))) return false;
  }
  if (PyUnicode_CheckExact(value)) {
    encoded = Ref::steal(PyUnicode_AsLatin1String(value));
  } else if (PyBytes_Check(value) || PyByteArray_Check(value)) {
    encoded = Ref::steal(PyBytes_FromObject(value));
  } else {
    int has_encode = PyObject_HasAttrWithError(value, Name("encode").get());
    if (has_encode < 0) return false;
    by_caller_code = true;
    if (has_encode) {
      encoded = call_method(value, "encode", {Name("latin-1").get()});
    } else if (PyLong_Check(value) && !PyLong_CheckExact(value)) {
      // An int subclass is sent as its text, which it may choose.
      Ref text = Ref::steal(PyObject_Str(value));
      encoded = text ? Ref::steal(PyUnicode_AsASCIIString(text.get())) : Ref();
    } else if (PyObject_CheckBuffer(value)) {
      // Sent as its bytes, and refused as its own `repr` (an array, say).
      Ref quoted = Ref::steal(PyObject_Repr(value));
      if (quoted) return add_redaction(out, quoted, str("[REDACTED]"));
      return bool(catch_exception());
    } else {
      return true;  // exact integers and the like: never refused for their text
    }
  }
  if (!encoded) {
    // http.client refuses it with the encoder's own error: for a text, one
    // that shows one character at most.
    PyObject* expected = by_caller_code ? PyExc_Exception : PyExc_UnicodeEncodeError;
    if (!PyErr_ExceptionMatches(expected)) return false;
    PyErr_Clear();
    return true;
  }
  if (PyByteArray_Check(encoded.get())) encoded = Ref::steal(PyBytes_FromObject(encoded.get()));
  if (!encoded) return false;
  if (!PyBytes_Check(encoded.get()) || PyBytes_GET_SIZE(encoded.get()) == 0) return true;
  Ref quoted = Ref::steal(PyObject_Repr(encoded.get()));
  return quoted && add_redaction(out, quoted, str("b'[REDACTED]'"));
}

// The pairs for the header values sent (where several needles start at one
// place, the longest is replaced). Null with the error set on failure.
Ref header_redactions(PyObject* headers) {
  Redactions out;
  Ref pairs = item_pairs(headers);
  if (!pairs) return {};
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(pairs.get()); i++)
    if (!add_header_value_redactions(out, PyTuple_GET_ITEM(PyTuple_GET_ITEM(pairs.get(), i), 1))) return {};
  Ref result = Ref::steal(PyTuple_New((Py_ssize_t)out.size()));
  if (!result) return {};
  for (size_t i = 0; i < out.size(); i++) {
    PyObject* pair = PyTuple_Pack(2, out[i].first.get(), out[i].second.get());
    if (!pair) return {};
    PyTuple_SET_ITEM(result.get(), (Py_ssize_t)i, pair);
  }
  return result;
}

// --- _create_request_wrapper ------------------------------------------------------

// `wrapped(*args, **kwargs)`.
Ref call_wrapped(PyObject* wrapped, PyObject* args, PyObject* kwargs) {
  Ref tuple = PyTuple_Check(args) ? Ref::borrow(args) : Ref::steal(PySequence_Tuple(args));
  if (!tuple) return {};
  Ref dict;
  if (kwargs != Py_None && !(PyDict_Check(kwargs) && PyDict_GET_SIZE(kwargs) == 0)) {
    dict = Ref::steal(PyDict_New());
    if (!dict || PyDict_Merge(dict.get(), kwargs, 1) < 0) return {};
  }
  return Ref::steal(PyObject_Call(wrapped, tuple.get(), dict.get()));
}

// Both wrappers show the one docstring.
constexpr char kTracedCallDoc[] = "Traces one http.client connection call for an installed instrumentor.";

// While it lives, the chain of a request's exception ends before `outer`, the
// exception its caller was handling when the request began: what is
// recorded of a failure is its own chain, never what it happened inside (an
// earlier request's refusal, with that request's user information in its
// text). Put back as it was when it goes.
// The cut and its restoration run no Python code and cannot fail: links and
// the `__suppress_context__` flag are the exception object's own fields,
// whatever attribute hooks its class defines. A chain too long to cut
// completely is not `complete()`, and its text is withheld.
class OwnChain {
 public:
  OwnChain(PyObject* exc, PyObject* outer) {
    if (!outer) return;
    outer_ = Ref::borrow(outer);
    complete_ = walk_chain(exc, outer, [&](PyObject* node, PyObject* cause, PyObject* context) {
      if (cause != outer && context != outer) return true;
      auto* fields = reinterpret_cast<PyBaseExceptionObject*>(node);
      cut_.push_back({Ref::borrow(node), cause == outer, context == outer, fields->suppress_context});
      if (cause == outer) PyException_SetCause(node, nullptr);
      if (context == outer) PyException_SetContext(node, nullptr);
      // Cutting a cause sets the flag: keep it as it was.
      fields->suppress_context = cut_.back().suppress;
      return true;
    });
  }
  ~OwnChain() noexcept(false) {
    if (!interpreter_attached()) return;
    for (auto it = cut_.rbegin(); it != cut_.rend(); ++it) {
      if (it->cause) PyException_SetCause(it->exc.get(), outer_.newref());
      if (it->context) PyException_SetContext(it->exc.get(), outer_.newref());
      reinterpret_cast<PyBaseExceptionObject*>(it->exc.get())->suppress_context = it->suppress;
    }
  }
  OwnChain(const OwnChain&) = delete;
  OwnChain& operator=(const OwnChain&) = delete;

  bool complete() const { return complete_; }

 private:
  struct Link {
    Ref exc;
    bool cause;
    bool context;
    char suppress;
  };
  RefVector<Link> cut_;
  Ref outer_;
  bool complete_ = true;
};

// The telemetry steps run as if the caller handled no exception: nothing
// they raise chains to the one it is handling, whose text a report to
// on_error would carry. The connection's own call runs as the caller left it.
class Quiet : public ExceptBlock {
 public:
  Quiet() : ExceptBlock(Py_None) {}
};

// 1 when the current context keeps instrumentation out of this HTTP call (an
// SDK processor's export, the library's own telemetry traffic, or the
// application's `suppress_instrumentation`): the call then runs exactly as
// uninstrumented, so that tracing telemetry never feeds itself. 0 when not; a
// check that fails is reported and the call goes out untraced; -1 when what
// failed is not an `Exception`.
int suppressed(PyObject* m, PyObject* ctx) {
  HttpState* s = st(m);
  int on = s ? s->suppression.active(Suppression::kHttp) : -1;
  if (on >= 0) [[likely]]
    return on;
  Quiet quiet;
  return contain(m, ctx, kInstrumentationFailed) ? 1 : -1;
}

// traced_request(wrapped, instance, args, kwargs), closing over the
// installation's context.
PyObject* traced_request(PyObject* m, const Args& a) {
  Ref held_ctx = Ref::borrow(a.captured(0));
  PyObject *ctx = held_ctx.get(), *wrapped = a[0], *instance = a[1], *args = a[2], *kwargs = a[3];
  if (int off = suppressed(m, ctx)) return off < 0 ? nullptr : call_wrapped(wrapped, args, kwargs).release();
  Ref outer = Ref::steal(PyErr_GetHandledException());
  Ref request_span, headers, span;
  int withheld = 0;
  {
    Quiet quiet;
    request_span = call_global(m, "_start_request_span", {ctx, instance, args, kwargs});
    if (!request_span) {
      Ref exc = catch_exception();
      if (!exc) return nullptr;
      if (!call_global(m, "_report_internal", {ctx, exc.get()})) return nullptr;
      request_span = none();
    }
    if (request_span.get() != Py_None) {
      headers = call_global(m, "_prepare_traced_request", {ctx, instance, request_span.get()});
      if (!headers) return nullptr;
      // Whether the exceptions of this request may show their text, decided
      // from the request before it is sent; its response's too.
      withheld = request_holds_userinfo(instance, args, kwargs);
      if (withheld < 0) return nullptr;
      span = getattr(request_span.get(), "span");
      if (!span) return nullptr;
      if (withheld && !note_withheld(m, instance, span.get()) && !contain(m, ctx, kInstrumentationFailed))
        return nullptr;
    }
  }
  if (request_span.get() == Py_None) return call_wrapped(wrapped, args, kwargs).release();

  // The traced headers take the caller's place; the caller's tuple and
  // dictionary stay as they were.
  Ref new_args, new_kwargs;
  Ref tuple = PyTuple_Check(args) ? Ref::borrow(args) : Ref::steal(PySequence_Tuple(args));
  if (!tuple) return nullptr;
  Py_ssize_t n = PyTuple_GET_SIZE(tuple.get());
  if (n > kHeadersIndex) {
    new_args = Ref::steal(PyTuple_New(n));
    if (!new_args) return nullptr;
    for (Py_ssize_t i = 0; i < n; i++)
      PyTuple_SET_ITEM(new_args.get(), i,
                       Py_NewRef(i == kHeadersIndex ? headers.get() : PyTuple_GET_ITEM(tuple.get(), i)));
    new_kwargs = Ref::steal(PyDict_New());
    if (!new_kwargs || (kwargs != Py_None && PyDict_Merge(new_kwargs.get(), kwargs, 1) < 0)) return nullptr;
  } else {
    new_args = tuple;
    new_kwargs = Ref::steal(PyDict_New());
    if (!new_kwargs || (kwargs != Py_None && PyDict_Merge(new_kwargs.get(), kwargs, 1) < 0)) return nullptr;
    if (PyDict_SetItem(new_kwargs.get(), Name("headers").get(), headers.get()) < 0) return nullptr;
  }

  Ref result = Ref::steal(PyObject_Call(wrapped, new_args.get(), new_kwargs.get()));
  if (result) return result.release();
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
  Ref exc = Ref::steal(PyErr_GetRaisedException());
  {
    // The refused request's exception is not the one being handled here
    // either: a failure of these steps would chain to it, and its text would
    // reach on_error and the error log.
    Quiet quiet;
    OwnChain own_chain(exc.get(), outer.get());
    // Without the redactions the text could carry a secret: nothing of it is
    // recorded then.
    Ref redactions = withheld || !own_chain.complete() ? none() : header_redactions(headers.get());
    if (redactions) {
      if (!call_global(m, "_record_exception", {ctx, span.get(), exc.get(), redactions.get()})) return nullptr;
    } else if (!contain(m, ctx, kExceptionNotRecorded)) {
      return nullptr;
    }
    if (!call_global(m, "_end_span", {ctx, span.get()})) return nullptr;
    if (!call_global(m, "_clear_span", {ctx, instance})) return nullptr;
    if (take_own_pending(m, ctx, instance, span.get()) < 0 && !contain(m, ctx, kInstrumentationFailed))
      return nullptr;
  }
  PyErr_SetRaisedException(exc.release());
  return nullptr;
}

constexpr FunctionDef kTracedRequest{{"traced_request", {{"wrapped"}, {"instance"}, {"args"}, {"kwargs"}}},
                                     traced_request,
                                     kTracedCallDoc,
                                     "_create_request_wrapper.<locals>.traced_request"};

constexpr char kCreateRequestWrapperDoc[] = "Return the wrapper of HTTPConnection.request for one installation.";

PyObject* create_request_wrapper(PyObject* m, const Args& a) {
  return make_closure(m, kTracedRequest, {a[0]}).release();
}

// --- _finish_response_span -------------------------------------------------------

constexpr char kFinishResponseSpanDoc[] = "Set the response attributes, call the response hook and end the span.";

Ref response_info(PyObject* m, PyObject* instance, PyObject* response) {
  Ref status = getattr(response, "status");
  if (!status) return {};
  Ref pairs = call_method(response, "getheaders");
  if (!pairs) return {};
  Ref headers = Ref::steal(PyDict_New());
  if (!headers || PyDict_MergeFromSeq2(headers.get(), pairs.get(), 1) < 0) return {};
  Ref cls = global(m, "ResponseInfo");
  if (!cls) return {};
  return call(cls.get(), {},
              {{"status_code", status.get()},
               {"headers", headers.get()},
               {"response", response},
               {"connection", instance}});
}

PyObject* finish_response_span(PyObject* m, const Args& a) {
  PyObject *ctx = a[0], *instance = a[1], *span = a[2], *response = a[3];
  if (!call_global(m, "_set_response_span_attributes", {span, response}) &&
      !contain(m, ctx, kResponseAttributesNotSet))
    return nullptr;
  Ref hook = getattr(ctx, "response_hook");
  if (!hook) return nullptr;
  if (hook.get() != Py_None) {
    Ref info = response_info(m, instance, response);
    if (!info) {
      if (!contain(m, ctx, kResponseHookArgumentNotPrepared)) return nullptr;
    } else if (!call(hook.get(), {span, info.get()}) && !contain(m, ctx, kResponseHookRaised)) {
      return nullptr;
    }
  }
  if (!call_global(m, "_end_span", {ctx, span})) return nullptr;
  Py_RETURN_NONE;
}

// --- _create_getresponse_wrapper ---------------------------------------------------

// traced_getresponse(wrapped, instance, args, kwargs), closing over the
// installation's context.
PyObject* traced_getresponse(PyObject* m, const Args& a) {
  Ref held_ctx = Ref::borrow(a.captured(0));
  PyObject *ctx = held_ctx.get(), *wrapped = a[0], *instance = a[1], *args = a[2], *kwargs = a[3];
  // Suppressed, a span pending from an earlier request stays where it is, as
  // it would uninstrumented.
  if (int off = suppressed(m, ctx)) return off < 0 ? nullptr : call_wrapped(wrapped, args, kwargs).release();
  Ref outer = Ref::steal(PyErr_GetHandledException());
  Ref span;
  bool withheld = false;
  {
    Quiet quiet;
    PyObject* pending = nullptr;
    if (PyObject_GetOptionalAttr(instance, Name("_otel_span").get(), &pending) < 0) {
      if (!contain(m, ctx, kSpanNotFound)) return nullptr;
    } else {
      span = pending ? Ref::steal(pending) : none();
      // A span this installation did not keep stays where it is, without
      // this response: its own may have been read while uninstrumented.
      int own = span.get() == Py_None ? 1 : take_own_pending(m, ctx, instance, span.get(), &withheld);
      if (own < 0) {
        if (!contain(m, ctx, kInstrumentationFailed)) return nullptr;
        own = 0;
      }
      if (!own) span = none();
      else if (!call_global(m, "_clear_span", {ctx, instance})) return nullptr;
    }
  }
  bool has_span = span && span.get() != Py_None;

  Ref response = call_wrapped(wrapped, args, kwargs);
  if (!response) {
    if (!has_span || !PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    {
      // As for its request's failure: its own chain, no report chains to it,
      // and no text of it when the request carries user information.
      Quiet quiet;
      OwnChain own_chain(exc.get(), outer.get());
      Ref record = withheld || !own_chain.complete() ? call_global(m, "_record_exception", {ctx, span.get(), exc.get(), Py_None})
                            : call_global(m, "_record_exception", {ctx, span.get(), exc.get()});
      if (!record || !call_global(m, "_end_span", {ctx, span.get()})) return nullptr;
    }
    PyErr_SetRaisedException(exc.release());
    return nullptr;
  }
  if (has_span) {
    Quiet quiet;
    if (!call_global(m, "_finish_response_span", {ctx, instance, span.get(), response.get()})) return nullptr;
  }
  return response.release();
}

constexpr FunctionDef kTracedGetresponse{{"traced_getresponse", {{"wrapped"}, {"instance"}, {"args"}, {"kwargs"}}},
                                         traced_getresponse,
                                         kTracedCallDoc,
                                         "_create_getresponse_wrapper.<locals>.traced_getresponse"};

constexpr char kCreateGetresponseWrapperDoc[] =
    "Return the wrapper of HTTPConnection.getresponse for one installation.";

PyObject* create_getresponse_wrapper(PyObject* m, const Args& a) {
  return make_closure(m, kTracedGetresponse, {a[0]}).release();
}

// --- the request path, as the module binds it ----------------------------------

constexpr FunctionDef kRequestPath[] = {
    {{"_start_request_span", {{"ctx"}, {"instance"}, {"args"}, {"kwargs"}}}, start_request_span, kStartRequestSpanDoc},
    {{"_prepare_traced_request", {{"ctx"}, {"instance"}, {"request_span"}}},
     prepare_traced_request,
     kPrepareTracedRequestDoc},
    {{"_create_request_wrapper", {{"ctx"}}}, create_request_wrapper, kCreateRequestWrapperDoc},
    {{"_finish_response_span", {{"ctx"}, {"instance"}, {"span"}, {"response"}}},
     finish_response_span,
     kFinishResponseSpanDoc},
    {{"_create_getresponse_wrapper", {{"ctx"}}}, create_getresponse_wrapper, kCreateGetresponseWrapperDoc},
};

// --- HTTPClientInstrumentor ------------------------------------------------------

constexpr char kDependenciesDoc[] =
    "Return the packages the instrumentation needs: none, http.client is in the standard library.";

PyObject* instrumentation_dependencies(PyObject*, const Args&) { return PyList_New(0); }

constexpr char kInstrumentDoc[] =
    "Instrument http.client.\n\nArgs:\n    tracer_provider: The tracer provider to take the tracer from; None takes "
    "the global one.\n    request_hook: Called with the span and a RequestInfo before each request is sent.\n    "
    "response_hook: Called with the span and a ResponseInfo after each response's headers are read.\n    on_error: "
    "Receives each run-time failure of the instrumentation; None delivers nothing.\n    **kwargs: Passed to "
    "BaseInstrumentor.instrument.";

PyObject* instrument(PyObject* m, const Args& a) {
  HttpState* s = st(m);
  Ref kwargs = s ? Ref::steal(PyDict_New()) : Ref();
  if (!kwargs) return nullptr;
  if (PyDict_SetItemString(kwargs.get(), "tracer_provider", a.get(1, Py_None)) < 0 ||
      PyDict_SetItemString(kwargs.get(), "request_hook", a.get(2, Py_None)) < 0 ||
      PyDict_SetItemString(kwargs.get(), "response_hook", a.get(3, Py_None)) < 0 ||
      PyDict_SetItemString(kwargs.get(), "on_error", a.get(4, s->default_on_error.get())) < 0 ||
      PyDict_Update(kwargs.get(), a.kwargs()) < 0)
    return nullptr;
  // super().instrument(**kwargs)
  Ref super = zero_arg_super(a);
  if (!super) return nullptr;
  Ref base_instrument = getattr(super.get(), "instrument");
  if (!base_instrument) return nullptr;
  Ref empty = Ref::steal(PyTuple_New(0));
  if (!empty || !Ref::steal(PyObject_Call(base_instrument.get(), empty.get(), kwargs.get()))) return nullptr;
  Py_RETURN_NONE;
}

Ref kwarg(PyObject* kwargs, const char* name, PyObject* dflt) {
  PyObject* v = nullptr;
  int found = PyDict_GetItemStringRef(kwargs, name, &v);
  if (found < 0) return {};
  return found ? Ref::steal(v) : Ref::borrow(dflt);
}

constexpr char kPrivateInstrumentDoc[] = "Wrap the connection methods.";

PyObject* _instrument(PyObject* m, const Args& a) {
  PyObject *self = a[0], *kwargs = a.kwargs();
  Ref tracer_provider = kwarg(kwargs, "tracer_provider", Py_None);
  if (!tracer_provider) return nullptr;
  Ref trace = global(m, "trace");
  if (!trace) return nullptr;
  Ref modname = Ref::steal(PyModule_GetNameObject(m));
  if (!modname) return nullptr;
  Ref tracer = call_method(trace.get(), "get_tracer", {modname.get()}, {{"tracer_provider", tracer_provider.get()}});
  if (!tracer) return nullptr;
  Ref request_hook = kwarg(kwargs, "request_hook", Py_None);
  Ref response_hook = request_hook ? kwarg(kwargs, "response_hook", Py_None) : Ref();
  if (!response_hook) return nullptr;
  Ref on_error;
  {
    PyObject* v = nullptr;
    int found = PyDict_GetItemStringRef(kwargs, "on_error", &v);
    if (found < 0) return nullptr;
    on_error = found ? Ref::steal(v) : global(m, "default_on_error");
    if (!on_error) return nullptr;
  }
  Ref ctx_cls = global(m, "InstrumentationContext");
  if (!ctx_cls) return nullptr;
  Ref ctx = call(ctx_cls.get(), {},
                 {{"tracer", tracer.get()},
                  {"request_hook", request_hook.get()},
                  {"response_hook", response_hook.get()},
                  {"on_error", on_error.get()}});
  if (!ctx) return nullptr;
  Ref request_wrapper = call_global(m, "_create_request_wrapper", {ctx.get()});
  if (!request_wrapper) return nullptr;
  Ref response_wrapper = call_global(m, "_create_getresponse_wrapper", {ctx.get()});
  if (!response_wrapper) return nullptr;

  Ref http = global(m, "http");
  Ref client = http ? getattr(http.get(), "client") : Ref();
  if (!client) return nullptr;
  const char* class_names[] = {"HTTPConnection", "HTTPSConnection"};
  const char* method_names[] = {"request", "getresponse"};
  Ref originals = Ref::steal(PyDict_New());
  if (!originals) return nullptr;
  for (const char* cname : class_names) {
    Ref cls = getattr(client.get(), cname);
    if (!cls) return nullptr;
    Ref ns = getattr(cls.get(), "__dict__");
    if (!ns) return nullptr;
    for (const char* mname : method_names) {
      Ref original = call_method(ns.get(), "get", {Name(mname).get()});
      if (!original) return nullptr;
      Ref key = Ref::steal(PyTuple_Pack(2, cls.get(), Name(mname).get()));
      if (!key || PyDict_SetItem(originals.get(), key.get(), original.get()) < 0) return nullptr;
    }
  }
  if (setattr(self, "_original_methods", originals.get()) < 0) return nullptr;

  Ref wrapt = global(m, "wrapt");
  if (!wrapt) return nullptr;
  PyObject *key, *original;
  Ref items = Ref::steal(PyDict_Items(originals.get()));
  if (!items) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); i++) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    key = PyTuple_GET_ITEM(item, 0);
    original = PyTuple_GET_ITEM(item, 1);
    if (original == Py_None) continue;
    PyObject* cls = PyTuple_GET_ITEM(key, 0);
    PyObject* mname = PyTuple_GET_ITEM(key, 1);
    Ref cls_name = getattr(cls, "__name__");
    if (!cls_name) return nullptr;
    Ref dotted = Ref::steal(PyUnicode_FromFormat("%S.%U", cls_name.get(), mname));
    if (!dotted) return nullptr;
    bool is_request = PyUnicode_CompareWithASCIIString(mname, "request") == 0;
    if (!call_method(wrapt.get(), "wrap_function_wrapper",
                     {str("http.client").get(), dotted.get(),
                      is_request ? request_wrapper.get() : response_wrapper.get()}))
      return nullptr;
  }
  Py_RETURN_NONE;
}

constexpr char kPrivateUninstrumentDoc[] = "Restore the connection methods.";

PyObject* _uninstrument(PyObject*, const Args& a) {
  PyObject* self = a[0];
  PyObject* saved = nullptr;
  if (PyObject_GetOptionalAttr(self, Name("_original_methods").get(), &saved) < 0) return nullptr;
  Ref originals = saved ? Ref::steal(saved) : Ref::steal(PyDict_New());
  if (!originals) return nullptr;
  Ref items = call_method(originals.get(), "items");
  Ref it = items ? Ref::steal(PyObject_GetIter(items.get())) : Ref();
  if (!it) return nullptr;
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    // `for (cls, mname), original in self._original_methods.items()`
    Ref key, held_original, held_cls, held_mname;
    if (!unpack_pair(item.get(), &key, &held_original) || !unpack_pair(key.get(), &held_cls, &held_mname))
      return nullptr;
    PyObject *cls = held_cls.get(), *mname = held_mname.get(), *original = held_original.get();
    if (original == Py_None) {
      Ref ns = getattr(cls, "__dict__");
      if (!ns) return nullptr;
      int own = PySequence_Contains(ns.get(), mname);
      if (own < 0) return nullptr;
      if (own && PyObject_DelAttr(cls, mname) < 0) return nullptr;
    } else if (PyObject_SetAttr(cls, mname, original) < 0) {
      return nullptr;
    }
  }
  if (PyErr_Occurred()) return nullptr;
  Ref empty = Ref::steal(PyDict_New());
  if (!empty || setattr(self, "_original_methods", empty.get()) < 0) return nullptr;
  Py_RETURN_NONE;
}

// The instrumentor's own methods; inspect reads `on_error=default_on_error`
// from instrument's own signature, which a text signature cannot spell.
constexpr FunctionDef kInstrument{{"instrument",
                                   {{"self"},
                                    kw("tracer_provider", "None"),
                                    kw("request_hook", "None"),
                                    kw("response_hook", "None"),
                                    kw("on_error", "None"),
                                    var_kw("kwargs")}},
                                  instrument,
                                  kInstrumentDoc,
                                  "HTTPClientInstrumentor.instrument"};
constexpr FunctionDef kDependencies{{"instrumentation_dependencies", {{"self"}}}, instrumentation_dependencies,
                                    kDependenciesDoc};
constexpr FunctionDef kPrivateMethods[] = {
    {{"_instrument", {{"self"}, var_kw("kwargs")}}, _instrument, kPrivateInstrumentDoc},
    {{"_uninstrument", {{"self"}, var_kw("kwargs")}}, _uninstrument, kPrivateUninstrumentDoc},
};

constexpr char kHTTPClientInstrumentorDoc[] =
    "An instrumentor for the standard library's http.client.\n\nWraps the request() and getresponse() methods of "
    "http.client.HTTPConnection to create spans for HTTP requests.";

int define_HTTPClientInstrumentor(PyObject* m) {
  HttpState* s = st(m);
  Ref instrument_method = s ? make_method(m, kInstrument) : Ref();
  if (!instrument_method ||
      set_signature_defaults(instrument_method.get(), {{"on_error", s->default_on_error.get()}}) < 0)
    return -1;
  return ClassBuilder(m, "HTTPClientInstrumentor")
      .base(global(m, "BaseInstrumentor"))
      .doc(kHTTPClientInstrumentorDoc)
      .method(kDependencies)
      .attr("instrument", instrument_method)
      .methods(kPrivateMethods)
      .define();
}

// --- module body -------------------------------------------------------------------

constexpr const char* kImports[] = {
    "import http.client",
    "from dataclasses import dataclass",
    "from http import HTTPStatus",
    "from typing import Any, Callable, Optional",
    "from urllib.parse import urlparse",
    "import wrapt",
    "from opentelemetry import propagate, trace",
    "from opentelemetry.instrumentation.instrumentor import BaseInstrumentor",
    "from opentelemetry.semconv.attributes import http_attributes, server_attributes, url_attributes",
    "from opentelemetry.trace import Span, SpanKind, Status, StatusCode, Tracer, TracerProvider",
    "from oxlo_observability.errors import InstrumentationError, OnErrorHook, _deliver_error, default_on_error",
};

// Argument positions of HTTPConnection.request.
constexpr Constant kRequestIndexes[] = {
    {"METHOD_INDEX", "0"},
    {"URL_INDEX", "1"},
    {"BODY_INDEX", "2"},
    {"HEADERS_INDEX", "3"},
};

constexpr Constant kHookTypes[] = {
    {"RequestHookT", "Callable[[Span, RequestInfo], None]"},
    {"ResponseHookT", "Callable[[Span, ResponseInfo], None]"},
};

// What the state holds, read from the module's imports once.
constexpr struct {
  Ref HttpState::*member;
  const char* expression;
} kStateValues[] = {
    {&HttpState::default_on_error, "default_on_error"},
    {&HttpState::span_kind_client, "SpanKind.CLIENT"},
    {&HttpState::status_code_error, "StatusCode.ERROR"},
    {&HttpState::status_code_ok, "StatusCode.OK"},
    {&HttpState::server_error, "HTTPStatus.INTERNAL_SERVER_ERROR.value"},
    {&HttpState::key_method, "http_attributes.HTTP_REQUEST_METHOD"},
    {&HttpState::key_url_full, "url_attributes.URL_FULL"},
    {&HttpState::key_url_scheme, "url_attributes.URL_SCHEME"},
    {&HttpState::key_server_address, "server_attributes.SERVER_ADDRESS"},
    {&HttpState::key_server_port, "server_attributes.SERVER_PORT"},
    {&HttpState::key_url_path, "url_attributes.URL_PATH"},
    {&HttpState::key_url_query, "url_attributes.URL_QUERY"},
    {&HttpState::key_url_fragment, "url_attributes.URL_FRAGMENT"},
    {&HttpState::key_status_code, "http_attributes.HTTP_RESPONSE_STATUS_CODE"},
    {&HttpState::key_body_size, "'http.response.body.size'"},
    {&HttpState::pending, "{}"},
};

int prepare_state(PyObject* m) {
  HttpState* s = st(m);
  if (!s) return -1;
  for (const auto& value : kStateValues)
    if (!(s->*value.member = evaluate(m, value.expression))) return -1;
  s->pending_limit = kMinPendingLimit;
  return s->suppression.load();
}

int exec_http(PyObject* m) {
  if (bind_imports(m, kImports) < 0 || prepare_state(m) < 0) return -1;
  if (bind_constants(m, kRequestIndexes) < 0) return -1;
  if (define_RequestInfo(m) < 0 || define_ResponseInfo(m) < 0) return -1;
  if (bind_constants(m, kHookTypes) < 0 || define_InstrumentationContext(m) < 0) return -1;
  if (bind_functions(m, kSpanSteps) < 0) return -1;
  if (define__RequestSpan(m) < 0 || define__RepeatedHeaders(m) < 0) return -1;
  if (bind_functions(m, kRequestPath) < 0) return -1;
  return define_HTTPClientInstrumentor(m);
}

}  // namespace

OXLO_MODULE_WITH_STATE(http, "HTTP client instrumentation for OpenTelemetry tracing.", exec_http, HttpState)
