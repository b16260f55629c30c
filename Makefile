# make example   build and install the module, then run the tour of the API
# make test      build everything and run every test: the C++ tests (under ASan+UBSan) with the
#                replays of the fuzz targets' seeds, the constant-time check of the post-quantum
#                code, pytest, and every benchmark in its smoke mode
# make bench     run the benchmarks (not part of the tests)
# make bench-smoke  every benchmark with tiny sizes and one round (seconds each, figures meaningless):
#                that they still run; the C++ benchmark binaries are built in the dev build
PYTHON ?= python3
JOBS ?= 2
BUILD ?= build/dev
ASAN_BUILD ?= build/asan
GENERATOR ?= Ninja
# The C++ tests are compiled once, in the sanitizer build; DEV_TESTS=ON adds them to the dev build.
DEV_TESTS ?= OFF
# ccache shares compilations between clones and work trees of this repository.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1

.PHONY: deps build example test ctest asan pytest bench bench-smoke clean

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G $(GENERATOR) -DPython_EXECUTABLE=$$(command -v $(PYTHON)) \
	  -DPYPELVANE_TESTS=$(DEV_TESTS) -DPYPELVANE_TEST_HOOKS=ON -DPYPELVANE_CT_CHECK=ON -DPYPELVANE_STRICT=ON
	cmake --build $(BUILD) -j $(JOBS)

ctest: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

asan: deps
	cmake -S . -B $(ASAN_BUILD) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DPYPELVANE_SANITIZE=ON -DPYPELVANE_PYTHON=OFF -DPYPELVANE_TESTS=ON -DPYPELVANE_STRICT=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

pytest: build
	PYTHONPATH=$(BUILD)/python $(PYTHON) -m pytest tests/python -q

test: ctest asan pytest bench-smoke

example: deps
	$(PYTHON) -m pip install --quiet --no-build-isolation .
	$(PYTHON) examples/tour.py

bench: build
	PYTHONPATH=$(BUILD)/python $(PYTHON) bench/armor.py
	PYTHONPATH=$(BUILD)/python $(PYTHON) bench/bombs.py
	PYTHONPATH=$(BUILD)/python $(PYTHON) bench/certs.py
	PYTHONPATH=$(BUILD)/python $(PYTHON) bench/keys.py
	PYTHONPATH=$(BUILD)/python $(PYTHON) bench/messages.py
	PYTHONPATH=$(BUILD)/python $(PYTHON) bench/packet_pile.py
	$(PYTHON) bench/parse_bodies.py
	$(PYTHON) bench/pqc.py
	$(PYTHON) bench/primitives.py
	$(PYTHON) bench/sha1cd.py
	PYTHONPATH=$(BUILD)/python $(PYTHON) bench/stream.py
	PYTHONPATH=$(BUILD)/python $(PYTHON) bench/validity.py

# Every script in bench/ is a benchmark, but the library they share.
BENCHMARKS = $(filter-out bench/benchlib.py,$(wildcard bench/*.py))
bench-smoke: build
	@set -e; for b in $(BENCHMARKS); do \
	  echo "== $$b --smoke"; \
	  PYTHONPATH=$(BUILD)/python $(PYTHON) $$b --smoke --build-dir $(BUILD); \
	done

clean:
	rm -rf build
