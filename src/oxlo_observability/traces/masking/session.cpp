// oxlo_observability.traces.masking.session: runs a masker on one telemetry
// item's values one at a time, contains each failure by the policy's mode, and
// delivers at most one report per item.
#include <algorithm>
#include <vector>

#include "py.hpp"

using namespace oxlo::py;

namespace {

// Whatever error is pending stays the one raised, with the flag still reset:
// the `finally` of the delivery step.
int clear_delivering(PyObject* m) {
  // The pending exception is taken out first so that the flag can be reset with no error set. If
  // the reset fails, the reset's own error is the one raised, with the pending exception chained
  // as its __context__. Any exception left raised makes this return -1.
  Ref pending = Ref::steal(PyErr_GetRaisedException());
  Ref delivering = global(m, "_delivering");
  int rc = delivering ? setattr(delivering.get(), "active", Py_False) : -1;
  if (rc < 0) {
    if (pending) {
      Ref raised = Ref::steal(PyErr_GetRaisedException());
      // PyException_SetContext takes over the reference, so pending is released into it rather
      // than dropped.
      PyException_SetContext(raised.get(), pending.release());
      PyErr_SetRaisedException(raised.release());
    }
    return -1;
  }
  // When the reset succeeds, a saved exception is restored unchanged, and -1 still tells the
  // caller that an error is raised.
  if (pending) {
    PyErr_SetRaisedException(pending.release());
    return -1;
  }
  return 0;
}

// --- MaskingPatternError ----------------------------------------------------------

constexpr char kMaskingPatternErrorDoc[] =
    "Names the rule or deny pattern whose regular expression raised; raised by a masker\n"
    "from the caught exception.";

constexpr char kErrorInitDoc[] =
    "Label a pattern failure.\n\nArgs:\n    kind: \"rule\" or \"deny_field\".\n"
    "    pattern: The rule's name, or the deny pattern's text.";

// Builds the message from kind and pattern: kind "rule" and pattern "email" give "masking rule
// 'email' raised". PyNumber_Add joins the prefix and kind, so kind must be a str. The message goes
// to the base __init__, so str(exc) is this text, and a MaskingPatternSource(kind, pattern) is
// stored as self.source, which _record uses as part of its key.
PyObject* error_init(PyObject* m, const Args& a) {
  PyObject* self = a[0];
  PyObject* kind = a[1];
  PyObject* pattern = a[2];
  // "masking " + kind + " " + repr(pattern) + " raised"
  Ref prefix = str("masking ");
  Ref head = prefix ? Ref::steal(PyNumber_Add(prefix.get(), kind)) : Ref();
  Ref shown = head ? Ref::steal(PyObject_Repr(pattern)) : Ref();
  Ref message = shown ? Ref::steal(PyUnicode_FromFormat("%U %U raised", head.get(), shown.get())) : Ref();
  if (!message) return nullptr;
  Ref super = zero_arg_super(a);
  if (!super || !call_method(super.get(), "__init__", {message.get()})) return nullptr;
  Ref source_cls = global(m, "MaskingPatternSource");
  Ref source = source_cls ? call(source_cls.get(), {}, {{"kind", kind}, {"pattern", pattern}}) : Ref();
  if (!source || setattr(self, "source", source.get()) < 0) return nullptr;
  Py_RETURN_NONE;
}

// Derives from Exception, so a masker's failure of this type is caught by mask like any other
// error.
int define_MaskingPatternError(PyObject* m) {
  static constexpr FunctionDef kInit{{"__init__", {{"self"}, kw("kind"), kw("pattern")}}, error_init, kErrorInitDoc};
  return ClassBuilder(m, "MaskingPatternError")
      .base(PyExc_Exception)
      .doc(kMaskingPatternErrorDoc)
      .method(kInit)
      .define();
}

// --- MaskingSession -----------------------------------------------------------------

constexpr char kMaskingSessionDoc[] =
    "Masks one telemetry item's values one at a time, answering a failed value by the\n"
    "policy's mode, and on close delivers at most one report of the item's failures.";

constexpr char kInitDoc[] = "Take the policy's mode and report hook.";

// Reads mode and on_report from the config argument. _failures maps a (source, error class) tuple
// to a [count, first exception, message] list, and _closed starts false so the first close can
// report.
PyObject* session_init(PyObject*, const Args& a) {
  PyObject* self = a[0];
  Ref mode = getattr(a[1], "mode");
  if (!mode || setattr(self, "_mode", mode.get()) < 0) return nullptr;
  Ref on_report = getattr(a[1], "on_report");
  if (!on_report || setattr(self, "_on_report", on_report.get()) < 0) return nullptr;
  Ref failures = Ref::steal(PyDict_New());
  if (!failures || setattr(self, "_failures", failures.get()) < 0) return nullptr;
  if (setattr(self, "_closed", Py_False) < 0) return nullptr;
  Py_RETURN_NONE;
}

constexpr char kMaskDoc[] = "Return masker(value), or the mode's answer when the masker raises.";

PyObject* session_mask(PyObject* m, const Args& a) {
  PyObject* self = a[0];
  PyObject* value = a[1];
  // Slot 0 is left empty so that PY_VECTORCALL_ARGUMENTS_OFFSET lets the callee use it. This calls
  // masker(value) with exactly one positional argument.
  PyObject* args[2] = {nullptr, value};
  PyObject* masked = PyObject_Vectorcall(a[2], args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (masked) return masked;
  Ref exc = catch_exception();
  if (!exc) return nullptr;
  ExceptBlock handling(exc.get());
  // A failure while counting is not contained: it propagates out of mask instead of the mode's
  // answer.
  if (!call_method(self, "_record", {exc.get()})) return nullptr;
  Ref mode = getattr(self, "_mode");
  Ref masking_mode = mode ? global(m, "MaskingMode") : Ref();
  Ref fail_open = masking_mode ? getattr(masking_mode.get(), "FAIL_OPEN") : Ref();
  if (!fail_open) return nullptr;
  // Mode is compared by identity with MaskingMode.FAIL_OPEN. FAIL_OPEN hands back the original
  // value unmasked, as a new reference, and every other mode returns DROPPED_VALUE ('[Dropped]').
  if (mode.get() == fail_open.get()) return Py_NewRef(value);
  return global(m, "DROPPED_VALUE").release();
}

constexpr char kCloseDoc[] = "Build and deliver the item's report once, if anything failed.";

// Only the first call does any work; later calls see _closed and return None, so an item is
// reported at most once.
PyObject* session_close(PyObject* m, const Args& a) {
  PyObject* self = a[0];
  Ref closed = getattr(self, "_closed");
  if (!closed) return nullptr;
  int is_closed = PyObject_IsTrue(closed.get());
  if (is_closed < 0) return nullptr;
  if (is_closed) Py_RETURN_NONE;
  // Closed before anything that can fail, so a failed close is not retried.
  if (setattr(self, "_closed", Py_True) < 0) return nullptr;
  Ref failures = getattr(self, "_failures");
  if (!failures) return nullptr;
  int any = PyObject_IsTrue(failures.get());
  if (any < 0) return nullptr;
  // With an empty failures dict there is nothing to report and the hook is never called.
  if (!any) Py_RETURN_NONE;

  Ref group_cls = global(m, "MaskingFailureGroup");
  Ref qualified_name = group_cls ? global(m, "_qualified_name") : Ref();
  Ref listed = qualified_name ? Ref::steal(PyMapping_Items(failures.get())) : Ref();
  // A snapshot of our own: building the groups runs Python code.
  Ref items = listed ? Ref::steal(PySequence_Tuple(listed.get())) : Ref();
  if (!items) return nullptr;
  struct Group {
    Py_ssize_t count;
    Ref record;
  };
  RefVector<Group> groups;
  Py_ssize_t n = PyTuple_GET_SIZE(items.get());
  for (Py_ssize_t i = 0; i < n; i++) {
    // `for (source, error_class), (count, first, message) in ...items()`.
    Ref key, entry, source, error_class, count, first, message;
    if (!unpack(PyTuple_GET_ITEM(items.get(), i), {&key, &entry}) || !unpack(key.get(), {&source, &error_class}) ||
        !unpack(entry.get(), {&count, &first, &message}))
      return nullptr;
    // Turns the class into a report name: ValueError gives "ValueError", while a class outside
    // builtins gives "module.Qualname".
    Ref error_type = call(qualified_name.get(), {error_class.get()});
    if (!error_type) return nullptr;
    Ref record = call(group_cls.get(), {},
                      {{"source", source.get()},
                       {"error_type", error_type.get()},
                       {"error_message", message.get()},
                       {"count", count.get()},
                       {"exception", first.get()}});
    if (!record) return nullptr;
    // The count is read back as a C integer only to sort. A count too large for Py_ssize_t raises
    // OverflowError and aborts the close.
    Py_ssize_t c = PyNumber_AsSsize_t(count.get(), PyExc_OverflowError);
    if (c == -1 && PyErr_Occurred()) return nullptr;
    groups.push_back({c, std::move(record)});
  }
  // Largest first; a stable sort keeps equal counts in first-failure order.
  std::stable_sort(groups.begin(), groups.end(), [](const Group& x, const Group& y) { return x.count > y.count; });
  Ref tuple = Ref::steal(PyTuple_New((Py_ssize_t)groups.size()));
  if (!tuple) return nullptr;
  // PyTuple_SET_ITEM takes each record's reference, so the records are released into the tuple.
  for (size_t i = 0; i < groups.size(); i++) PyTuple_SET_ITEM(tuple.get(), (Py_ssize_t)i, groups[i].record.release());

  Ref mode = getattr(self, "_mode");
  Ref report_cls = mode ? global(m, "MaskingReport") : Ref();
  Ref report = report_cls ? call(report_cls.get(), {}, {{"mode", mode.get()}, {"groups", tuple.get()}}) : Ref();
  if (!report) return nullptr;
  // Cleared before the hook runs.
  if (!call_method(failures.get(), "clear")) return nullptr;
  Ref on_report = getattr(self, "_on_report");
  // _deliver ignores a None hook and drops the report if a delivery is already running on this
  // thread.
  Ref deliver = on_report ? global(m, "_deliver") : Ref();
  if (!deliver || !call(deliver.get(), {on_report.get(), report.get()})) return nullptr;
  Py_RETURN_NONE;
}

PyObject* session_enter(PyObject*, const Args& a) { return Py_NewRef(a[0]); }

// Always closes, even when the with-block raised. Returning None (falsy) lets any exception from
// the block keep propagating.
PyObject* session_exit(PyObject*, const Args& a) {
  if (!call_method(a[0], "close")) return nullptr;
  Py_RETURN_NONE;
}

constexpr char kRecordDoc[] = "Count one failure.";

// Failures are grouped by (source, error class). A MaskingPatternError whose __cause__ is an
// Exception is counted under its source, with the cause as the real error. Anything else is
// counted under source None as itself. Example: two re.error causes from rule "email" give one
// entry with count 2.
PyObject* session_record(PyObject* m, const Args& a) {
  PyObject* self = a[0];
  PyObject* exc = a[1];
  Ref error_cls = global(m, "MaskingPatternError");
  if (!error_cls) return nullptr;
  Ref source = none();
  Ref original = Ref::borrow(exc);
  int labelled = PyObject_IsInstance(exc, error_cls.get());
  if (labelled < 0) return nullptr;
  if (labelled) {
    Ref cause = getattr(exc, "__cause__");
    if (!cause) return nullptr;
    int real = PyObject_IsInstance(cause.get(), PyExc_Exception);
    if (real < 0) return nullptr;
    if (real) {
      source = getattr(exc, "source");
      if (!source) return nullptr;
      original = std::move(cause);
    }
  }
  PyObject* error_class = (PyObject*)Py_TYPE(original.get());
  Ref key = Ref::steal(PyTuple_Pack(2, source.get(), error_class));
  Ref failures = key ? getattr(self, "_failures") : Ref();
  if (!failures) return nullptr;
  int held = PySequence_Contains(failures.get(), key.get());
  if (held < 0) return nullptr;
  // For a repeat, only the count grows, in place in the stored list. The first exception and its
  // message stay from the first occurrence.
  if (held) {
    Ref entry = Ref::steal(PyObject_GetItem(failures.get(), key.get()));
    Ref count = entry ? Ref::steal(PySequence_GetItem(entry.get(), 0)) : Ref();
    Ref one = Ref::steal(PyLong_FromLong(1));
    Ref next = count && one ? Ref::steal(PyNumber_InPlaceAdd(count.get(), one.get())) : Ref();
    if (!next || PySequence_SetItem(entry.get(), 0, next.get()) < 0) return nullptr;
    Py_RETURN_NONE;
  }
  Ref message = Ref::steal(PyObject_Str(original.get()));
  // If str() of the exception itself raises, the message becomes "<unprintable Name>" from the
  // class's __qualname__, so recording still succeeds.
  if (!message) {
    Ref str_error = catch_exception();
    if (!str_error) return nullptr;
    ExceptBlock handling(str_error.get());
    Ref qualname = getattr(error_class, "__qualname__");
    if (!qualname) return nullptr;
    message = Ref::steal(PyUnicode_FromFormat("<unprintable %S>", qualname.get()));
    if (!message) return nullptr;
  }
  // A list rather than a tuple, so later repeats can update the count in place. PyList_SET_ITEM
  // takes the three references.
  Ref entry = Ref::steal(PyList_New(3));
  Ref one = Ref::steal(PyLong_FromLong(1));
  if (!entry || !one) return nullptr;
  PyList_SET_ITEM(entry.get(), 0, one.release());
  PyList_SET_ITEM(entry.get(), 1, original.release());
  PyList_SET_ITEM(entry.get(), 2, message.release());
  if (PyObject_SetItem(failures.get(), key.get(), entry.get()) < 0) return nullptr;
  Py_RETURN_NONE;
}

// `mask` runs once per value: a method descriptor keeps the call free of a
// bound-method object.
int define_MaskingSession(PyObject* m) {
  static constexpr FunctionDef kInit{{"__init__", {{"self"}, {"config"}}}, session_init, kInitDoc};
  static constexpr FunctionDef kMask{{"mask", {{"self"}, {"value"}, {"masker"}}}, session_mask, kMaskDoc};
  // __enter__ returns the session itself. __exit__ takes the usual three exception arguments but
  // only closes.
  static constexpr FunctionDef kAfterMask[] = {
      {{"close", {{"self"}}}, session_close, kCloseDoc},
      {{"__enter__", {{"self"}}}, session_enter},
      {{"__exit__", {{"self"}, {"exc_type"}, {"exc"}, {"tb"}}}, session_exit},
      {{"_record", {{"self"}, {"exc"}}}, session_record, kRecordDoc},
  };
  return ClassBuilder(m, "MaskingSession")
      .doc(kMaskingSessionDoc)
      .method(kInit)
      .method_descriptor(kMask)
      .methods(kAfterMask)
      .define();
}

// --- module functions -------------------------------------------------------------

constexpr char kQualifiedNameDoc[] = "Name an exception class for a report.";

// Both __module__ and __qualname__ must exist. A class from builtins keeps its bare qualname, such
// as "KeyError", and any other class gets "module.qualname".
PyObject* qualified_name(PyObject*, const Args& a) {
  Ref module = getattr(a[0], "__module__");
  Ref qualname = module ? getattr(a[0], "__qualname__") : Ref();
  if (!qualname) return nullptr;
  Ref builtins = str("builtins");
  if (!builtins) return nullptr;
  int builtin = PyObject_RichCompareBool(module.get(), builtins.get(), Py_EQ);
  if (builtin < 0) return nullptr;
  if (builtin) return qualname.release();
  return PyUnicode_FromFormat("%S.%S", module.get(), qualname.get());
}

constexpr char kDeliverDoc[] = "Hand one report to one hook.";

// A thread-local active flag guards the hook. A missing attribute, as on a thread's first
// delivery, counts as inactive. The flag is set before the hook runs and reset afterward through
// clear_delivering, whether the hook returned or raised.
PyObject* deliver(PyObject* m, const Args& a) {
  PyObject* hook = a[0];
  if (hook == Py_None) Py_RETURN_NONE;
  Ref delivering = global(m, "_delivering");
  if (!delivering) return nullptr;
  PyObject* raw = nullptr;
  if (PyObject_GetOptionalAttr(delivering.get(), Name("active").get(), &raw) < 0) return nullptr;
  Ref active = Ref::steal(raw);
  if (active) {
    int on = PyObject_IsTrue(active.get());
    if (on < 0) return nullptr;
    // A report produced while a report hook runs on this thread is dropped.
    if (on) Py_RETURN_NONE;
  }
  if (setattr(delivering.get(), "active", Py_True) < 0) return nullptr;
  // A hook that raises does not fail the close. Its exception is logged through logger.exception
  // with the hook's repr, and the report is not delivered again.
  if (!call(hook, {a[1]})) {
    Ref exc = catch_exception();
    if (exc) {
      ExceptBlock handling(exc.get());
      Ref logger = global(m, "logger");
      if (logger) call_method(logger.get(), "exception", {str("masking report hook %r raised; the report was dropped").get(), hook});
    }
  }
  if (clear_delivering(m) < 0) return nullptr;
  Py_RETURN_NONE;
}

// --- module body -------------------------------------------------------------------

constexpr const char* kImports[] = {
    "import logging",
    "import threading",
    "from types import TracebackType",
    "from typing import Any, Callable, Final, Literal",
    "from oxlo_observability.traces.masking.config import CompiledMaskingConfig, MaskingFailureGroup, MaskingMode, "
    "MaskingPatternSource, MaskingReport, OnReportHook",
};

// _delivering is a threading.local, so the reentrancy flag is kept separately for each thread.
constexpr Constant kConstants[] = {
    {"logger", "logging.getLogger(__name__)"},
    {"DROPPED_VALUE", "'[Dropped]'", "Final[str]"},
    {"_delivering", "threading.local()"},
};

constexpr FunctionDef kFunctions[] = {
    {{"_qualified_name", {{"error_type"}}}, qualified_name, kQualifiedNameDoc},
    {{"_deliver", {{"hook"}, {"report"}}}, deliver, kDeliverDoc},
};

// Setup stops at the first step that fails and returns -1. Methods look up names such as
// MaskingMode and _deliver through global(m, ...) when they run, not when the classes are defined.
int exec_session(PyObject* m) {
  if (bind_imports(m, kImports) < 0 || bind_constants(m, kConstants) < 0) return -1;
  if (define_MaskingPatternError(m) < 0 || define_MaskingSession(m) < 0) return -1;
  return bind_functions(m, kFunctions);
}

}  // namespace

// Registers the module named session with exec_session as its setup function.
OXLO_MODULE(session, "Per-item masking with failure containment and report delivery.", exec_session)
