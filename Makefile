# Entry points: `make run` starts the application, `make test` runs every test (C++ unit and
# integration tests, the desktop smoke test, the page's unit and browser tests, then the back end
# again under sanitizers),
# `make bench` runs the benchmarks. Each sets up what it needs first.
SHELL          := /bin/bash
BUILD_DIR      ?= build
ASAN_DIR       ?= build-asan
TSAN_DIR       ?= build-tsan
FUZZ_DIR       ?= build-fuzz
FUZZ_SECONDS   ?= 60
JOBS           ?= 2
CMAKE_FLAGS    := -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
CTEST_FLAGS    := --output-on-failure -j $(JOBS)

.PHONY: all bootstrap configure build package run test test-main test-sanitizers tsan fuzz soak bench clean

all: build

bootstrap:
	@scripts/bootstrap

configure: bootstrap
	@cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The Debian package of the program, $(BUILD_DIR)/pictavo_<version>_<arch>.deb; see README, "Install".
package: build
	@set -o pipefail; cd $(BUILD_DIR) && cpack -G DEB | sed -n 's/^CPack: - package: \(.*\) generated\.$$/\1/p'

# Against the bundled stand-in unless PICTAVO_API_URL names a real service (see scripts/run).
run: build
	@BUILD_DIR=$(BUILD_DIR) scripts/run

test: build
	@ctest --test-dir $(BUILD_DIR) $(CTEST_FLAGS)
	@$(MAKE) --no-print-directory test-sanitizers

# The back-end tests and the replay of the fuzz corpus again, built with AddressSanitizer and
# UndefinedBehaviorSanitizer.
test-sanitizers: bootstrap
	@cmake -S . -B $(ASAN_DIR) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DPICTAVO_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_DIR) -j $(JOBS) --target pictavo_tests pictavo_fuzzers
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 LSAN_OPTIONS=suppressions=$(abspath tests/lsan.supp) \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_DIR) $(CTEST_FLAGS) -L 'backend|fuzz-replay'

# The back-end tests (job engine, event delivery, pipelines, servers) built with ThreadSanitizer.
# They start the plain build's stand-in, so only the application's own code is instrumented; the
# uninstrumented libraries (libvips, GLib, the HTTP library) sync their threads in ways the
# sanitizer cannot see, so it looks only at accesses made from instrumented code.
tsan: build
	@cmake -S . -B $(TSAN_DIR) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DPICTAVO_TSAN=ON \
	  -DPICTAVO_STANDIN_PATH=$(abspath $(BUILD_DIR))/pictavo-standin >/dev/null
	@cmake --build $(TSAN_DIR) -j $(JOBS) --target pictavo_tests
	@TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1 \
	  ctest --test-dir $(TSAN_DIR) $(CTEST_FLAGS) -L backend

# Each fuzz target for FUZZ_SECONDS with libFuzzer (clang, AddressSanitizer and UBSan), starting
# from the corpus kept in fuzz/corpus; new inputs go to $(FUZZ_DIR)/corpus, findings to
# $(FUZZ_DIR)/findings. Not part of `make test`, which replays the kept corpus instead.
fuzz:
	@scripts/bootstrap fuzz
	@FUZZ_DIR=$(abspath $(FUZZ_DIR)) FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) scripts/fuzz

# Load, fault and crash tests of the real program against the stand-in, and the scale soak (the
# cost per task from 1,000 to 100,000 tasks, about half an hour); see soak/README.md.
soak: build
	@BUILD_DIR=$(abspath $(BUILD_DIR)) scripts/soak

# The figures (without the programs' log lines) are also kept in $(BUILD_DIR)/bench-results.txt;
# docs/benchmarks.md is written from one such run.
bench: build
	@set -o pipefail; { scripts/machine-info && $(BUILD_DIR)/bench/pictavo_bench && \
	  (cd frontend && PICTAVO_BUILD_DIR=$(abspath $(BUILD_DIR)) npm run --silent bench); } 2>&1 | \
	  grep --line-buffered -Ev '^[0-9]{4}/[0-9]{2}/[0-9]{2} ' | tee $(BUILD_DIR)/bench-results.txt

clean:
	@rm -rf $(BUILD_DIR) $(ASAN_DIR) $(TSAN_DIR) $(FUZZ_DIR)
