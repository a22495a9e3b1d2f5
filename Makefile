# The two commands of the README: `make demo` and `make test`. Both set up a fresh
# machine first (missing Debian packages, then the npm packages the build fetches).

BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all setup configure build test demo sanitize bench clean

all: build

setup:
	./scripts/install_system_packages.sh

configure: setup
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 300

demo: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target brimbleton_demo
	$(BUILD_DIR)/demo/brimbleton_demo --fresh
	$(BUILD_DIR)/demo/brimbleton_demo

# Unit and end-to-end tests under AddressSanitizer + UndefinedBehaviorSanitizer, then the
# concurrency tests (registry, capture: the ctest label tsan) under ThreadSanitizer.
SANITIZE_JOBS ?= $(JOBS)
sanitize: setup
	cmake -S . -B $(BUILD_DIR)-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBK_SANITIZE=address -DBK_BUILD_BENCHMARKS=OFF
	cmake --build $(BUILD_DIR)-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(BUILD_DIR)-asan --output-on-failure -j $(SANITIZE_JOBS) -LE slow --timeout 300
	cmake -S . -B $(BUILD_DIR)-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBK_SANITIZE=thread -DBK_BUILD_BENCHMARKS=OFF
	cmake --build $(BUILD_DIR)-tsan -j $(JOBS) --target bk_tsan_tests
	TSAN_OPTIONS=halt_on_error=1 \
	  ctest --test-dir $(BUILD_DIR)-tsan --output-on-failure -j $(SANITIZE_JOBS) -L tsan --timeout 300

# Performance figures from a Release build of their own: start-up against plain DuckDB, the
# logging and capture costs, peak memory of a cold start; one table at the end.
BENCH_BUILD_DIR ?= build-bench
bench: setup
	cmake -S . -B $(BENCH_BUILD_DIR) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BENCH_BUILD_DIR) -j $(JOBS) --target logging_benchmark capture_benchmark startup_benchmark
	benchmarks/run_benchmarks.sh $(BENCH_BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
