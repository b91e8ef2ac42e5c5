# Human entry points. `make demo` and `make test` do all set-up on a fresh machine.
VENV      := .venv
PY        := $(VENV)/bin/python
CMAKE     := $(VENV)/bin/cmake
BUILD     := build/dev
ASAN      := build/asan
FUZZ      := build/fuzz
JOBS      ?= 2
# Seconds each fuzz harness runs in `make fuzz`.
FUZZ_SECONDS ?= 60

.PHONY: deps build module test test-cpp test-python demo bench soak sanitize fuzz install-check format \
  format-check clean

deps:
	bash scripts/deps.sh $(DEPS_FLAGS)

# Developer builds: tests, benchmarks and warnings as errors. `pip install .` gets none of them.
$(BUILD)/build.ninja: CMakeLists.txt Makefile | deps
	$(CMAKE) -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVV_BUILD_TESTS=ON \
	  -DVV_BUILD_BENCH=ON -DVV_WERROR=ON \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir)

build: deps $(BUILD)/build.ninja
	$(CMAKE) --build $(BUILD) -j $(JOBS)

# The extension module alone: all the Python tests and the demo need (the C++ tests and
# benchmarks are left to `build`).
module: deps $(BUILD)/build.ninja
	$(CMAKE) --build $(BUILD) -j $(JOBS) --target vantrel_video

test-cpp: build
	bash scripts/with_display.sh $(VENV)/bin/ctest --test-dir $(BUILD) --output-on-failure

test-python: module
	PYTHONPATH=$(abspath $(BUILD)) bash scripts/with_display.sh $(PY) -m pytest tests/python

test: test-cpp test-python

demo: module
	PYTHONPATH=$(abspath $(BUILD)) $(PY) examples/demo.py

bench: build
	PYTHONPATH=$(abspath $(BUILD)) bash scripts/run_benches.sh $(PY)

$(ASAN)/build.ninja: CMakeLists.txt Makefile | deps
	$(CMAKE) -S . -B $(ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVV_BUILD_TESTS=ON -DVV_SANITIZE=ON \
	  -DVV_WERROR=ON \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir)

# The C++ tests with leak checks; the whole Python suite with the sanitizer runtimes preloaded
# (no leak checks: the interpreter itself does not free everything at exit). Only the test
# command gets the preload: the virtual display started around it must run without it. Both
# suites run even when the first fails, so one failure does not hide the rest.
SAN_PRELOAD = $$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so) \
  $$(g++ -print-file-name=libstdc++.so)
sanitize: deps $(ASAN)/build.ninja
	$(CMAKE) --build $(ASAN) -j $(JOBS)
	rc=0; \
	LSAN_OPTIONS=suppressions=$(abspath scripts/lsan.supp) ASAN_OPTIONS=detect_leaks=1 \
	  bash scripts/with_display.sh $(VENV)/bin/ctest --test-dir $(ASAN) --output-on-failure \
	  || rc=1; \
	PYTHONPATH=$(abspath $(ASAN)) VV_UNDER_ASAN=1 \
	  ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  bash scripts/with_display.sh env LD_PRELOAD="$(SAN_PRELOAD)" \
	  $(PY) -m pytest tests/python -q -p no:cacheprovider || rc=1; \
	exit $$rc

# libFuzzer harnesses (tests/fuzz), built with clang in their own tree, each run for
# FUZZ_SECONDS over its seed corpus; new inputs go to $(FUZZ)/runs, never into the repository.
fuzz: DEPS_FLAGS := --fuzz
fuzz: deps $(FUZZ)/build.ninja
	$(CMAKE) --build $(FUZZ) -j $(JOBS) --target vv_fuzzers
	bash scripts/run_fuzzers.sh $(FUZZ) $(FUZZ_SECONDS)

$(FUZZ)/build.ninja: CMakeLists.txt tests/fuzz/CMakeLists.txt Makefile | deps
	$(CMAKE) -S . -B $(FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVV_FUZZ=ON -DVV_WERROR=ON \
	  -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir)

install-check: deps
	bash scripts/install_check.sh

clean:
	rm -rf build

# Long-running soak of open/close cycles with failing sinks and concurrent threads (not in test).
soak: build
	PYTHONPATH=$(abspath $(BUILD)) $(PY) bench/soak.py

# C++ layout is whatever .clang-format says, with the clang-format version pinned in
# requirements-dev.txt, so the result is the same on every machine.
FORMAT_FILES = $$(git ls-files 'src/*.cpp' 'src/*.hpp' 'tests/cpp/*.cpp' 'tests/cpp/*.hpp' 'tests/fuzz/*.cpp' \
  'tests/fuzz/*.hpp' 'bench/*.cpp')
format: deps
	$(VENV)/bin/clang-format -i $(FORMAT_FILES)

format-check: deps
	$(VENV)/bin/clang-format --dry-run --Werror $(FORMAT_FILES)
