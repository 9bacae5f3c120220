# Set-up, build, test and demo. Every target creates .venv when it is missing.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
# python3.13 from PATH, else pyenv's install of it.
PYTHON313 ?= $(shell for p in python3.13 $$HOME/.pyenv/versions/3.13*/bin/python3.13 /usr/local/bin/python3.13 /usr/bin/python3.13; do \
	  $$p -c 'import sys; assert sys.version_info[:2] == (3, 13)' >/dev/null 2>&1 && { echo $$p; break; }; done)
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# A warning fails the build; `make WERROR=OFF` lets one through while working.
WERROR ?= ON
SOURCES := $(shell find src -name '*.cpp' -o -name '*.hpp' -o -name '*.pyi' -o -name py.typed) CMakeLists.txt pyproject.toml

.PHONY: all build test test-cpp test-py typecheck test-asan demo bench clean

all: build

$(VENV)/.deps: requirements-dev.txt constraints.txt $(wildcard platform/brenn_core/brenn_core/*.py) platform/brenn_core/pyproject.toml
	@test -n "$(PYTHON313)" || { echo "python3.13 not found" >&2; exit 1; }
	test -x $(PY) || $(PYTHON313) -m venv $(VENV)
	$(PY) -m pip install -q --disable-pip-version-check -r requirements-dev.txt -c constraints.txt
	$(PY) -m pip install -q --disable-pip-version-check --no-deps ./platform/brenn_core
	touch $@

$(VENV)/.built: $(VENV)/.deps $(SOURCES)
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PY) -m pip install -q --disable-pip-version-check \
	  --no-build-isolation --no-deps --config-settings=cmake.define.OXLO_WERROR=$(WERROR) .
	touch $@

build: $(VENV)/.built

TEST_SOURCES := $(wildcard tests/cpp/*.cpp tests/cpp/*.hpp tests/native/*.cpp)

# C++ unit tests and the test-only extension modules (build/cpp-tests/testing).
build/cpp-tests/.built: $(VENV)/.deps $(SOURCES) $(TEST_SOURCES)
	PATH=$(abspath $(VENV))/bin:$$PATH cmake -S . -B build/cpp-tests -G Ninja -DOXLO_BUILD_CPP_TESTS=ON -DOXLO_WERROR=$(WERROR) \
	  -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$(abspath $(PY)) >/dev/null
	PATH=$(abspath $(VENV))/bin:$$PATH cmake --build build/cpp-tests --target oxlo_tests -j $(JOBS)
	touch $@

test-cpp: build/cpp-tests/.built
	build/cpp-tests/oxlo_cpp_tests

test-py: build build/cpp-tests/.built
	$(PY) -m pytest -q -p no:cacheprovider tests

# The shipped stubs against the installed runtime, and a typed program using them.
typecheck: build
	$(PY) tests/typing/run_stubtest.py
	$(PY) -m mypy --strict --enable-error-code deprecated --config-file tests/typing/mypy.ini \
	  tests/typing/sample.py

test: test-cpp test-py typecheck

# The native modules, the test-only modules and the C++ unit tests built with
# AddressSanitizer and UndefinedBehaviorSanitizer, and the whole Python suite
# run against them in the ordinary interpreter with the sanitizer runtime
# preloaded. Python objects are allocated with malloc so that a borrowed
# reference used after its object died is caught; leak detection stays off
# (the interpreter keeps much alive until exit on purpose).
ASAN_DIR := build/asan
SANITIZE := -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
ASAN_ENV := ASAN_OPTIONS=detect_leaks=0:strict_init_order=1:check_initialization_order=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

$(ASAN_DIR)/.built: $(VENV)/.deps $(SOURCES) $(TEST_SOURCES)
	PATH=$(abspath $(VENV))/bin:$$PATH cmake -S . -B $(ASAN_DIR) -G Ninja -DOXLO_BUILD_CPP_TESTS=ON -DOXLO_WERROR=$(WERROR) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="$(SANITIZE)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$(SANITIZE)" -DCMAKE_MODULE_LINKER_FLAGS="$(SANITIZE)" \
	  -DCMAKE_SHARED_LINKER_FLAGS="$(SANITIZE)" -DPython_EXECUTABLE=$(abspath $(PY)) >/dev/null
	PATH=$(abspath $(VENV))/bin:$$PATH cmake --build $(ASAN_DIR) -j $(JOBS)
	touch $@

# The sanitizer runtimes of the compiler the build used. Sanitized frames are
# larger: the stack limit leaves room for the deepest recursion the
# interpreter allows (a container holding itself) before RecursionError.
ASAN_CXX = $$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' $(ASAN_DIR)/CMakeCache.txt)

test-asan: $(ASAN_DIR)/.built
	$(ASAN_ENV) $(ASAN_DIR)/oxlo_cpp_tests
	ulimit -s 65536 2>/dev/null || true; \
	$(ASAN_ENV) LD_PRELOAD="$$($(ASAN_CXX) -print-file-name=libasan.so) $$($(ASAN_CXX) -print-file-name=libubsan.so)" \
	  PYTHONMALLOC=malloc PYTHONPATH=$(abspath $(ASAN_DIR)) OXLO_TESTING_DIR=$(abspath $(ASAN_DIR))/testing \
	  $(PY) -m pytest -q -p no:cacheprovider tests

demo: build
	$(PY) demo/demo.py $(DEMO)

bench: build build/cpp-tests/.built
	$(PY) bench/run.py

clean:
	rm -rf build $(VENV)
