"""The Sentry transaction-event masker written in plain Python: the baseline that
bench/sentry_masking.py measures the native masker against, and the reference the
tests hold it to. Same walk, same guarded calls, same rewriting of JSON-valued
generative-AI attributes where their strings stand."""

import re
from collections.abc import Mapping, Sequence
from functools import partial

from oxlo_observability.traces.masking.session import MaskingPatternError, MaskingSession

_FREE_REGIONS = ("request", "user")


def mask_transaction_event(event, masking_config):
    with MaskingSession(masking_config) as session:
        _mask_transaction_name(event, masking_config, session)
        contexts = event.get("contexts")
        if isinstance(contexts, dict):
            trace = contexts.get("trace")
            _mask_span(trace, masking_config, session)
            if isinstance(trace, dict):
                _mask_transaction_name(trace.get("dynamic_sampling_context"), masking_config, session)
            _mask_otel_context(contexts.get("otel"), masking_config, session)
        for span in event.get("spans") or []:
            _mask_span(span, masking_config, session)
        for region in _FREE_REGIONS:
            if region in event:
                event[region] = _mask_free_region(event[region], masking_config, session)
    return event


def _mask_transaction_name(context, masking_config, session):
    if isinstance(context, dict) and isinstance(context.get("transaction"), str):
        context["transaction"] = session.mask(context["transaction"], partial(_mask_text, masking_config=masking_config))


def _mask_free_region(value, masking_config, session):
    if isinstance(value, str):
        return session.mask(value, partial(_mask_text, masking_config=masking_config))
    if isinstance(value, Mapping):
        return {k: _mask_free_region(v, masking_config, session) for k, v in value.items()}
    if isinstance(value, Sequence) and not isinstance(value, (bytes, bytearray)):
        return [_mask_free_region(v, masking_config, session) for v in value]
    return value


def _mask_otel_context(otel_context, masking_config, session):
    if isinstance(otel_context, dict) and isinstance(otel_context.get("attributes"), dict):
        otel_context["attributes"] = _mask_mapping(otel_context["attributes"], masking_config, session)


def _mask_span(span, masking_config, session):
    if not isinstance(span, dict):
        return
    if isinstance(span.get("data"), dict):
        span["data"] = _mask_mapping(span["data"], masking_config, session)
    for key in ("op", "description"):
        if isinstance(span.get(key), str):
            span[key] = session.mask(span[key], partial(_mask_text, masking_config=masking_config))


def _mask_mapping(mapping, masking_config, session):
    out = {}
    for key, value in mapping.items():
        out[key] = session.mask(value, partial(_mask_entry, key, masking_config=masking_config))
    return out


_GEN_AI_JSON_ATTRIBUTES = frozenset({
    "gen_ai.input.messages", "gen_ai.output.messages", "gen_ai.tool.call.arguments", "gen_ai.tool.call.result",
    "gen_ai.request.messages", "gen_ai.response.text", "gen_ai.tool.input", "gen_ai.tool.output",
})


def _mask_entry(key, value, masking_config):
    json_valued = False
    if isinstance(key, str):
        if _is_denied(key, masking_config):
            return masking_config.deny_fields.mask
        json_valued = key in _GEN_AI_JSON_ATTRIBUTES
    return _mask_value(value, masking_config, json_valued)


def _mask_value(value, masking_config, json_valued=False):
    if isinstance(value, str):
        return _mask_json_text(value, masking_config) if json_valued else _mask_text(value, masking_config)
    if isinstance(value, Sequence) and not isinstance(value, (bytes, bytearray)):
        return [_mask_value(v, masking_config, json_valued) for v in value]
    return value


def _mask_text(text, masking_config):
    for rule in masking_config.rules:
        try:
            text = rule.pattern.sub(rule.placeholder, text)
        except Exception as exc:
            raise MaskingPatternError(kind="rule", pattern=rule.name) from exc
    return text


def _is_denied(key, masking_config):
    for pattern in masking_config.deny_fields.fields:
        try:
            if pattern.match(key) is not None:
                return True
        except Exception as exc:
            raise MaskingPatternError(kind="deny_field", pattern=pattern.pattern) from exc
    return False


# ---------------------------------------------------------------------------
# JSON text as Python's json reads it (RFC 8259, and NaN, Infinity and
# -Infinity as numbers) rewritten where its strings stand.

