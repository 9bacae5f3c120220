"""Functions and methods that the function-instrumentor tests wrap in place."""

import asyncio
import functools
import time

CALLS = []


def decorate(func):
    @functools.wraps(func)
    def inner(*args, **kwargs):
        return func(*args, **kwargs)

    return inner


def plain(x, y=0):
    CALLS.append("plain")
    return x + y


@decorate
def decorated(x):
    CALLS.append("decorated")
    return x * 3


async def coro(x, delay=0.0):
    CALLS.append("coro")
    await asyncio.sleep(delay)
    return x * 2


def returns_awaitable():
    return asyncio.sleep(0)


def generator():
    yield 1


async def agen():
    yield 1


class Base:
    def meth(self, a, b=None):
        CALLS.append("meth")
        return (a, b)

    @staticmethod
    def st(x):
        CALLS.append("st")
        return x

    @classmethod
    def cm(cls, x):
        CALLS.append("cm")
        return cls.__name__

    @classmethod
    async def acm(cls):
        CALLS.append("acm")
        return cls.__name__

    class Inner:
        def m(self):
            return "inner"


class Sub(Base):
    pass


# Targets of the layering sequences: wrapped by us and by another library,
# unwrapped and wrapped again, in any order.
def layered(x):
    return x + 1


@decorate
def layered_decorated(x):
    return x * 2


async def layered_coro(x):
    return x - 1


class Layered:
    def meth(self, x):
        return ("meth", x)

    @staticmethod
    def st(x):
        return ("st", x)

    @classmethod
    def cm(cls, x):
        return (cls.__name__, x)

    def through_instance(self, x):
        return ("through instance", x)


class LayeredSub(Layered):
    pass


def slow(seconds):
    time.sleep(seconds)
    return seconds
