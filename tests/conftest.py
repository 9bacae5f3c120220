import os
import pathlib
import sys

# Test-only extension modules built beside the C++ unit tests (or beside the
# sanitizer build's, which names its own directory).
_TESTING = os.environ.get("OXLO_TESTING_DIR") or pathlib.Path(__file__).resolve().parent.parent / "build" / "cpp-tests" / "testing"
sys.path.insert(0, str(_TESTING))


# --- Loopback OTLP receivers -------------------------------------------------

import pytest  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from otlp_receivers import GrpcReceiver, HttpReceiver  # noqa: E402
from sentry_ingest import SentryIngest  # noqa: E402
from http_peer import Peer  # noqa: E402
from opentelemetry import trace  # noqa: E402
from opentelemetry.util._once import Once  # noqa: E402


@pytest.fixture
def grpc_receiver():
    receiver = GrpcReceiver()
    yield receiver
    receiver.stop()


@pytest.fixture
def http_receiver():
    receiver = HttpReceiver()
    yield receiver
    receiver.stop()


# --- Loopback Sentry ingest endpoint ------------------------------------------


@pytest.fixture
def ingest():
    server = SentryIngest()
    yield server
    server.stop()


# --- A loopback HTTP peer, one per test module ------------------------------------


@pytest.fixture(scope="module")
def peer():
    p = Peer()
    yield p
    p.stop()


# --- The global tracer provider -----------------------------------------------------


@pytest.fixture
def use_global_provider():
    """Installs a global tracer provider for one test, then puts the earlier one back
    (the reset OpenTelemetry's own test helpers do)."""
    saved = (trace._TRACER_PROVIDER_SET_ONCE, trace._TRACER_PROVIDER)

    def use(provider):
        trace._TRACER_PROVIDER_SET_ONCE = Once()
        trace._TRACER_PROVIDER = None
        trace.set_tracer_provider(provider)

    yield use
    trace._TRACER_PROVIDER_SET_ONCE, trace._TRACER_PROVIDER = saved
