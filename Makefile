# Everything runs inside a virtualenv that this Makefile creates and fills.
PYTHON ?= python3
VENV ?= .venv
BIN := $(VENV)/bin
BUILD ?= build/dev
HOST ?= 127.0.0.1
PORT ?= 8000

.PHONY: venv build dev run test test-asan stubtest bench clean

# A Python without ensurepip (Debian's python3.9) gets its pip from the machine's own pip.
$(BIN)/python:
	$(PYTHON) -m venv $(VENV) || $(PYTHON) -m venv --without-pip $(VENV)
	$(BIN)/python -m pip --version >/dev/null 2>&1 || python3 -m pip --python $(BIN)/python install -q pip

$(VENV)/.deps: $(BIN)/python pyproject.toml requirements-dev.txt
	$(BIN)/python -m pip install -q --upgrade pip
	$(BIN)/python -m pip install -q -r requirements-dev.txt
	touch $@

venv: $(VENV)/.deps

## Build and install the package into the virtualenv (incremental: the CMake tree is kept under build/).
build: venv
	$(BIN)/python -m pip install -q --no-build-isolation --no-deps -Cbuild-dir=build/{wheel_tag} .

## A development build importable with PYTHONPATH=$(BUILD)/pkg, without installing.
dev: venv
	$(BIN)/cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_ARGS) \
	  -DPython_EXECUTABLE=$(abspath $(BIN)/python) -Dpybind11_DIR=$$($(BIN)/python -m pybind11 --cmakedir) >/dev/null
	$(BIN)/cmake --build $(BUILD)

## Serve the demo application with the built-in config editor.
run: build
	cd examples && ../$(BIN)/python demo_app.py --host $(HOST) --port $(PORT)

## Install the package (the tests run its console script, which imports the test build through
## PYTHONPATH), build with the test probes, run every test against that build, then check the
## installed package's stubs against its runtime.
TEST_BUILD := build/test-$(notdir $(VENV))
test: venv
	$(MAKE) build
	$(MAKE) dev BUILD=$(TEST_BUILD) CMAKE_ARGS=-DMORVANE_TEST_PROBES=ON
	cd tests && PYTHONPATH=../$(TEST_BUILD)/pkg ../$(BIN)/python -m pytest -q -p no:cacheprovider .
	$(MAKE) stubtest

## The whole suite (browser tests aside: the browser must not inherit the preload) against a build
## with AddressSanitizer and UndefinedBehaviorSanitizer; any report fails the run.
test-asan: venv
	$(MAKE) build
	$(MAKE) dev BUILD=build/asan CMAKE_ARGS="-DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVANE_SANITIZE=ON -DMORVANE_TEST_PROBES=ON"
	cd tests && PYTHONPATH=../build/asan/pkg LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libstdc++.so)" \
	  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:halt_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  MORVANE_SANITIZED=1 ../$(BIN)/python -m pytest -q -p no:cacheprovider --ignore=browser .

stubtest: build
	cd tests && ../$(BIN)/python -m mypy.stubtest morvane --allowlist stubtest-allowlist.txt

bench: build
	$(BIN)/python -m pip install -q -r benchmarks/requirements.txt
	$(BIN)/python benchmarks/run.py

clean:
	rm -rf build