_SPACE = re.compile(r"[ \t\n\r]*")
_STRING = re.compile(r'"(?:[^"\\\x00-\x1f]++|\\(?:["\\/bfnrt]|u[0-9a-fA-F]{4}))*+"')
_NUMBER = re.compile(r"-?(?:(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?|Infinity)|NaN")
_LITERAL = re.compile(r"true|false|null")
_ESCAPE = re.compile(r"\\(?:u([dD][89abAB][0-9a-fA-F]{2})\\u([dD][c-fC-F][0-9a-fA-F]{2})|u([0-9a-fA-F]{4})|(.))",
                     re.DOTALL)
_SHORT = {'"': '"', "\\": "\\", "/": "/", "b": "\b", "f": "\f", "n": "\n", "r": "\r", "t": "\t"}
_UNSAFE = re.compile(r'[\x00-\x1f"\\\ud800-\udfff]')
_NAMED = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r", "\t": "\\t"}


def _json_tokens(text):
    """The scalar tokens of `text` as (kind, begin, end, member) when it is one
    JSON document, else None. A member's value has its name just before it."""
    tokens, open_, n = [], [], len(text)
    pos = _SPACE.match(text).end()
    member = False
    while True:
        if pos >= n:
            return None
        c = text[pos]
        if c in "{[":
            obj = c == "{"
            pos = _SPACE.match(text, pos + 1).end()
            if text.startswith("}" if obj else "]", pos):
                pos += 1
            else:
                open_.append(obj)
                if obj and (pos := _name(text, pos, tokens)) is None:
                    return None
                member = obj
                continue
        else:
            if c == '"':
                kind, m = "string", _STRING.match(text, pos)
            elif c == "-" or "0" <= c <= "9" or c in "NI":
                kind, m = "number", _NUMBER.match(text, pos)
            else:
                kind, m = "literal", _LITERAL.match(text, pos)
            if m is None:
                return None
            tokens.append((kind, pos, m.end(), member))
            pos = m.end()
        while True:
            pos = _SPACE.match(text, pos).end()
            if not open_:
                return tokens if pos == n else None
            if pos >= n:
                return None
            obj = open_[-1]
            if text[pos] == ("}" if obj else "]"):
                pos += 1
                open_.pop()
                continue
            if text[pos] != ",":
                return None
            pos = _SPACE.match(text, pos + 1).end()
            if obj and (pos := _name(text, pos, tokens)) is None:
                return None
            member = obj
            break


def _name(text, pos, tokens):
    m = _STRING.match(text, pos)
    if m is None:
        return None
    tokens.append(("string", pos, m.end(), False))
    pos = _SPACE.match(text, m.end()).end()
    if not text.startswith(":", pos):
        return None
    return _SPACE.match(text, pos + 1).end()


def _unescape(m):
    high, low, code, short = m.groups()
    if high:
        return chr(0x10000 + ((int(high, 16) - 0xD800) << 10) + int(low, 16) - 0xDC00)
    if code:
        return chr(int(code, 16))
    return _SHORT[short]


def _decode(token):
    content = token[1:-1]
    return _ESCAPE.sub(_unescape, content) if "\\" in content else content


def _quote(text):
    if not isinstance(text, str):
        raise TypeError(f"a masking rule returned {type(text).__name__}, not str")
    return '"' + _UNSAFE.sub(lambda m: _NAMED.get(m.group(), "\\u%04x" % ord(m.group())), text) + '"'


def _mask_json_text(text, masking_config):
    tokens = _json_tokens(text)
    if tokens is None:
        return _mask_text(text, masking_config)
    masked = {}
    for i, (kind, begin, end, member) in enumerate(tokens):
        own = _decode(text[begin:end]) if kind == "string" else text[begin:end]
        if kind != "literal":
            result = _mask_text(own, masking_config)
            if result != own:
                _quote(result)
                masked[i] = result
        if member:
            _, name_begin, name_end, _ = tokens[i - 1]
            prefix = _quote(masked[i - 1] if i - 1 in masked else _decode(text[name_begin:name_end])) + ": "
            if i in masked or kind == "string":
                pair = prefix + _quote(masked.get(i, own))
            else:
                pair = prefix + own
            result = _mask_text(pair, masking_config)
            if result != pair:
                _quote(result)
                if result.startswith(prefix):
                    result = result[len(prefix):]
                if result.startswith('"'):
                    result = result[1:]
                if result.endswith('"'):
                    result = result[:-1]
                masked[i] = result
    if not masked:
        return text
    out, pos = [], 0
    for i in sorted(masked):
        _, begin, end, _ = tokens[i]
        out += [text[pos:begin], _quote(masked[i])]
        pos = end
    out.append(text[pos:])
    return "".join(out)
