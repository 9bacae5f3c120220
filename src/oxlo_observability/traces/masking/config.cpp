// oxlo_observability.traces.masking.config: the declarative masking policy,
// its built-in rules, its compiled form, and the failure-report records with
// the default report hook.
#include "py.hpp"

using namespace oxlo::py;

namespace {

// `cls(**kwargs)` for a record.
Ref build_record(PyObject* cls, std::initializer_list<Kw> fields) { return call(cls, {}, fields); }

// `a + b` for two objects, as the operator does.
Ref concat(PyObject* a, PyObject* b) { return Ref::steal(PyNumber_Add(a, b)); }

// `raise cls(message) from cause` inside `except`.
PyObject* raise_config_error(PyObject* module, PyObject* message, PyObject* cause) {
  if (!message) return nullptr;
  Ref cls = global(module, "MaskingConfigError");
  Ref error = cls ? call(cls.get(), {message}) : Ref();
  if (!error) return nullptr;
  if (cause) {
    raise_from(error.get(), cause);
  } else {
    PyErr_SetObject((PyObject*)Py_TYPE(error.get()), error.get());
  }
  return nullptr;
}

// `re.compile(text)`; null with `re_error` set to the `re.error` it raised,
// or null with the exception left in place for any other failure.
Ref compile_pattern(PyObject* module, PyObject* text, Ref* re_error) {
  Ref re = global(module, "re");
  if (!re) return {};
  Ref compiled = call_method(re.get(), "compile", {text});
  if (compiled) return compiled;
  Ref error_cls = getattr(re.get(), "error");
  if (!error_cls) return {};
  *re_error = catch_exception(error_cls.get());
  return {};
}

// `@dataclass(frozen=True, kw_only=True)`, the shape of every record here.
DataclassBuilder record(PyObject* m, const char* name, const char* doc) {
  DataclassBuilder builder(m, name);
  builder.doc(doc).option("frozen", true).option("kw_only", true);
  return builder;
}

// --- MaskingRule -----------------------------------------------------------------

constexpr char kMaskingRuleDoc[] =
    "One value rule: every match of ``pattern`` in a text value is replaced by ``[name]``.";

constexpr char kRulePostInitDoc[] = "Reject a name that is not an ASCII identifier.";

PyObject* rule_post_init(PyObject* m, const Args& a) {
  Ref valid = global(m, "_VALID_RULE_NAME");
  if (!valid) return nullptr;
  Ref name = getattr(a[0], "name");
  if (!name) return nullptr;
  Ref matched = call_method(valid.get(), "match", {name.get()});
  if (!matched) return nullptr;
  if (matched.get() == Py_None) {
    return raise_config_error(
        m,
        Ref::steal(PyUnicode_FromFormat("Invalid masking rule name %R: use a valid Python identifier (letters, "
                                        "digits, underscore; not starting with a digit).",
                                        name.get()))
            .get(),
        nullptr);
  }
  Py_RETURN_NONE;
}

int define_MaskingRule(PyObject* m) {
  static constexpr FunctionDef kPostInit{{"__post_init__", {{"self"}}}, rule_post_init, kRulePostInitDoc};
  return record(m, "MaskingRule", kMaskingRuleDoc)
      .field("name", "str")
      .field("pattern", "str")
      .method(kPostInit)
      .define();
}

// --- CompiledMaskingRule ----------------------------------------------------------

constexpr char kCompiledMaskingRuleDoc[] = "One value rule with its pattern compiled and its placeholder rendered.";

constexpr char kFromMaskingRuleDoc[] =
    "Compile one rule.\n\nRaises:\n    MaskingConfigError: The rule's pattern is not a valid regular expression.";

PyObject* from_masking_rule(PyObject* m, const Args& a) {
  PyObject* cls = a[0];
  PyObject* rule = a[1];
  Ref text = getattr(rule, "pattern");
  if (!text) return nullptr;
  Ref re_error;
  Ref compiled = compile_pattern(m, text.get(), &re_error);
  if (!compiled) {
    if (!re_error) return nullptr;
    ExceptBlock handling(re_error.get());
    Ref name = getattr(rule, "name");
    if (!name) return nullptr;
    return raise_config_error(
        m,
        Ref::steal(PyUnicode_FromFormat(
                       "Masking rule %R has an invalid regular expression pattern. Correct the rule's pattern.",
                       name.get()))
            .get(),
        re_error.get());
  }
  Ref name = getattr(rule, "name");
  if (!name) return nullptr;
  Ref open = str("["), close = str("]");
  Ref left = concat(open.get(), name.get());
  Ref placeholder = left ? concat(left.get(), close.get()) : Ref();
  if (!placeholder) return nullptr;
  return build_record(cls, {{"name", name.get()}, {"pattern", compiled.get()}, {"placeholder", placeholder.get()}})
      .release();
}

int define_CompiledMaskingRule(PyObject* m) {
  static constexpr FunctionDef kFromMaskingRule{
      {"from_masking_rule", {{"cls"}, {"rule"}}}, from_masking_rule, kFromMaskingRuleDoc};
  return record(m, "CompiledMaskingRule", kCompiledMaskingRuleDoc)
      .field("name", "str")
      .field("pattern", "re.Pattern[str]")
      .field("placeholder", "str")
      .attr("from_masking_rule", make_classmethod(m, kFromMaskingRule))
      .define();
}

// --- BuiltInMaskingRule ---------------------------------------------------------

constexpr char kBuiltInMaskingRuleDoc[] =
    "The built-in value rules.\n\nSelect constants directly into ``MaskingConfig.rules``, for example\n"
    "``MaskingConfig(rules=(BuiltInMaskingRule.EMAIL, BuiltInMaskingRule.JWT))``; ``DEFAULT_RULES``\n"
    "holds all of them in application order.";

struct BuiltIn {
  const char* name;
  const char* pattern;
};

// Vendor prefixes are the published ones; patterns are compiled with no flags.
const BuiltIn kBuiltIns[] = {
    {"PRIVATE_KEY_BLOCK",
     R"re(-----BEGIN (?:[A-Z ]+ )?PRIVATE KEY-----[\s\S]*?(?:-----END (?:[A-Z ]+ )?PRIVATE KEY-----|\Z))re"},
    {"AUTHORIZATION_HEADER", R"re((?i)authorization[\"' :=]{1,4}(?:bearer|basic)\s+[A-Za-z0-9._~+/=-]{8,})re"},
    {"BEARER_TOKEN", R"re((?i)\bbearer\s+[A-Za-z0-9._~+/=-]{8,})re"},
    {"BASIC_CREDENTIALS", R"re((?i)\bbasic\s+[A-Za-z0-9+/]{8,}={0,2})re"},
    {"AWS_SECRET_KEY", R"re((?i)aws_?secret_?access_?key[\"' :=]{1,4}[A-Za-z0-9/+=]{40})re"},
    {"AWS_SIGV4_QS", R"re(X-Amz-(?:Signature|Credential)=[^&\s\"]+)re"},
    {"AWS_ACCESS_KEY_ID", R"re((?:AKIA|ASIA|AGPA|AIDA)[A-Z0-9]{16})re"},
    {"GITHUB_PAT_FINE", R"re(github_pat_[A-Za-z0-9_]{59,})re"},
    {"GITHUB_PAT_CLASSIC", R"re(gh[pousr]_[A-Za-z0-9]{36})re"},
    {"GOOGLE_OAUTH_SECRET", R"re(GOCSPX-[A-Za-z0-9_-]{28})re"},
    {"GOOGLE_API_KEY", R"re(AIza[A-Za-z0-9_-]{35})re"},
    {"OPENAI_KEY", R"re(sk-(?:proj|svcacct)-[A-Za-z0-9_-]{20,})re"},
    {"ANTHROPIC_KEY", R"re(sk-ant-[A-Za-z0-9_-]{20,})re"},
    {"OPENROUTER_KEY", R"re(sk-or-v1-[0-9a-f]{64})re"},
    {"E2B_KEY", R"re(e2b_[A-Za-z0-9]{32,})re"},
    {"SLACK_TOKEN", R"re(xox[baprs]-[A-Za-z0-9-]{10,})re"},
    {"HUGGINGFACE_TOKEN", R"re(hf_[A-Za-z0-9]{30,})re"},
    {"JWT", R"re(eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,})re"},
    {"FERNET_TOKEN", R"re(gAAAAA[A-Za-z0-9_-]{16,})re"},
    {"FERNET_B64_WRAPPED", R"re(Z0FBQUFB[A-Za-z0-9+/=]{16,})re"},
    {"CONN_STRING_CREDS", R"re((?:postgresql|mysql|mongodb(?:\+srv)?|redis|amqp)://[^:/\s]+:[^@\s]+@)re"},
    {"GENERIC_CREDENTIAL_KV",
     R"re((?i)(?:(?:api[_-]?key|client_secret|secret|password|passwd|token|credential)\"?\s*[:=]\s*\"?[^\"\s,}]{8,}|(?<![\w-])(?:client_secret|secret|password|passwd)\"?\s*[:=]\s*\"?[^\"\s,}]+))re"},
    {"ID_NPWP", R"re(\b\d{2}\.\d{3}\.\d{3}\.\d-\d{3}\.\d{3}\b)re"},
    {"ID_NIK_CONTEXT", R"re((?i)\b(?:nik|no_?ktp)\b\D{0,10}\d{16})re"},
    {"EMAIL", R"re((?<![A-Za-z0-9._%+-])(?:[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})+)re"},
    {"ID_MOBILE", R"re((?:\+62|62|0)8[1-9][0-9]{6,10})re"},
    {"CARD_LIKE_LUHN", R"re(\b(?:\d[ -]*?){13,19}\b)re"},
    {"IPV4", R"re(\b(?:\d{1,3}\.){3}\d{1,3}\b)re"},
};

// A namespace of `Final[MaskingRule]` constants, in application order.
int define_BuiltInMaskingRule(PyObject* m) {
  Ref rule_cls = global(m, "MaskingRule");
  Ref final_rule = evaluate(m, "Final[MaskingRule]");
  Ref annotations = Ref::steal(PyDict_New());
  if (!rule_cls || !final_rule || !annotations) return -1;
  ClassBuilder builtin(m, "BuiltInMaskingRule");
  builtin.doc(kBuiltInMaskingRuleDoc);
  for (const BuiltIn& b : kBuiltIns) {
    Ref rule = build_record(rule_cls.get(), {{"name", str(b.name).get()}, {"pattern", str(b.pattern).get()}});
    if (!rule || PyDict_SetItemString(annotations.get(), b.name, final_rule.get()) < 0) return -1;
    builtin.attr(b.name, rule);
  }
  return builtin.attr("__annotations__", annotations).define();
}

// --- DenyFields, CompiledDenyFields -----------------------------------------------

constexpr char kDenyFieldsDoc[] =
    "Deny patterns matched at the start of attribute keys, and the mask for a denied value.";

int define_DenyFields(PyObject* m) {
  return record(m, "DenyFields", kDenyFieldsDoc)
      .field("fields", "tuple[str, ...]", evaluate(m, "()"))
      .field("mask", "str", str("[Redacted]"))
      .define();
}

constexpr char kCompiledDenyFieldsDoc[] = "Deny patterns compiled, in order, with their mask.";

constexpr char kFromDenyFieldsDoc[] =
    "Compile the deny patterns.\n\nRaises:\n    MaskingConfigError: A deny pattern is not a valid regular "
    "expression.";

PyObject* from_deny_fields(PyObject* m, const Args& a) {
  PyObject* cls = a[0];
  PyObject* deny_fields = a[1];
  Ref fields = getattr(deny_fields, "fields");
  if (!fields) return nullptr;
  Ref compiled = Ref::steal(PyList_New(0));
  Ref it = Ref::steal(PyObject_GetIter(fields.get()));
  if (!compiled || !it) return nullptr;
  Py_ssize_t position = 0;
  while (Ref text = Ref::steal(PyIter_Next(it.get()))) {
    Ref re_error;
    Ref pattern = compile_pattern(m, text.get(), &re_error);
    if (!pattern) {
      if (!re_error) return nullptr;
      ExceptBlock handling(re_error.get());
      return raise_config_error(
          m,
          Ref::steal(PyUnicode_FromFormat(
                         "Deny field pattern at position %zd is an invalid regular expression. Correct that pattern.",
                         position))
              .get(),
          re_error.get());
    }
    if (PyList_Append(compiled.get(), pattern.get()) < 0) return nullptr;
    position++;
  }
  if (PyErr_Occurred()) return nullptr;
  Ref as_tuple = Ref::steal(PyList_AsTuple(compiled.get()));
  Ref mask = as_tuple ? getattr(deny_fields, "mask") : Ref();
  if (!mask) return nullptr;
  return build_record(cls, {{"fields", as_tuple.get()}, {"mask", mask.get()}}).release();
}

int define_CompiledDenyFields(PyObject* m) {
  static constexpr FunctionDef kFromDenyFields{
      {"from_deny_fields", {{"cls"}, {"deny_fields"}}}, from_deny_fields, kFromDenyFieldsDoc};
  return record(m, "CompiledDenyFields", kCompiledDenyFieldsDoc)
      .field("fields", "tuple[re.Pattern, ...]")
      .field("mask", "str")
      .attr("from_deny_fields", make_classmethod(m, kFromDenyFields))
      .define();
}

// --- MaskingMode and the failure-report records -----------------------------------

constexpr char kMaskingModeDoc[] =
    "What a value whose masking raised becomes: \"[Dropped]\" (FAIL_CLOSED) or its\n"
    "unmasked original (FAIL_OPEN, for non-production use only).";

int define_MaskingMode(PyObject* m) {
  return bind(m, "MaskingMode",
              make_enum(m, "MaskingMode",
                        {{"FAIL_CLOSED", str("fail_closed").get()}, {"FAIL_OPEN", str("fail_open").get()}},
                        kMaskingModeDoc));
}

constexpr char kMaskingPatternSourceDoc[] =
    "The rule (by name) or deny pattern (by text) whose regular expression raised.";

int define_MaskingPatternSource(PyObject* m) {
  return record(m, "MaskingPatternSource", kMaskingPatternSourceDoc)
      .field("kind", "Literal['rule', 'deny_field']")
      .field("pattern", "str")
      .define();
}

constexpr char kMaskingFailureGroupDoc[] = "The failures on one item that share a source and an exception class.";

int define_MaskingFailureGroup(PyObject* m) {
  return record(m, "MaskingFailureGroup", kMaskingFailureGroupDoc)
      .field("source", "MaskingPatternSource | None")
      .field("error_type", "str")
      .field("error_message", "str")
      .field("count", "int")
      .field("exception", "Exception")
      .define();
}

constexpr char kMaskingReportDoc[] =
    "Every masking failure on one telemetry item, grouped by cause, largest group first.";

constexpr char kTotalFailuresDoc[] = "The number of failed values over all groups.";

PyObject* total_failures(PyObject*, const Args& a) {
  Ref groups = getattr(a[0], "groups");
  if (!groups) return nullptr;
  Ref it = Ref::steal(PyObject_GetIter(groups.get()));
  Ref total = Ref::steal(PyLong_FromLong(0));
  if (!it || !total) return nullptr;
  while (Ref group = Ref::steal(PyIter_Next(it.get()))) {
    Ref count = getattr(group.get(), "count");
    if (!count) return nullptr;
    total = Ref::steal(PyNumber_Add(total.get(), count.get()));
    if (!total) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  return total.release();
}

int define_MaskingReport(PyObject* m) {
  static constexpr FunctionDef kTotalFailures{{"total_failures", {{"self"}}}, total_failures, kTotalFailuresDoc};
  return record(m, "MaskingReport", kMaskingReportDoc)
      .field("mode", "MaskingMode")
      .field("groups", "tuple[MaskingFailureGroup, ...]")
      .attr("total_failures", make_property(m, kTotalFailures))
      .define();
}

// --- masking_config_default_on_report -----------------------------------------------

constexpr char kDefaultOnReportDoc[] =
    "Log one ERROR record per failure group of a masking report.\n\nArgs:\n    report: The report of one "
    "telemetry item's masking failures.";

PyObject* default_on_report(PyObject* m, const Args& a) {
  PyObject* report = a[0];
  Ref mode = getattr(report, "mode");
  Ref masking_mode = mode ? global(m, "MaskingMode") : Ref();
  Ref fail_open = masking_mode ? getattr(masking_mode.get(), "FAIL_OPEN") : Ref();
  if (!fail_open) return nullptr;
  Ref outcome = str(mode.get() == fail_open.get() ? "exported UNMASKED" : "dropped");
  Ref total = getattr(report, "total_failures");
  Ref groups = total ? getattr(report, "groups") : Ref();
  if (!groups) return nullptr;
  Py_ssize_t n = PyObject_Length(groups.get());
  if (n < 0) return nullptr;
  Ref group_count = Ref::steal(PyLong_FromSsize_t(n));
  Ref it = Ref::steal(PyObject_GetIter(groups.get()));
  Ref logger = it ? global(m, "logger") : Ref();
  if (!group_count || !logger) return nullptr;
  Ref fmt = str("masking %s: %s %d of %d failed values %s (group %d of %d): %s: %s");
  long position = 0;
  while (Ref group = Ref::steal(PyIter_Next(it.get()))) {
    Ref pos = Ref::steal(PyLong_FromLong(++position));
    Ref source = getattr(group.get(), "source");
    if (!pos || !source) return nullptr;
    int has_source = PyObject_IsTrue(source.get());
    if (has_source < 0) return nullptr;
    Ref where, kind, pattern;
    if (has_source) {
      kind = getattr(source.get(), "kind");
      Ref spaced = kind ? call_method(kind.get(), "replace", {str("_").get(), str(" ").get()}) : Ref();
      pattern = spaced ? getattr(source.get(), "pattern") : Ref();
      if (!pattern) return nullptr;
      where = Ref::steal(PyUnicode_FromFormat("in %S %R", spaced.get(), pattern.get()));
    } else {
      kind = none();
      pattern = none();
      where = str("outside any pattern");
    }
    if (!where) return nullptr;
    Ref mode_name = getattr(mode.get(), "name");
    Ref count = mode_name ? getattr(group.get(), "count") : Ref();
    Ref error_type = count ? getattr(group.get(), "error_type") : Ref();
    Ref error_message = error_type ? getattr(group.get(), "error_message") : Ref();
    Ref exception = error_message ? getattr(group.get(), "exception") : Ref();
    Ref mode_value = exception ? getattr(mode.get(), "value") : Ref();
    if (!mode_value) return nullptr;
    Ref failure = Ref::steal(PyDict_New());
    if (!failure) return nullptr;
    const std::pair<const char*, PyObject*> items[] = {
        {"mode", mode_value.get()},         {"kind", kind.get()},
        {"pattern", pattern.get()},         {"error_type", error_type.get()},
        {"error_message", error_message.get()}, {"count", count.get()},
        {"total_failures", total.get()},    {"group", pos.get()},
        {"groups", group_count.get()},
    };
    for (auto& [k, v] : items)
      if (PyDict_SetItemString(failure.get(), k, v) < 0) return nullptr;
    Ref extra = Ref::steal(PyDict_New());
    if (!extra || PyDict_SetItemString(extra.get(), "masking_failure", failure.get()) < 0) return nullptr;
    Ref r = call_method(logger.get(), "error",
                        {fmt.get(), mode_name.get(), outcome.get(), count.get(), total.get(), where.get(), pos.get(),
                         group_count.get(), error_type.get(), error_message.get()},
                        {{"exc_info", exception.get()}, {"extra", extra.get()}});
    if (!r) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

// --- MaskingConfig -----------------------------------------------------------------

constexpr char kMaskingConfigDoc[] =
    "The masking policy: value rules, deny patterns, failure mode and report hook.\n\n"
    "``MaskingConfig()`` applies the built-in rules; ``MaskingConfig(rules=())`` applies none.";

constexpr char kConfigPostInitDoc[] = "Reject a policy in which two rules share a name.";

PyObject* config_post_init(PyObject* m, const Args& a) {
  Ref rules = getattr(a[0], "rules");
  Ref seen = Ref::steal(PySet_New(nullptr));
  Ref duplicates = Ref::steal(PySet_New(nullptr));
  if (!rules || !seen || !duplicates) return nullptr;
  Ref it = Ref::steal(PyObject_GetIter(rules.get()));
  if (!it) return nullptr;
  while (Ref rule = Ref::steal(PyIter_Next(it.get()))) {
    Ref name = getattr(rule.get(), "name");
    if (!name) return nullptr;
    int held = PySet_Contains(seen.get(), name.get());
    if (held < 0 || PySet_Add(held ? duplicates.get() : seen.get(), name.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  if (PySet_GET_SIZE(duplicates.get()) == 0) Py_RETURN_NONE;
  Ref sorted = Ref::steal(PySequence_List(duplicates.get()));
  if (!sorted || PyList_Sort(sorted.get()) < 0) return nullptr;
  return raise_config_error(
      m,
      Ref::steal(PyUnicode_FromFormat("Duplicate masking rule names: %S. Rule names must be unique.", sorted.get()))
          .get(),
      nullptr);
}

int define_MaskingConfig(PyObject* m) {
  static constexpr FunctionDef kPostInit{{"__post_init__", {{"self"}}}, config_post_init, kConfigPostInitDoc};
  return record(m, "MaskingConfig", kMaskingConfigDoc)
      .field("rules", "tuple[MaskingRule, ...]", global(m, "DEFAULT_RULES"))
      .field("deny_fields", "DenyFields", global(m, "EMPTY_DENY_FIELDS"))
      .field("mode", "MaskingMode", evaluate(m, "MaskingMode.FAIL_CLOSED"))
      .field("on_report", "OnReportHook | None", global(m, "masking_config_default_on_report"))
      .method(kPostInit)
      .define();
}

// --- CompiledMaskingConfig -------------------------------------------------------

constexpr char kCompiledMaskingConfigDoc[] = "The compiled policy that maskers and MaskingSession read.";

constexpr char kFromMaskingConfigDoc[] =
    "Compile a masking policy.\n\nRaises:\n    MaskingConfigError: A rule or deny pattern is not a valid regular "
    "expression.";

PyObject* from_masking_config(PyObject* m, const Args& a) {
  PyObject* cls = a[0];
  PyObject* config = a[1];
  Ref mode = getattr(config, "mode");
  Ref masking_mode = mode ? global(m, "MaskingMode") : Ref();
  Ref fail_open = masking_mode ? getattr(masking_mode.get(), "FAIL_OPEN") : Ref();
  if (!fail_open) return nullptr;
  if (mode.get() == fail_open.get()) {
    Ref logger = global(m, "logger");
    if (!logger || !call_method(logger.get(), "warning",
                                {str("Masking mode FAIL_OPEN: an attribute whose masking fails is exported unmasked. "
                                     "This mode is for non-production use only; use MaskingMode.FAIL_CLOSED "
                                     "instead.")
                                     .get()}))
      return nullptr;
  }
  Ref rule_cls = global(m, "CompiledMaskingRule");
  Ref rules = rule_cls ? getattr(config, "rules") : Ref();
  Ref it = rules ? Ref::steal(PyObject_GetIter(rules.get())) : Ref();
  Ref compiled = it ? Ref::steal(PyList_New(0)) : Ref();
  if (!compiled) return nullptr;
  while (Ref rule = Ref::steal(PyIter_Next(it.get()))) {
    Ref one = call_method(rule_cls.get(), "from_masking_rule", {rule.get()});
    if (!one || PyList_Append(compiled.get(), one.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  Ref compiled_rules = Ref::steal(PyList_AsTuple(compiled.get()));
  Ref deny_cls = compiled_rules ? global(m, "CompiledDenyFields") : Ref();
  Ref deny_fields = deny_cls ? getattr(config, "deny_fields") : Ref();
  Ref compiled_deny = deny_fields ? call_method(deny_cls.get(), "from_deny_fields", {deny_fields.get()}) : Ref();
  if (!compiled_deny) return nullptr;
  Ref mode_now = getattr(config, "mode");
  Ref on_report = mode_now ? getattr(config, "on_report") : Ref();
  if (!on_report) return nullptr;
  return build_record(cls, {{"rules", compiled_rules.get()},
                            {"deny_fields", compiled_deny.get()},
                            {"mode", mode_now.get()},
                            {"on_report", on_report.get()}})
      .release();
}

int define_CompiledMaskingConfig(PyObject* m) {
  static constexpr FunctionDef kFromMaskingConfig{
      {"from_masking_config", {{"cls"}, {"config"}}}, from_masking_config, kFromMaskingConfigDoc};
  return record(m, "CompiledMaskingConfig", kCompiledMaskingConfigDoc)
      .field("rules", "tuple[CompiledMaskingRule, ...]")
      .field("deny_fields", "CompiledDenyFields")
      .field("mode", "MaskingMode")
      .field("on_report", "OnReportHook | None")
      .attr("from_masking_config", make_classmethod(m, kFromMaskingConfig))
      .define();
}

// --- module body -----------------------------------------------------------------

constexpr const char* kImports[] = {
    "import logging",
    "import re",
    "from dataclasses import dataclass",
    "from enum import Enum",
    "from typing import Callable, Final, Literal",
    "from oxlo_observability.errors import MaskingConfigError",
};

constexpr Constant kConstants[] = {
    {"logger", "logging.getLogger(__name__)"},
    {"_VALID_RULE_NAME", R"(re.compile(r'[A-Za-z_]\w*\Z', re.ASCII))"},
};

// DEFAULT_RULES holds the built-in rules themselves, in the class's order.
constexpr Constant kDefaultRules[] = {
    {"DEFAULT_RULES", "tuple(vars(BuiltInMaskingRule)[name] for name in BuiltInMaskingRule.__annotations__)",
     "Final[tuple[MaskingRule, ...]]"},
};

constexpr Constant kEmptyDenyFields[] = {{"EMPTY_DENY_FIELDS", "DenyFields()"}};

constexpr Constant kOnReportHook[] = {{"OnReportHook", "Callable[[MaskingReport], None]"}};

constexpr FunctionDef kFunctions[] = {
    {{"masking_config_default_on_report", {{"report"}}}, default_on_report, kDefaultOnReportDoc},
};

constexpr Constant kDefaultConfig[] = {
    {"DEFAULT_MASKING_CONFIG", "MaskingConfig(rules=DEFAULT_RULES, deny_fields=EMPTY_DENY_FIELDS)"},
};

int exec_config(PyObject* m) {
  if (bind_imports(m, kImports) < 0 || bind_constants(m, kConstants) < 0) return -1;
  if (define_MaskingRule(m) < 0 || define_CompiledMaskingRule(m) < 0) return -1;
  if (define_BuiltInMaskingRule(m) < 0 || bind_constants(m, kDefaultRules) < 0) return -1;
  if (define_DenyFields(m) < 0 || define_CompiledDenyFields(m) < 0) return -1;
  if (bind_constants(m, kEmptyDenyFields) < 0 || define_MaskingMode(m) < 0) return -1;
  if (define_MaskingPatternSource(m) < 0 || define_MaskingFailureGroup(m) < 0) return -1;
  if (define_MaskingReport(m) < 0 || bind_constants(m, kOnReportHook) < 0) return -1;
  if (bind_functions(m, kFunctions) < 0) return -1;
  if (define_MaskingConfig(m) < 0 || define_CompiledMaskingConfig(m) < 0) return -1;
  return bind_constants(m, kDefaultConfig);
}

}  // namespace

OXLO_MODULE(config, "Masking policy, built-in rules, compiled policy and failure reports.", exec_config)
