import logging
import threading

import pytest

from oxlo_observability.traces.masking import session as session_module
from oxlo_observability.traces.masking.config import (
    EMPTY_DENY_FIELDS,
    CompiledMaskingConfig,
    MaskingMode,
    MaskingPatternSource,
    MaskingReport,
)
from oxlo_observability.traces.masking.session import (
    DROPPED_VALUE,
    MaskingPatternError,
    MaskingSession,
    _deliver,
    _qualified_name,
)

LOGGER = "oxlo_observability.traces.masking.session"


def policy(mode=MaskingMode.FAIL_CLOSED, on_report=None):
    return CompiledMaskingConfig(rules=(), deny_fields=EMPTY_DENY_FIELDS, mode=mode, on_report=on_report)


def raising(exc):
    def masker(value):
        raise exc

    return masker


def labelled(kind, pattern, cause):
    """A masker raising MaskingPatternError from `cause`, as a backend does."""

    def masker(value):
        try:
            raise cause
        except Exception as caught:
            raise MaskingPatternError(kind=kind, pattern=pattern) from caught

    return masker


class Reports(list):
    def __call__(self, report):
        self.append(report)


# --- MaskingPatternError ------------------------------------------------------------


def test_pattern_error():
    error = MaskingPatternError(kind="deny_field", pattern="^token")
    assert isinstance(error, Exception)
    assert str(error) == "masking deny_field '^token' raised"
    assert error.source == MaskingPatternSource(kind="deny_field", pattern="^token")


def test_pattern_error_reaches_its_base_when_the_module_name_is_rebound(monkeypatch):
    class Sub(MaskingPatternError):
        pass

    monkeypatch.setattr(session_module, "MaskingPatternError", Sub)
    assert Sub(kind="rule", pattern="EMAIL").args == ("masking rule 'EMAIL' raised",)
    with pytest.raises(TypeError):
        MaskingPatternError("rule", "EMAIL")
    with pytest.raises(TypeError):
        MaskingPatternError(kind="rule")


def test_module_globals():
    assert DROPPED_VALUE == "[Dropped]"
    assert isinstance(session_module._delivering, threading.local)
    assert session_module.logger is logging.getLogger(LOGGER)


@pytest.mark.parametrize(
    "cls,name",
    [
        (ValueError, "ValueError"),
        (KeyError, "KeyError"),
        (MaskingPatternError, "oxlo_observability.traces.masking.session.MaskingPatternError"),
    ],
)
def test_qualified_name(cls, name):
    assert _qualified_name(cls) == name


def test_qualified_name_nested():
    class Outer:
        class Inner(Exception):
            pass

    Outer.Inner.__module__ = "app.errors"
    Outer.Inner.__qualname__ = "Outer.Inner"
    assert _qualified_name(Outer.Inner) == "app.errors.Outer.Inner"


# --- mask -------------------------------------------------------------------------------


def test_success_returns_the_maskers_result():
    with MaskingSession(policy()) as s:
        assert s.mask("a", str.upper) == "A"


@pytest.mark.parametrize("mode,fallback", [(MaskingMode.FAIL_CLOSED, "[Dropped]"), ("fail_open", "[Dropped]")])
def test_fail_closed_drops(mode, fallback):
    s = MaskingSession(policy(mode))
    assert s.mask(object(), raising(ValueError("x"))) == fallback


def test_fail_open_returns_the_same_object():
    value = ["secret"]
    s = MaskingSession(policy(MaskingMode.FAIL_OPEN))
    assert s.mask(value, raising(ValueError("x"))) is value


def test_base_exception_propagates_unrecorded():
    reports = Reports()
    with pytest.raises(KeyboardInterrupt):
        with MaskingSession(policy(on_report=reports)) as s:
            s.mask("a", raising(ValueError("first")))
            s.mask("b", raising(KeyboardInterrupt()))
    (report,) = reports
    assert report.total_failures == 1 and report.groups[0].error_type == "ValueError"


# --- grouping and the report -----------------------------------------------------------


