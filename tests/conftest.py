import pathlib
import sys

# Test-only extension modules built beside the C++ unit tests.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "build" / "cpp-tests" / "testing"))
