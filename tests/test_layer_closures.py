"""The layer's closures: function objects made at run time in C++."""

import gc
import inspect
import weakref

import pytest

import _closure_testing as ct
from helpers import fresh_copy


def test_calls_and_parses_like_a_function():
    add = ct.make_adder(10)
    assert add(1) == 11 and add(1, twice=True) == 21 and add(value=2) == 12
    with pytest.raises(TypeError, match="add"):
        add()
    assert str(inspect.signature(add)) == "(value, *, twice=False)"
    assert (add.__name__, add.__qualname__, add.__doc__, add.__module__) == (
        "add", "make_adder.<locals>.add", "Add the captured n.", "_closure_testing")
    assert repr(add).startswith("<function make_adder.<locals>.add at ")


def test_binds_as_a_method_and_keeps_attributes():
    class Box:
        plus = ct.make_adder(5)

    assert Box.plus is vars(Box)["plus"]
    with pytest.raises(TypeError):
        Box().plus()  # the instance arrives as `value`, as with a def'd function
    Box.plus.marker = True
    assert vars(Box)["plus"].marker is True
    assert str(inspect.signature(Box().plus)) == "(*, twice=False)"


def test_each_closure_is_its_own_and_cycles_are_collected():
    first, second = ct.make_adder(1), ct.make_adder(2)
    assert first is not second and (first(0), second(0)) == (1, 2)
    holder = []
    looped = ct.make_adder(holder)
    holder.append(looped)  # closure -> captured list -> closure
    looped.self_ref = looped
    ref = weakref.ref(looped)
    del looped, holder
    gc.collect()
    assert ref() is None


def test_a_module_knows_its_own_closures_by_identity():
    add = ct.make_adder(3)
    assert ct.adder_captured(add) == (3,)
    # Not a closure of this module's function type running that code: a
    # plain function, another of its functions, another import's closure.
    other_import = fresh_copy("_closure_testing")
    for other in (lambda value: value, ct.make_adder, other_import.make_adder(3), 3):
        assert ct.adder_captured(other) is None
    assert other_import.adder_captured(other_import.make_adder(4)) == (4,)
