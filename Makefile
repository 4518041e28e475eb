# The two everyday commands (`make run`, `make test`) set everything up
# first, so both work on a fresh Debian 12 or 13 machine.
PY      := .venv/bin/python
export PATH := $(CURDIR)/.venv/bin:$(PATH)
BUILD   := build/py
JOBS    ?= 2

.PHONY: setup build run test test-sanitize test-sanitize-binding test-tsan fuzz bench bench-tls bench-ws bench-serde bench-queue bench-scheduler bench-tools clean

setup:
	@bash scripts/setup.sh

# Builds the extension (and the native tests in the same tree) and installs
# the package into .venv; reruns are incremental.
build: setup
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PY) -m pip install -q --no-build-isolation \
	  --config-settings=cmake.define.QUELM_TESTS=ON .

run: build
	$(PY) -m quelm app:app --app-dir examples --routing native

# bench-tools first: the Python suite runs every benchmark briefly, two of
# them with those programs.
test: build bench-tools
	@rc=0; \
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS) || rc=1; \
	$(PY) -m pytest -q tests/python || rc=1; \
	exit $$rc

# The Python suite against the extension built with AddressSanitizer and
# UndefinedBehaviorSanitizer, reports collected; fails on any that concerns
# the project (scripts/test_sanitize_binding.sh).
test-sanitize-binding: setup
	JOBS=$(JOBS) bash scripts/test_sanitize_binding.sh

# Native tests under AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: setup
	cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DQUELM_BINDING=OFF -DQUELM_TESTS=ON -DQUELM_SANITIZE=address,undefined
	cmake --build build/sanitize -j$(JOBS)
	ctest --test-dir build/sanitize --output-on-failure -j$(JOBS)

# The native suites that run threads (CTest label `threads`, given where
# each suite is registered) under ThreadSanitizer, in build/tsan.
test-tsan: setup
	cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DQUELM_BINDING=OFF -DQUELM_TESTS=ON -DQUELM_SANITIZE=thread
	cmake --build build/tsan -j$(JOBS)
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan --output-on-failure -j$(JOBS) -L threads

# libFuzzer targets (clang) under AddressSanitizer and UBSan, each run for
# FUZZ_TIME seconds from its seeds (the HTTP payloads, the codec corpora); the
# corpus grows in build/fuzz. `make fuzz FUZZ_TARGETS=cbor_decoder` runs one.
FUZZ_TIME ?= 60
FUZZ_TARGETS ?= request_parser chunked_body json_decoder msgpack_decoder cbor_decoder protobuf_decoder
fuzz: setup
	cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DQUELM_BINDING=OFF -DQUELM_FUZZ=ON
	cmake --build build/fuzz -j$(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))
	$(PY) fuzz/make_seeds.py build/fuzz/seeds
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p build/fuzz/corpus/$$t; \
	  build/fuzz/fuzz/fuzz_$$t -max_total_time=$(FUZZ_TIME) build/fuzz/corpus/$$t build/fuzz/seeds/$$t || exit 1; \
	done

clean:
	rm -rf build

# The benchmarks' native programs, bench-only CMake targets configured in
# build/bench apart from the extension: the WebSocket load client and the
# worker pool's ceiling. tests/python/test_bench_scripts.py builds them too.
BENCH_BUILD := build/bench
bench-tools:
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUELM_BINDING=OFF -DQUELM_BENCH=ON
	cmake --build $(BENCH_BUILD) -j$(JOBS) --target ws_load native_pool

# Side-by-side HTTP benchmark (wrk and nginx from Debian, which the set-up
# installs); see bench/README.md.
bench: build
	$(PY) bench/http/run.py $(BENCH_ARGS)

# The same over HTTPS, (a) by default, with a self-signed certificate made by
# openssl; see bench/README.md.
bench-tls: build
	$(PY) bench/http/run.py --tls $(BENCH_ARGS)

# Side-by-side WebSocket benchmark, loaded by the client of bench-tools. See
# bench/README.md.
bench-ws: build bench-tools
	$(PY) bench/ws/run.py --client $(BENCH_BUILD)/bench/ws/ws_load $(BENCH_ARGS)

# NativeSerde against orjson, ormsgpack, msgpack, cbor2 and protobuf in one
# process; see bench/README.md.
bench-serde: build
	$(PY) bench/serde.py $(BENCH_ARGS)

# NativeQueue against a plain-Python job queue and queue.PriorityQueue, in
# fresh processes for the memory figures; see bench/README.md.
bench-queue: build
	$(PY) bench/queue.py $(BENCH_ARGS)

# TaskScheduler against concurrent.futures.ThreadPoolExecutor in one process,
# and the pool's native ceiling from bench-tools; see bench/README.md.
bench-scheduler: build bench-tools
	$(PY) bench/scheduler.py --native-pool $(BENCH_BUILD)/bench/scheduler/native_pool $(BENCH_ARGS)
