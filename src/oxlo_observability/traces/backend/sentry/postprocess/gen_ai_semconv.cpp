// oxlo_observability.traces.backend.sentry.postprocess.gen_ai_semconv:
// reshapes the OpenTelemetry generative-AI attributes of a transaction
// event's child spans into the names Sentry's interface renders.
#include "py.hpp"

#include <iterator>

using namespace oxlo::py;

namespace {

// Delivered when any step of convert_messages fails for a span; gen_ai.input.messages is popped
// only as that function's last step, so after such a failure the attribute keeps its original
// text.
constexpr const char* kInputMessagesFailed =
    "The gen-AI conversion stage could not convert gen_ai.input.messages, so it was left unconverted. Emit "
    "gen_ai.input.messages as a JSON list of messages; if it is, report it to the Oxlo Observability team.";
// Delivered by render_part each time _extract_part_content raises for one part; that part's
// content becomes a placeholder string and the message's other parts are still rendered.
constexpr const char* kPartFailed =
    "The gen-AI conversion stage could not render a gen_ai.input.messages part, so it was replaced with a "
    "placeholder. Report it to the Oxlo Observability team.";

// `obj.get(key)` / `obj.get(key, dflt)`.
Ref get(PyObject* obj, const char* key, PyObject* dflt = nullptr) {
  // With dflt the lookup is `obj.get(key, dflt)`, so a missing key yields dflt; without it, a
  // missing key in a dict yields None.
  if (dflt) return call_method(obj, "get", {str(key).get(), dflt});
  return call_method(obj, "get", {str(key).get()});
}

// `format(x, "")`.
Ref text_of(PyObject* x) {
  Ref empty = str("");
  // An empty Ref comes back when building the empty format spec or the formatting itself fails,
  // with that exception left set.
  return empty ? Ref::steal(PyObject_Format(x, empty.get())) : Ref();
}

// Concatenation of text pieces, each already a str.
Ref join(std::initializer_list<PyObject*> pieces) {
  Ref out = str("");
  for (PyObject* p : pieces) {
    // Stops at the first null piece, so callers may pass the results of fallible calls straight
    // in; the exception that call set stays pending. For example, "gen_ai." joined with "chat"
    // gives "gen_ai.chat".
    if (!out || !p) return {};
    out = Ref::steal(PyUnicode_Concat(out.get(), p));
  }
  return out;
}

// The name is looked up in the module's globals on every call, so whatever the module attribute is
// bound to at that moment is what runs.
Ref call_global(PyObject* m, const char* name, std::initializer_list<PyObject*> args,
                std::initializer_list<Kw> kwargs = {}) {
  Ref f = global(m, name);
  return f ? call(f.get(), args, kwargs) : Ref();
}

// `_deliver_error(on_error, BeforeSendTransactionError(message), exc)` inside
// the `except` block of `exc`.
int deliver(PyObject* m, PyObject* on_error, const char* message, PyObject* exc) {
  // While the error is built and handed to _deliver_error, exc is the exception being handled. The
  // result is 0 when delivery returned, else -1 with the new exception set.
  ExceptBlock handling(exc);
  Ref error = call_global(m, "BeforeSendTransactionError", {str(message).get()});
  if (!error) return -1;
  return call_global(m, "_deliver_error", {on_error, error.get(), exc}) ? 0 : -1;
}

// `json.dumps(value, indent=2, default=str)`.
Ref dump_indented(PyObject* m, PyObject* value) {
  Ref json = global(m, "json");
  Ref dumps = json ? getattr(json.get(), "dumps") : Ref();
  Ref two = Ref::steal(PyLong_FromLong(2));
  if (!dumps || !two) return {};
  // Passing str as `default` turns values json cannot encode into their str form instead of
  // raising.
  return call(dumps.get(), {value}, {{"indent", two.get()}, {"default", (PyObject*)&PyUnicode_Type}});
}

// --- convert_otel_gen_ai_semconv_to_sentry_semconv ------------------------------------


constexpr char kConvertDoc[] =
    "Reshape OpenTelemetry generative-AI span attributes into Sentry's names, in place.\n\n"
    "Args:\n    event: The transaction event, or None.\n    hint: The Sentry SDK's hint; not read.\n"
    "    on_error: Receives a BeforeSendTransactionError for each contained failure.\n\n"
    "Returns:\n    The same event, rewritten in place, or None for a None event.";

// Returns None for a None event, and the event unchanged when it has no "spans" key. For each span
// whose "data" is a dict and whose gen_ai.operation.name is in CONVERTED_GEN_AI_OPERATION_NAME, it
// sets the span's "op", converts the input messages and renames the attributes. For example, a
// name of "chat" sets "op" to "gen_ai.chat". The hint argument is never read.
PyObject* convert(PyObject* m, const Args& a) {
  PyObject* event = a[0];
  PyObject* on_error = a.get(2, Py_None);
  if (event == Py_None) Py_RETURN_NONE;
  Ref spans_key = str("spans");
  if (!spans_key) return nullptr;
  int has = PySequence_Contains(event, spans_key.get());
  if (has < 0) return nullptr;
  if (!has) return Py_NewRef(event);
  Ref spans = Ref::steal(PyObject_GetItem(event, spans_key.get()));
  Ref iter = spans ? Ref::steal(PyObject_GetIter(spans.get())) : Ref();
  if (!iter) return nullptr;
  Ref op_key = str("gen_ai.operation.name");
  if (!op_key) return nullptr;
  // A null from PyIter_Next means either exhaustion or an error; the check after the loop tells
  // the two apart.
  while (Ref span = Ref::steal(PyIter_Next(iter.get()))) {
    Ref data = get(span.get(), "data");
    if (!data) return nullptr;
    if (!PyDict_Check(data.get())) continue;
    int has_op = PySequence_Contains(data.get(), op_key.get());
    if (has_op < 0) return nullptr;
    if (!has_op) continue;
    Ref op = Ref::steal(PyObject_GetItem(data.get(), op_key.get()));
    // The operation-name set is read from the module on every span that carries an operation name.
    Ref names = op ? global(m, "CONVERTED_GEN_AI_OPERATION_NAME") : Ref();
    if (!names) return nullptr;
    int member = PySequence_Contains(names.get(), op.get());
    if (member < 0) return nullptr;
    if (!member) continue;
    Ref op_text = text_of(op.get());
    Ref new_op = op_text ? join({str("gen_ai.").get(), op_text.get()}) : Ref();
    // The new operation name is written on the span itself, not into its "data" dict.
    if (!new_op || PyObject_SetItem(span.get(), str("op").get(), new_op.get()) < 0) return nullptr;
    // Here the attributes argument is the span's own "data" dict, so the helpers add and pop keys
    // in that same dict.
    if (!call_global(m, "_convert_input_messages", {span.get(), data.get(), on_error})) return nullptr;
    if (!call_global(m, "_rename_gen_ai_attributes", {span.get(), data.get()})) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  return Py_NewRef(event);
}

// --- _convert_input_messages --------------------------------------------------------------


// Steps 1 to 5 of the guarded region; -1 with the exception set on failure.
int convert_messages(PyObject* m, PyObject* span, PyObject* attributes, PyObject* value, PyObject* key,
                     PyObject* on_error) {
  // Every failure returns -1 with the exception left set; convert_input_messages catches it and
  // delivers kInputMessagesFailed.
  Ref json = global(m, "json");
  // json's decoder recurses on the C stack, which a thread may have little of.
  if (!json_fits_stack(value)) return -1;
  // The parsed value may be any JSON value. Iterating a dict gives its keys and a string gives its
  // characters, which _flatten_message turns into no entries, while a number makes
  // PyObject_GetIter raise.
  Ref parsed = json ? call_method(json.get(), "loads", {value}) : Ref();
  Ref iter = parsed ? Ref::steal(PyObject_GetIter(parsed.get())) : Ref();
  Ref entries = iter ? Ref::steal(PyList_New(0)) : Ref();
  if (!entries) return -1;
  while (Ref message = Ref::steal(PyIter_Next(iter.get()))) {
    Ref flat = call_global(m, "_flatten_message", {message.get(), on_error});
    if (!flat) return -1;
    // In-place concatenation extends `entries` itself; `grown` is only a new reference to the same
    // list.
    Ref grown = Ref::steal(PySequence_InPlaceConcat(entries.get(), flat.get()));
    if (!grown) return -1;
  }
  if (PyErr_Occurred()) return -1;
  // When no message yields an entry, nothing is written, the original attribute stays, and the
  // call still counts as success, so no error is delivered.
  if (PyList_GET_SIZE(entries.get()) == 0) return 0;
  Ref text = call_method(json.get(), "dumps", {entries.get()});
  // The converted text goes into the span's current "data", while the source key is popped from
  // `attributes`.
  Ref data = text ? Ref::steal(PyObject_GetItem(span, str("data").get())) : Ref();
  if (!data || PyObject_SetItem(data.get(), str("gen_ai.request.messages").get(), text.get()) < 0) return -1;
  // The pop comes last, so the source attribute disappears only once the converted text is stored.
  return call_method(attributes, "pop", {key}) ? 0 : -1;
}

constexpr char kConvertInputDoc[] =
    "Convert one span's input messages.";

// Returns None both when the key is absent and when a conversion failure has been delivered to
// on_error. An exception propagates only if catching or delivering it fails.
PyObject* convert_input_messages(PyObject* m, const Args& a) {
  PyObject* span = a[0];
  PyObject* attributes = a[1];
  Ref key = global(m, "OTEL_INPUT_MESSAGES");
  if (!key) return nullptr;
  int has = PySequence_Contains(attributes, key.get());
  if (has < 0) return nullptr;
  if (!has) Py_RETURN_NONE;
  Ref value = Ref::steal(PyObject_GetItem(attributes, key.get()));
  if (!value) return nullptr;
  if (convert_messages(m, span, attributes, value.get(), key.get(), a[2]) == 0) Py_RETURN_NONE;
  // Takes the exception convert_messages left pending so it can be delivered instead of raised.
  Ref exc = catch_exception();
  if (!exc) return nullptr;
  if (deliver(m, a[2], kInputMessagesFailed, exc.get()) < 0) return nullptr;
  Py_RETURN_NONE;
}

// --- _flatten_message ---------------------------------------------------------------------------


constexpr char kFlattenDoc[] =
    "Flatten one parsed message into role and content entries.";

// For {"role": "user", "parts": [{"type": "text", "content": "hi"}]} the result is [{"role":
// "user", "content": "hi"}]. A non-dict message, a non-str role or non-list parts give an empty
// list. Raising .get calls propagate.
PyObject* flatten_message(PyObject* m, const Args& a) {
  PyObject* message = a[0];
  Ref out = Ref::steal(PyList_New(0));
  if (!out) return nullptr;
  if (!PyDict_Check(message)) return out.release();
  Ref role = get(message, "role");
  Ref parts = role ? get(message, "parts") : Ref();
  // `parts` is also null when reading "role" failed, so this one check covers both lookups.
  if (!parts) return nullptr;
  if (!PyUnicode_Check(role.get()) || !PyList_Check(parts.get())) return out.release();
  Ref iter = Ref::steal(PyObject_GetIter(parts.get()));
  if (!iter) return nullptr;
  while (Ref part = Ref::steal(PyIter_Next(iter.get()))) {
    if (!PyDict_Check(part.get())) continue;
    Ref content = call_global(m, "_render_part", {part.get(), a[1]});
    if (!content) return nullptr;
    // A part that renders to None, such as a text part whose content is not a str, adds no entry.
    if (content.get() == Py_None) continue;
    Ref entry = Ref::steal(PyDict_New());
    if (!entry || PyDict_SetItemString(entry.get(), "role", role.get()) < 0 ||
        PyDict_SetItemString(entry.get(), "content", content.get()) < 0 ||
        PyList_Append(out.get(), entry.get()) < 0)
      return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  return out.release();
}

// --- _render_part ---------------------------------------------------------------------------------


constexpr char kRenderDoc[] =
    "Render one message part, or a placeholder when rendering fails.";

// Any exception from _extract_part_content is delivered and the part is replaced. A KeyError, for
// instance, yields "[unconvertible part: type=<type>, error=KeyError. Contact ...]". Errors while
// delivering or building the placeholder propagate.
PyObject* render_part(PyObject* m, const Args& a) {
  PyObject* part = a[0];
  if (Ref content = call_global(m, "_extract_part_content", {part})) return content.release();
  Ref exc = catch_exception();
  if (!exc) return nullptr;
  if (deliver(m, a[1], kPartFailed, exc.get()) < 0) return nullptr;
  // The caught exception stays the one being handled while the placeholder is built.
  ExceptBlock handling(exc.get());
  Ref type = get(part, "type");
  Ref type_text = type ? text_of(type.get()) : Ref();
  Ref error_name = type_text ? getattr((PyObject*)Py_TYPE(exc.get()), "__name__") : Ref();
  Ref error_text = error_name ? text_of(error_name.get()) : Ref();
  if (!error_text) return nullptr;
  return join({str("[unconvertible part: type=").get(), type_text.get(), str(", error=").get(), error_text.get(),
               str(". Contact Oxlo Observability team to look into this issue]").get()})
      .release();
}

// --- _extract_part_content --------------------------------------------------------------------------


// Field "mime_type" when truthy, else field "modality".
Ref media_of(PyObject* part) {
  // A falsy mime_type (missing, None or empty) falls back to "modality", which may itself be None.
  Ref mime = get(part, "mime_type");
  if (!mime) return {};
  int truthy = PyObject_IsTrue(mime.get());
  if (truthy < 0) return {};
  return truthy ? mime : get(part, "modality");
}

// Field `key` when it is a str, else None.
Ref str_field(PyObject* part, const char* key) {
  Ref v = get(part, key);
  if (!v) return v;
  // A non-str field yields None, which _flatten_message then drops.
  return PyUnicode_Check(v.get()) ? v : none();
}

constexpr char kExtractDoc[] =
    "Render one message part by its type.";

PyObject* extract_part_content(PyObject* m, const Args& a) {
  PyObject* part = a[0];
  Ref type = get(part, "type");
  if (!type) return nullptr;
  static const char* const kTypes[] = {"text",
                                       "reasoning",
                                       "compaction",
                                       "tool_call",
                                       "tool_call_response",
                                       "server_tool_call",
                                       "server_tool_call_response",
                                       "blob",
                                       "file",
                                       "uri"};
  // `row` starts one past the last index, so a type equal to none of kTypes selects the default
  // case.
  int row = (int)std::size(kTypes);
  for (int i = 0; i < (int)std::size(kTypes); i++) {
    // The match is by equality, not identity, so any object equal to one of the names selects that
    // row.
    int eq = PyObject_RichCompareBool(type.get(), str(kTypes[i]).get(), Py_EQ);
    if (eq < 0) return nullptr;
    if (eq) {
      row = i;
      break;
    }
  }
  Ref empty = str("");
  if (!empty) return nullptr;
  switch (row) {
    case 0:
    case 2:
      // Both "text" and "compaction" parts give their content when it is a str, else None.
      return str_field(part, "content").release();
    case 1: {
      Ref content = str_field(part, "content");
      if (!content || content.get() == Py_None) return content.release();
      // A content of "step one" renders as "[reasoning] step one"; a missing or non-str content
      // stays None.
      return join({str("[reasoning] ").get(), content.get()}).release();
    }
    case 3:
    case 5: {
      // For example, a tool_call named "search" renders as "Tool Name:\nsearch\n\nArguments:\n"
      // followed by the arguments as indented JSON. A missing name renders as an empty line.
      Ref field = get(part, row == 3 ? "arguments" : "server_tool_call");
      Ref dumped = field ? dump_indented(m, field.get()) : Ref();
      Ref name = dumped ? get(part, "name", empty.get()) : Ref();
      Ref name_text = name ? text_of(name.get()) : Ref();
      if (!name_text) return nullptr;
      return join({str("Tool Name:\n").get(), name_text.get(),
                   str(row == 3 ? "\n\nArguments:\n" : "\n\nServer Tool Call:\n").get(), dumped.get()})
          .release();
    }
    case 4: {
      Ref field = get(part, "response");
      // A missing "response" is looked up as None and dumps as "null".
      return field ? dump_indented(m, field.get()).release() : nullptr;
    }
    case 6: {
      Ref field = get(part, "server_tool_call_response");
      return field ? dump_indented(m, field.get()).release() : nullptr;
    }
    case 7: {
      Ref media = media_of(part);
      Ref media_text = media ? text_of(media.get()) : Ref();
      Ref content = media_text ? get(part, "content") : Ref();
      // A base64 text of 8 characters without padding is 6 bytes long, so with mime_type
      // "image/png" the part renders as "[blob: image/png, 6 bytes]".
      Ref size = content ? call_global(m, "_blob_content_size", {content.get()}) : Ref();
      Ref size_text = size ? text_of(size.get()) : Ref();
      if (!size_text) return nullptr;
      return join({str("[blob: ").get(), media_text.get(), str(", ").get(), size_text.get(), str(" bytes]").get()})
          .release();
    }
    case 8: {
      Ref media = media_of(part);
      Ref media_text = media ? text_of(media.get()) : Ref();
      Ref file_id = media_text ? get(part, "file_id", empty.get()) : Ref();
      Ref file_text = file_id ? text_of(file_id.get()) : Ref();
      if (!file_text) return nullptr;
      // A missing file_id leaves the text ending in "] ", and a falsy modality is formatted as
      // "None".
      return join({str("[file: ").get(), media_text.get(), str("] ").get(), file_text.get()}).release();
    }
    case 9: {
      Ref media = media_of(part);
      if (!media) return nullptr;
      int truthy = PyObject_IsTrue(media.get());
      if (truthy < 0) return nullptr;
      // Unlike blob and file, a falsy media type here is written as an empty string, so the text
      // starts with "[] ".
      Ref media_text = truthy ? text_of(media.get()) : empty;
      Ref uri = media_text ? get(part, "uri", empty.get()) : Ref();
      Ref uri_text = uri ? text_of(uri.get()) : Ref();
      if (!uri_text) return nullptr;
      return join({str("[").get(), media_text.get(), str("] ").get(), uri_text.get()}).release();
    }
    // An unknown type gives its str content when there is one, else the type in brackets. A type
    // "audio" with non-str content renders as "[audio]".
    default: {
      Ref content = get(part, "content");
      if (!content) return nullptr;
      if (PyUnicode_Check(content.get())) return content.release();
      Ref type_text = text_of(type.get());
      if (!type_text) return nullptr;
      return join({str("[").get(), type_text.get(), str("]").get()}).release();
    }
  }
}

// --- _blob_content_size --------------------------------------------------------------------------------


constexpr char kBlobSizeDoc[] =
    "The byte size shown for a blob part.";

// Non-str content gives "?". Strict base64 (validate=True) gives the decoded length. Text that
// fails to decode gives its length in characters, so "abc", which is invalid base64, gives 3.
PyObject* blob_content_size(PyObject* m, const Args& a) {
  PyObject* content = a[0];
  if (!PyUnicode_Check(content)) return str("?").release();
  Ref base64 = global(m, "base64");
  Ref decoded = base64 ? call_method(base64.get(), "b64decode", {content}, {{"validate", Py_True}}) : Ref();
  if (decoded) {
    Py_ssize_t n = PyObject_Length(decoded.get());
    return n < 0 ? nullptr : PyLong_FromSsize_t(n);
  }
  // binascii.Error, raised by b64decode on bad input, is a subclass of ValueError, so it is caught
  // here.
  Ref exc = catch_exception(PyExc_ValueError);
  if (!exc) return nullptr;
  Py_ssize_t n = PyObject_Length(content);
  return n < 0 ? nullptr : PyLong_FromSsize_t(n);
}

// --- _rename_gen_ai_attributes -------------------------------------------------------------------------


constexpr char kRenameDoc[] =
    "Move the generative-AI attributes of one span to Sentry's names.";

// Each key of the map that is present has its value stored in span["data"] under the Sentry name,
// then popped from `attributes`. Example: gen_ai.tool.call.result becomes gen_ai.tool.output. Two
// source names map to gen_ai.usage.output_tokens.reasoning; when both are present, the later one
// in the map's order, gen_ai.usage.reasoning_tokens, overwrites the first.
PyObject* rename_attributes(PyObject* m, const Args& a) {
  PyObject* span = a[0];
  PyObject* attributes = a[1];
  Ref map = global(m, "GEN_AI_ATTRIBUTE_RENAME_MAP");
  Ref items = map ? call_method(map.get(), "items") : Ref();
  Ref iter = items ? Ref::steal(PyObject_GetIter(items.get())) : Ref();
  if (!iter) return nullptr;
  while (Ref pair = Ref::steal(PyIter_Next(iter.get()))) {
    Ref otel, sentry;
    if (!unpack_pair(pair.get(), &otel, &sentry)) return nullptr;
    PyObject* otel_key = otel.get();
    PyObject* sentry_key = sentry.get();
    int has = PySequence_Contains(attributes, otel_key);
    if (has < 0) return nullptr;
    if (!has) continue;
    Ref value = Ref::steal(PyObject_GetItem(attributes, otel_key));
    Ref data = value ? Ref::steal(PyObject_GetItem(span, str("data").get())) : Ref();
    // The value is stored before the pop, so a failed store leaves the source key in place.
    if (!data || PyObject_SetItem(data.get(), sentry_key, value.get()) < 0) return nullptr;
    if (!call_method(attributes, "pop", {otel_key})) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

// --- module body ------------------------------------------------------------------------------------------

constexpr const char* kImports[] = {
    "import base64",
    "import json",
    "from typing import Any, cast",
    "from sentry_sdk.types import Event, Hint",
    "from oxlo_observability.errors import BeforeSendTransactionError, OnErrorHook, _deliver_error",
};

// Each value is written as a Python literal: a set of operation names, the input-messages key, and
// the rename map in its iteration order.
constexpr Constant kConstants[] = {
    {"CONVERTED_GEN_AI_OPERATION_NAME",
     "{'embeddings', 'chat', 'text_completion', 'execute_tool', 'invoke_agent', 'generate_content'}"},
    {"OTEL_INPUT_MESSAGES", "'gen_ai.input.messages'"},
    {"GEN_AI_ATTRIBUTE_RENAME_MAP",
     "{'gen_ai.output.messages': 'gen_ai.response.text', "
     "'gen_ai.tool.call.arguments': 'gen_ai.tool.input', "
     "'gen_ai.tool.call.result': 'gen_ai.tool.output', "
     "'gen_ai.usage.cache_read.input_tokens': 'gen_ai.usage.input_tokens.cached', "
     "'gen_ai.usage.cache_creation.input_tokens': 'gen_ai.usage.input_tokens.cache_write', "
     "'gen_ai.usage.reasoning.output_tokens': 'gen_ai.usage.output_tokens.reasoning', "
     "'gen_ai.usage.reasoning_tokens': 'gen_ai.usage.output_tokens.reasoning'}"},
};

// The helpers are bound as module functions because the converter reaches each of them through
// call_global; on_error defaults to None only on the public entry point.
constexpr FunctionDef kFunctions[] = {
    {{"convert_otel_gen_ai_semconv_to_sentry_semconv", {{"event"}, {"hint"}, kw("on_error", "None")}},
     convert,
     kConvertDoc},
    {{"_convert_input_messages", {{"span"}, {"attributes"}, {"on_error"}}}, convert_input_messages, kConvertInputDoc},
    {{"_flatten_message", {{"message"}, {"on_error"}}}, flatten_message, kFlattenDoc},
    {{"_render_part", {{"part"}, {"on_error"}}}, render_part, kRenderDoc},
    {{"_extract_part_content", {{"part"}}}, extract_part_content, kExtractDoc},
    {{"_blob_content_size", {{"content"}}}, blob_content_size, kBlobSizeDoc},
    {{"_rename_gen_ai_attributes", {{"span"}, {"attributes"}}}, rename_attributes, kRenameDoc},
};

// Imports are bound first because the functions look up json, base64 and the error helpers in the
// module's globals at call time. The first failing step stops setup with -1.
int exec_gen_ai(PyObject* m) {
  if (bind_imports(m, kImports) < 0 || bind_constants(m, kConstants) < 0) return -1;
  return bind_functions(m, kFunctions);
}

}  // namespace

OXLO_MODULE(gen_ai_semconv, "Conversion of OpenTelemetry generative-AI span attributes to Sentry's names.",
            exec_gen_ai)
