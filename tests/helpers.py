"""Small helpers shared by several test files."""

import importlib.util
import logging
import re


class RaisingPattern:
    """A compiled-pattern stand-in whose substitution fails on text holding "boom"."""

    pattern = "boom"

    def sub(self, repl, text):
        if "boom" in text:
            raise ValueError("exploded")
        return re.sub(r"\d+", repl, text)


def record(msg, args=()):
    """A log record as a logger call would make it."""
    return logging.LogRecord("test", logging.INFO, __file__, 1, msg, args, None)


def fresh_copy(name):
    """A new module object of `name`, outside sys.modules, as a second import makes it."""
    spec = importlib.util.find_spec(name)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module