def test_groups_by_source_and_class():
    reports = Reports()
    with MaskingSession(policy(on_report=reports)) as s:
        for i in range(3):
            s.mask(i, labelled("rule", "EMAIL", ValueError(f"message {i}")))
        s.mask(0, labelled("rule", "EMAIL", TypeError("t")))
        s.mask(0, labelled("deny_field", "EMAIL", ValueError("d")))
    (report,) = reports
    assert report.mode is MaskingMode.FAIL_CLOSED
    summary = [(g.source, g.error_type, g.error_message, g.count) for g in report.groups]
    assert summary == [
        (MaskingPatternSource(kind="rule", pattern="EMAIL"), "ValueError", "message 0", 3),
        (MaskingPatternSource(kind="rule", pattern="EMAIL"), "TypeError", "t", 1),
        (MaskingPatternSource(kind="deny_field", pattern="EMAIL"), "ValueError", "d", 1),
    ]
    first = report.groups[0].exception
    assert type(first) is ValueError and str(first) == "message 0"


def test_pattern_error_without_exception_cause_counts_outside_any_pattern():
    reports = Reports()
    with MaskingSession(policy(on_report=reports)) as s:
        s.mask(0, raising(MaskingPatternError(kind="rule", pattern="EMAIL")))

        def base_cause(value):
            error = MaskingPatternError(kind="rule", pattern="X")
            error.__cause__ = KeyboardInterrupt()
            raise error

        s.mask(0, base_cause)
    (report,) = reports
    (g,) = report.groups
    assert g.source is None and g.count == 2
    assert g.error_type == "oxlo_observability.traces.masking.session.MaskingPatternError"
    assert g.error_message == "masking rule 'EMAIL' raised"


def test_unprintable_exception():
    class Unprintable(Exception):
        def __str__(self):
            raise RuntimeError("no")

    reports = Reports()
    with MaskingSession(policy(on_report=reports)) as s:
        s.mask(0, raising(Unprintable()))
    assert reports[0].groups[0].error_message == f"<unprintable {Unprintable.__qualname__}>"


def test_groups_sorted_by_count_stably():
    reports = Reports()
    with MaskingSession(policy(on_report=reports)) as s:
        for pattern, n in [("g1", 1), ("g2", 3), ("g3", 1), ("g4", 3)]:
            for _ in range(n):
                s.mask(0, labelled("rule", pattern, ValueError()))
    assert [g.source.pattern for g in reports[0].groups] == ["g2", "g4", "g1", "g3"]
    assert isinstance(reports[0].groups, tuple)


def test_close_once_and_only_with_failures():
    reports = Reports()
    s = MaskingSession(policy(on_report=reports))
    s.close()
    assert reports == []
    s = MaskingSession(policy(on_report=reports))
    s.mask(0, raising(ValueError()))
    s.close()
    s.close()
    assert len(reports) == 1
    # after close: still answers by mode, never reports
    assert s.mask(0, raising(ValueError())) == "[Dropped]"
    s.close()
    assert len(reports) == 1


class _Failures(dict):
    """Failures whose items() are not key and entry pairs, or change while read."""

    def __init__(self, items):
        super().__init__(x=1)
        self._items = items

    def items(self):
        return self._items


class _ClearsOnCall:
    def __init__(self, items):
        self.items = items

    def __call__(self, *args, **kwargs):
        self.items.clear()
        return _qualified_name(*args, **kwargs)


@pytest.mark.parametrize(
    "items, error",
    [
        ([12345], TypeError),
        ([(1, 2, 3)], ValueError),
        ([("k",)], ValueError),
        ([((None, ValueError), 7)], TypeError),
        ([((None, ValueError, "extra"), [1, ValueError(), "m"])], ValueError),
        ([((None,), [1, ValueError(), "m"])], ValueError),
        ([((None, ValueError), [1, ValueError()])], ValueError),
        ([((None, ValueError), [1, ValueError(), "m", "extra"])], ValueError),
    ],
)
def test_close_reads_replaced_failures_as_python_unpacks_them(items, error):
    s = MaskingSession(policy(on_report=Reports()))
    s._failures = _Failures(items)
    with pytest.raises(error):
        s.close()


