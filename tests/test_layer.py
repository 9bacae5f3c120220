"""The C API layer's constructs, seen from Python through a test-only module."""

import dataclasses
import enum
import inspect

import pytest

import _layer_testing as lt


def test_keyword_only_signature_and_parsing():
    assert str(inspect.signature(lt.configure)) == "(target, level=1, *, name, flag=None, **extra)"
    assert lt.configure("t", name="n") == ("t", 1, "n", None, {})
    assert lt.configure("t", 2, name="n", flag=True, other=3) == ("t", 2, "n", True, {"other": 3})


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        (("t",), {}, "configure() missing 1 required keyword-only argument: 'name'"),
        (("t", 1, 2), {"name": "n"}, "configure() takes 2 positional arguments but 3 were given"),
        (("t",), {"name": "n", "target": "u"}, "configure() got multiple values for argument 'target'"),
        ((), {"name": "n"}, "configure() missing 1 required positional argument: 'target'"),
    ],
)
def test_argument_errors_read_like_python(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        lt.configure(*args, **kwargs)
    assert str(info.value) == message


def test_guard_catches_exception_only():
    error = ValueError("x")

    def raise_value():
        raise error

    assert lt.guarded_call(lambda: 5) == ("ok", 5)
    assert lt.guarded_call(raise_value) == ("caught", error)
    for exc in (KeyboardInterrupt, SystemExit, GeneratorExit):
        def raise_base(exc=exc):
            raise exc()

        with pytest.raises(exc):
            lt.guarded_call(raise_base)


def test_raise_from_sets_cause_and_context():
    cause = KeyError("k")

    def fail():
        raise cause

    with pytest.raises(RuntimeError) as info:
        lt.wrap_failure(fail)
    assert info.value.__cause__ is cause
    assert info.value.__context__ is cause
    assert info.value.__suppress_context__ is True


def test_collaborators_are_looked_up_at_call_time(monkeypatch):
    assert lt.use_collaborator(1) == ("default", 1)
    monkeypatch.setattr(lt, "collaborator", lambda v: ("rebound", v))
    assert lt.use_collaborator(2) == ("rebound", 2)


def test_dataclass_is_real_frozen_and_keyword_only():
    assert dataclasses.is_dataclass(lt.Point)
    assert [f.name for f in dataclasses.fields(lt.Point)] == ["name", "x"]
    p = lt.Point(name="a")
    assert repr(p) == "Point(name='a', x=0)"
    assert p == lt.Point(name="a", x=0) and hash(p) == hash(lt.Point(name="a", x=0))
    with pytest.raises(dataclasses.FrozenInstanceError):
        p.x = 1
    with pytest.raises(TypeError):
        lt.Point("a")
    assert dataclasses.replace(p, x=3).x == 3
    assert lt.Point.__doc__ == "A named point."
    assert lt.Point.__module__ == "_layer_testing"
    assert p.describe() == "a" and p.describe(upper=True) == "A"
    assert str(inspect.signature(p.describe)) == "(*, upper=False)"
    assert str(inspect.signature(lt.Point.describe)) == "(self, *, upper=False)"


def test_enum_and_metaclass_keyword():
    assert issubclass(lt.Color, enum.Enum)
    assert [m.value for m in lt.Color] == ["red", "blue"]
    assert lt.Color.__doc__ == "Two colours." and lt.Color.__module__ == "_layer_testing"
    assert type(lt.Meta).__name__ == "ABCMeta" and lt.Meta.__mro__[1].__name__ == "Sized"


def test_module_state_is_per_module_object():
    import importlib.util
    import sys

    first = lt.remember("a")
    spec = importlib.util.find_spec("_layer_testing")
    second = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(second)
    # A fresh module object starts with its own state; the first keeps its own.
    assert second.remember("b") == 1
    assert lt.remember("c") == first + 1
    del second
    import gc

    gc.collect()
    assert lt.remember("d") == first + 2
    assert sys.modules["_layer_testing"] is lt


def test_method_descriptor_calls_bound_and_through_the_class():
    c = lt.Counter()
    start = lt.remember("x")
    assert c.count("a") == start + 1
    assert lt.Counter.count(c, "b", times=2) == start + 3
    bound = c.count
    assert bound("c") == start + 4
    assert str(inspect.signature(lt.Counter.count)) == "(self, /, value, *, times=1)"
    assert lt.Counter.count.__qualname__ == "Counter.count"
    assert lt.Counter.count.__doc__ == "Append the value to the module's list."
    with pytest.raises(TypeError, match="doesn't apply to a 'int' object"):
        lt.Counter.count(1, "a")
    with pytest.raises(TypeError, match="needs an argument"):
        lt.Counter.count()
    with pytest.raises(TypeError, match="doesn't apply to a 'int' object"):
        lt.Counter.count.__get__(1, int)


def test_method_descriptor_keeps_the_module_it_was_made_for():
    import gc
    import importlib.util

    spec = importlib.util.find_spec("_layer_testing")
    second = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(second)
    old, new = lt.Counter(), second.Counter()
    before = lt.remember("x")
    assert new.count("n") == 1
    assert old.count("o") == before + 1
    del second
    gc.collect()
    assert new.count("n") == 2


def test_a_null_argument_fails_the_call():
    with pytest.raises(SystemError, match="null object passed to a call"):
        lt.call_with_null(print)


def test_names_from_a_reused_buffer_are_told_apart():
    class Obj:
        alpha, beta, gamma = 1, 2, 3

    assert lt.read_names(Obj, ["alpha", "beta", "gamma", "alpha"]) == [1, 2, 3, 1]


class _ShrinksOnDel:
    """Empties `seq` when it goes: a slot's old object released mid-read would shrink what is read."""

    def __init__(self, seq):
        self.seq = seq

    def __del__(self):
        self.seq.clear()


@pytest.mark.parametrize("kind", [list, iter], ids=["list", "iterator"])
def test_unpack_holds_every_item_before_a_slot_lets_its_old_object_go(kind):
    items = ["first", "second"]
    seq = list(items)
    source = seq if kind is list else iter(seq)
    assert lt.unpack_over(source, lambda: _ShrinksOnDel(seq)) == ("first", "second")
    assert seq == []


def test_super_in_a_class_method_and_a_property_is_the_class_they_were_made_for():
    obj = lt.Supered()
    assert lt.Supered.seen_by_classmethod() == (lt.Supered, lt.Supered)
    assert obj.seen_by_property == (lt.Supered, obj)

    class Sub(lt.Supered):
        pass

    sub = Sub()
    assert Sub.seen_by_classmethod() == (lt.Supered, Sub) and sub.seen_by_property == (lt.Supered, sub)
