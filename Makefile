# varno_bacnet: `make demo` runs the demo, `make test` runs every test.
# Both install what they need first: Debian packages through apt-get and the
# Python tools into .venv.

SHELL := /bin/bash
.SHELLFLAGS := -eu -o pipefail -c
.DEFAULT_GOAL := test

VENV     := .venv
PYTHON   := $(VENV)/bin/python
BACPY_VENV := .venv-bacpy
CMAKE    := $(VENV)/bin/cmake
ASAN_DIR := build/asan
FUZZ_DIR := build/fuzz
FUZZ_CHECK_DIR := build/fuzz-check
BENCH_DIR := build/bench
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := $(shell sed -n 's/^set(BACNET_FUZZ_TARGETS \(.*\))/\1/p' fuzz/CMakeLists.txt)
JOBS     ?= $(shell nproc)

APT_PACKAGES := g++ libboost1.81-dev libssl-dev libfmt-dev libgtest-dev libgmock-dev \
                libbenchmark-dev ccache mold socat tshark openssl
FUZZ_PACKAGES := clang-19 libclang-rt-19-dev

export CCACHE_DIR ?= $(HOME)/.cache/ccache
# Paths under the clone are hashed relative to it, so a clone in another
# folder reuses the cache.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1
# Units that load a precompiled header are cached only with these: ccache
# cannot tell from such a unit which macros it defines or whether it uses
# __DATE__ or __TIME__; the precompiled header, which it hashes, stands for
# them.
export CCACHE_SLOPPINESS ?= pch_defines,time_macros
export ASAN_OPTIONS ?= detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS ?= print_stacktrace=1:halt_on_error=1

.PHONY: demo test deps packages venv bacpy-venv cpp-build cpp-test module py-test fuzz-packages fuzz-build fuzz-test fuzz \
        bench clean

demo: module
	$(PYTHON) examples/demo.py

test: cpp-test fuzz-test py-test

deps: packages venv

# Installs the Debian packages that are missing, non-interactively.
packages:
	@missing=""; for p in $(APT_PACKAGES) $(EXTRA_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing Debian packages:$$missing"; \
	  sudo=""; [ "$$(id -u)" = 0 ] || sudo=sudo; \
	  $$sudo apt-get update -qq; \
	  DEBIAN_FRONTEND=noninteractive $$sudo apt-get install -y -qq --no-install-recommends $$missing; \
	fi

venv: $(VENV)/.installed

$(VENV)/.installed: requirements-dev.txt
	test -x $(PYTHON) || python3 -m venv $(VENV)
	$(PYTHON) -m pip install -q --disable-pip-version-check -r requirements-dev.txt
	touch $@

# bac-py, the peer of tests/test_bacpy_interop.py and of the benchmark, needs
# Python 3.13: a venv of its own from pyenv's 3.13 or a python3.13 on PATH.
# Without one the bac-py tests and figures are skipped, and this succeeds.
bacpy-venv: $(BACPY_VENV)/.installed

$(BACPY_VENV)/.installed: requirements-bacpy.txt
	@python=""; \
	for candidate in $$(ls -d "$${PYENV_ROOT:-$$HOME/.pyenv}"/versions/3.13*/bin/python3.13 2>/dev/null) \
	                 "$$(command -v python3.13 || true)"; do \
	  if [ -n "$$candidate" ] && "$$candidate" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' 2>/dev/null; then \
	    python="$$candidate"; break; \
	  fi; \
	done; \
	if [ -z "$$python" ]; then \
	  echo "bacpy-venv: no Python 3.13 found; the bac-py tests and benchmark figures will be skipped"; \
	  exit 0; \
	fi; \
	test -x $(BACPY_VENV)/bin/python || "$$python" -m venv $(BACPY_VENV); \
	$(BACPY_VENV)/bin/python -m pip install -q --disable-pip-version-check -r requirements-bacpy.txt; \
	touch $@

# The sanitized tree keeps line tables only (-g1): the sanitizers' reports
# and backtraces still name functions, files and lines, and it compiles a
# fifth faster than with full debug information. For a debugger that shows
# variables, reconfigure it with -DCMAKE_CXX_FLAGS_DEBUG=-g.
$(ASAN_DIR)/build.ninja: | deps
	$(CMAKE) -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DVARNO_BACNET_TESTS=ON -DVARNO_BACNET_SANITIZE=ON \
	  -DVARNO_BACNET_PYTHON=ON -DPython_EXECUTABLE=$(abspath $(PYTHON))

cpp-build: deps $(ASAN_DIR)/build.ninja
	$(CMAKE) --build $(ASAN_DIR) -j $(JOBS)

# The tests keep their files (audit logs, captures, certificates) in memory
# where the machine has a tmpfs: the persistence tests sync each commit,
# which on a disk costs a write to the device every time.
TEST_TMPDIR ?= $(shell test -d /dev/shm -a -w /dev/shm && echo /dev/shm || echo "$${TMPDIR:-/tmp}")

cpp-test: cpp-build bacpy-venv
	cd $(ASAN_DIR) && TMPDIR=$(TEST_TMPDIR) $(abspath $(VENV))/bin/ctest --output-on-failure -j $(JOBS)

# Builds the extension module and installs it into .venv; the build
# directory (build/python) is kept, so rebuilds are incremental.
module: deps
	PATH="$(abspath $(VENV))/bin:$$PATH" $(PYTHON) -m pip install -q --disable-pip-version-check \
	  --no-build-isolation --no-deps .

# The Python tests run in pytest-xdist workers, each in a network namespace
# of its own (tests/conftest.py), where this machine lets a process make one;
# else in one process.
PYTEST_WORKERS ?= $(shell unshare -n true 2>/dev/null && echo $(JOBS) || echo 0)

# They import the module of the sanitized tree, which the C++ tests built
# already, so the Python tests run under the sanitizers too and `make test`
# compiles the stack once. The interpreter is not instrumented: the
# sanitizer's run time is preloaded with the C++ run time it intercepts (and
# inherited by the peer processes), and leaks go unreported, as the
# interpreter keeps its objects at exit.
ASAN_PRELOAD = $(shell $(CXX) -print-file-name=libasan.so) $(shell $(CXX) -print-file-name=libstdc++.so)

py-test: cpp-build bacpy-venv
	TMPDIR=$(TEST_TMPDIR) PYTHONPATH=$(abspath $(ASAN_DIR))/python LD_PRELOAD="$(ASAN_PRELOAD)" ASAN_OPTIONS=detect_leaks=0 \
	  $(PYTHON) -m pytest -q $(if $(filter-out 0,$(PYTEST_WORKERS)),-n $(PYTEST_WORKERS) --dist loadfile)

# The libFuzzer targets, built with clang and the sanitizers: optimised for
# fuzzing in $(FUZZ_DIR), and unoptimised, which compiles in a third of the
# time, in $(FUZZ_CHECK_DIR) for `make test`, which builds every target and
# replays each corpus (the seeds and the inputs kept from past findings) as
# a ctest test: a target that no longer builds, or fails on its corpus,
# fails the tests.
fuzz-packages:
	$(MAKE) packages EXTRA_PACKAGES="$(FUZZ_PACKAGES)"

$(FUZZ_DIR)/build.ninja: | fuzz-packages venv
	$(CMAKE) -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNO_BACNET_FUZZ=ON

$(FUZZ_CHECK_DIR)/build.ninja: | fuzz-packages venv
	$(CMAKE) -S . -B $(FUZZ_CHECK_DIR) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DVARNO_BACNET_FUZZ=ON

fuzz-build: $(FUZZ_DIR)/build.ninja
	$(CMAKE) --build $(FUZZ_DIR) -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))

