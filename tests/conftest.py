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
