"""Per-value cost of the masking engine: the value rules applied through the
native routine against the same rules looped in Python, and the session's
overhead on the success path."""

import pathlib
import sys
import timeit

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "build" / "cpp-tests" / "testing"))

from oxlo_observability import DEFAULT_MASKING_CONFIG  # noqa: E402
from oxlo_observability.traces.masking.config import CompiledMaskingConfig  # noqa: E402
from oxlo_observability.traces.masking.session import MaskingSession  # noqa: E402

try:
    from _masking_testing import apply_value_rules  # built by `make test-cpp`
except ImportError:
    apply_value_rules = None

CONFIG = CompiledMaskingConfig.from_masking_config(DEFAULT_MASKING_CONFIG)
VALUES = {
    "short clean": "GET /api/v1/orders",
    "short dirty": "user alice@example.com from 10.0.0.1",
    "1 KiB clean": "lorem ipsum dolor sit amet " * 38,
}


def python_rules(text):
    for rule in CONFIG.rules:
        text = rule.pattern.sub(rule.placeholder, text)
    return text


def per_call_ns(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=5)) / number * 1e9


def run():
    print(f"{'value':<14}{'python loop':>14}{'native seam':>14}{'session.mask':>15}")
    session = MaskingSession(CONFIG)
    identity = lambda v: v  # noqa: E731
    for label, text in VALUES.items():
        n = 2000
        py = per_call_ns(lambda: python_rules(text), n)
        native = per_call_ns(lambda: apply_value_rules(CONFIG, text), n) if apply_value_rules else float("nan")
        mask = per_call_ns(lambda: session.mask(text, identity), 200000)
        print(f"{label:<14}{py:>11.0f} ns{native:>11.0f} ns{mask:>12.0f} ns")


if __name__ == "__main__":
    run()