def test_close_reads_failures_from_a_snapshot(monkeypatch):
    reports = Reports()
    s = MaskingSession(policy(on_report=reports))
    s.mask(0, raising(ValueError("v")))
    s.mask(0, raising(KeyError("k")))
    items = list(dict.items(s._failures))
    s._failures = _Failures(items)
    monkeypatch.setattr(session_module, "_qualified_name", _ClearsOnCall(items))
    s.close()
    assert [g.error_type for g in reports[0].groups] == ["ValueError", "KeyError"]


def test_no_hook_logs_nothing(caplog):
    caplog.set_level(logging.DEBUG)
    with MaskingSession(policy(on_report=None)) as s:
        s.mask(0, raising(ValueError()))
    assert not caplog.records


def test_traversal_error_propagates_after_report():
    reports = Reports()
    error = LookupError("walk")
    with pytest.raises(LookupError) as info:
        with MaskingSession(policy(on_report=reports)) as s:
            s.mask(0, raising(ValueError()))
            s.mask(0, raising(ValueError()))
            raise error
    assert info.value is error
    assert reports[0].total_failures == 2


def test_enter_returns_self_and_exit_never_suppresses():
    s = MaskingSession(policy())
    assert s.__enter__() is s
    assert s.__exit__(ValueError, ValueError(), None) is None


# --- delivery -----------------------------------------------------------------------------


def test_raising_hook_is_logged_and_called_again(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    calls = []

    def hook(report):
        calls.append(report)
        raise RuntimeError("hook down")

    for _ in range(2):
        with MaskingSession(policy(on_report=hook)) as s:
            s.mask(0, raising(ValueError()))
    assert len(calls) == 2
    assert [r.getMessage() for r in caplog.records] == [
        f"masking report hook {hook!r} raised; the report was dropped"
    ] * 2
    record = caplog.records[0]
    assert record.levelno == logging.ERROR
    assert isinstance(record.exc_info[1], RuntimeError) and record.exc_info[2] is not None
    assert not getattr(session_module._delivering, "active", False)


def test_flag_reset_after_base_exception_from_hook():
    def hook(report):
        raise KeyboardInterrupt

    s = MaskingSession(policy(on_report=hook))
    s.mask(0, raising(ValueError()))
    with pytest.raises(KeyboardInterrupt):
        s.close()
    assert session_module._delivering.active is False
    assert s._closed and s._failures == {}


def test_flag_reset_when_logging_fails(monkeypatch):
    def hook(report):
        raise RuntimeError("hook")

    def broken(*args, **kwargs):
        raise OSError("log down")

    monkeypatch.setattr(session_module.logger, "exception", broken)
    s = MaskingSession(policy(on_report=hook))
    s.mask(0, raising(ValueError()))
    with pytest.raises(OSError) as info:
        s.close()
    assert isinstance(info.value.__context__, RuntimeError)
    assert session_module._delivering.active is False


def test_nested_delivery_dropped_on_same_thread_only():
    inner_reports = Reports()
    other_thread_reports = Reports()
    outer_calls = []

    def inner_session(reports):
        with MaskingSession(policy(on_report=reports)) as s:
            s.mask(0, raising(ValueError()))

    def outer_hook(report):
        outer_calls.append(report)
        inner_session(inner_reports)  # same thread: dropped
        t = threading.Thread(target=inner_session, args=(other_thread_reports,))
        t.start()
        t.join()

    inner_session(outer_hook)
    assert len(outer_calls) == 1
    assert inner_reports == []
    assert len(other_thread_reports) == 1
    # once the outer hook returned, delivery on this thread works again
    inner_session(inner_reports)
    assert len(inner_reports) == 1


def test_deliver_none_and_active_flag():
    report = MaskingReport(mode=MaskingMode.FAIL_CLOSED, groups=())
    assert _deliver(None, report) is None
    reports = Reports()
    session_module._delivering.active = True
    try:
        _deliver(reports, report)
    finally:
        session_module._delivering.active = False
    assert reports == []
    _deliver(reports, report)
    assert reports == [report]


def test_mask_on_subclass_and_by_keyword():
    class Sub(MaskingSession):
        pass

    s = Sub(policy())
    assert s.mask(value="v", masker=str.upper) == "V"
    assert s.mask(1, raising(ValueError())) == "[Dropped]"
    assert list(vars(MaskingSession))[2:8] == ["__init__", "mask", "close", "__enter__", "__exit__", "_record"]
