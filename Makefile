# The two everyday commands (`make run`, `make test`) set everything up
# first, so both work on a fresh Debian 12 or 13 machine.
PY      := .venv/bin/python
export PATH := $(CURDIR)/.venv/bin:$(PATH)
BUILD   := build/py
JOBS    ?= 2

.PHONY: setup build run test test-sanitize bench clean

setup:
	@bash scripts/setup.sh

# Builds the extension (and the native tests in the same tree) and installs
# the package into .venv; reruns are incremental.
build: setup
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PY) -m pip install -q --no-build-isolation \
	  --config-settings=cmake.define.QUELM_TESTS=ON .

run: build
	$(PY) examples/app.py

test: build
	@rc=0; \
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS) || rc=1; \
	$(PY) -m pytest -q tests/python || rc=1; \
	exit $$rc

# Native tests under AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: setup
	cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DQUELM_BINDING=OFF -DQUELM_TESTS=ON -DQUELM_SANITIZE=address,undefined
	cmake --build build/sanitize -j$(JOBS)
	ctest --test-dir build/sanitize --output-on-failure -j$(JOBS)

clean:
	rm -rf build

# Side-by-side HTTP benchmark (wrk and nginx from Debian); see bench/README.md.
bench: build
	@BENCH_PACKAGES="wrk nginx-light" bash scripts/setup.sh
	$(PY) bench/http/run.py $(BENCH_ARGS)
