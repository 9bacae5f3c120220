"""The plain context key older OpenTelemetry instrumentations still set to keep
instrumentation out, as a context manager beside the API's own."""

import contextlib

from opentelemetry import context


@contextlib.contextmanager
def suppress_plain_key():
    token = context.attach(context.set_value("suppress_instrumentation", True))
    try:
        yield
    finally:
        context.detach(token)