fuzz-test: $(FUZZ_CHECK_DIR)/build.ninja
	$(CMAKE) --build $(FUZZ_CHECK_DIR) -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))
	cd $(FUZZ_CHECK_DIR) && $(abspath $(VENV))/bin/ctest --output-on-failure -j $(JOBS)

# Runs each fuzz target for FUZZ_SECONDS from its seed corpus; findings land
# in build/fuzz/artifacts. Every target runs; the run fails at the end when
# any of them found something.
fuzz: fuzz-build
	mkdir -p $(FUZZ_DIR)/artifacts
	failed=""; for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_DIR)/corpus/$$t; \
	  $(FUZZ_DIR)/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 \
	    -artifact_prefix=$(FUZZ_DIR)/artifacts/$$t- $(FUZZ_DIR)/corpus/$$t fuzz/corpus/$$t || failed="$$failed $$t"; \
	done; \
	if [ -n "$$failed" ]; then echo "fuzz targets with findings:$$failed"; exit 1; fi

bench: deps module bacpy-venv
	test -f $(BENCH_DIR)/build.ninja || $(CMAKE) -S . -B $(BENCH_DIR) -G Ninja \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) -DCMAKE_BUILD_TYPE=Release -DVARNO_BACNET_BENCH=ON
	$(CMAKE) --build $(BENCH_DIR) -j $(JOBS)
	$(BENCH_DIR)/bench/bacnet_bench
	$(PYTHON) bench/roundtrip.py --responder $(BENCH_DIR)/bench/readproperty_responder \
	  --pingpong $(BENCH_DIR)/bench/udp_pingpong
	$(PYTHON) bench/server_bench.py --load $(BENCH_DIR)/bench/readproperty_load \
	  --pingpong $(BENCH_DIR)/bench/udp_pingpong
	$(PYTHON) bench/sc_cov_latency.py
	$(PYTHON) bench/sc_hub_bench.py --nodes $(BENCH_DIR)/bench/sc_hub_nodes

clean:
	rm -rf build
