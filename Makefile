# Every entry point of the project. `make run` and `make test` do all set-up on a
# fresh Debian 12 machine (as root): missing packages, configure, build.
BUILD      ?= build
BUILD_SAN  ?= build-sanitize
BUILD_FUZZ ?= build-fuzz
JOBS       ?= $(shell nproc)
EXAMPLE    ?= examples/example.json
VEXA_TESTS := $(BUILD)/src/driver/vexa-tests

# The fuzz targets need libFuzzer; clang 16 is the first Debian 12 clang whose
# C++23 support covers libstdc++'s std::expected. llvm-16 brings the
# symbolizer that names functions and lines in crash reports.
FUZZ_CXX      ?= clang++-16
FUZZ_PACKAGES ?= clang-16 libclang-rt-16-dev llvm-16
FUZZ_SECONDS  ?= 60

# `make bench` measures this build side by side with the vexa-tests of
# BENCH_BASE, by default 176d73f, the build the round of speed and memory
# work landed; any commit or tag can be given (empty: no comparison).
# BENCH_CPU is the processor its timed and counted runs are pinned to
# (default: the last one), BENCH_QUICK=1 keeps only the small workloads,
# BENCH_ONLY=instructions runs the instructions-per-placement step alone,
# BENCH_PUBLISH=1 also copies the tables over bench/RESULTS.md.
BENCH_BASE    ?= 176d73f
BENCH_CPU     ?=
BENCH_QUICK   ?=
BENCH_ONLY    ?=
BENCH_PUBLISH ?=
BENCH_RESULTS := $(BUILD)/bench/RESULTS.md

.PHONY: all deps configure build run test tidy bench bench-publish bench-micro test-sanitize test-browser test-slurm fuzz-deps fuzz fuzz-smoke clean

all: build

deps:
	@tools/install-deps.sh

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Builds only vexa-tests and what it links, so the first run does not wait for
# the test and benchmark binaries.
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target vexa-tests
	$(VEXA_TESTS) $(EXAMPLE)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# clang-tidy with the checks of .clang-tidy over every library and program
# source of src/ (not tests or micro-benchmarks), in parallel, with the
# build's compile_commands.json. clang 16 reads libstdc++ 12's <expected> only
# with the C++23 and __cpp_concepts fixes that fuzz/CMakeLists.txt explains.
TIDY_FLAGS := -extra-arg=-std=c++2b -extra-arg=-U__cpp_concepts \
              -extra-arg=-D__cpp_concepts=202002L

tidy: configure
	@tools/install-deps.sh clang-tidy-16
	run-clang-tidy-16 -p $(BUILD) -clang-tidy-binary clang-tidy-16 $(TIDY_FLAGS) -j $(JOBS) -quiet \
	  '^$(CURDIR)/src/.*(?<!_test)(?<!_bench)\.cc$$'

$(BUILD_SAN)/build.ninja: | deps
	cmake -S . -B $(BUILD_SAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVEXA_SANITIZE=ON

test-sanitize: deps $(BUILD_SAN)/build.ninja
	cmake --build $(BUILD_SAN) -j $(JOBS)
	ctest --test-dir $(BUILD_SAN) --output-on-failure -j $(JOBS)

# The timeline page in headless Chromium (Debian's package, installed when
# missing): checks its rows, bars, tooltip, highlight and zoom against the tile
# dumps of vexa-tests, saves docs/timeline.png, then opens a phase of the full
# C600 layout with 20,000 transfers. Then the page of `vexa-bench history` for
# three commits: a point per commit, the outputs-changed and build-change
# markers, no line across a build change, and its table.
test-browser: build
	@tools/install-deps.sh chromium nodejs
	node tests/browser/timeline_browser_test.mjs --build $(BUILD) \
	  --snapshot examples/example.json --phase 5 --screenshot docs/timeline.png --large
	node tests/browser/history_browser_test.mjs --build $(BUILD)

# The README's cluster recipes on localhost (as root): its Slurm job array on a
# one-node cluster started for the test (Debian's slurm-wlm and munge,
# installed when missing) and its Kubernetes Indexed Job's command for every
# index; each merged result must equal an unsharded run.
test-slurm: build
	@tools/install-deps.sh slurm-wlm munge python3-yaml
	tests/slurm/run_test.sh --build $(BUILD)

fuzz-deps:
	@tools/install-deps.sh $(FUZZ_PACKAGES)

# Optimised with debug information and with assertions left on.
$(BUILD_FUZZ)/build.ninja: | fuzz-deps
	cmake -S . -B $(BUILD_FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g" -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DVEXA_FUZZ=ON

fuzz: fuzz-deps $(BUILD_FUZZ)/build.ninja
	cmake --build $(BUILD_FUZZ) -j $(JOBS) --target vexa_fuzz

# Every built fuzz target for FUZZ_SECONDS on a copy of its seed corpus.
fuzz-smoke: fuzz
	ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-16/bin/llvm-symbolizer \
	  fuzz/smoke.sh $(BUILD_FUZZ)/fuzz $(FUZZ_SECONDS)

# Workloads generated into $(BUILD)/bench/ and measured there (bench/workload_tables.py):
# $(BUILD)/bench/results.jsonl for `vexa-bench compare`, the tables in
# $(BENCH_RESULTS) and on standard output. The base build goes to
# $(BUILD)/bench-base/ and is reused.
bench: build
	@tools/install-deps.sh
	python3 bench/workload_tables.py --build $(BUILD) --base "$(BENCH_BASE)" --jobs $(JOBS) \
	  $(if $(BENCH_CPU),--cpu $(BENCH_CPU)) $(if $(BENCH_QUICK),--quick) \
	  $(if $(BENCH_ONLY),--only $(BENCH_ONLY))
	$(if $(BENCH_PUBLISH),$(if $(BENCH_ONLY),@echo "BENCH_ONLY writes no $(BENCH_RESULTS): nothing published",$(MAKE) --no-print-directory bench-publish))

# Copies the tables of the last `make bench` over the tracked bench/RESULTS.md;
# those of a quick run are refused.
bench-publish:
	@test -f $(BENCH_RESULTS) || { echo "no $(BENCH_RESULTS): run make bench first"; exit 1; }
	@! grep -q '^Workload set: quick' $(BENCH_RESULTS) || \
	  { echo "$(BENCH_RESULTS) is of a quick run (BENCH_QUICK=1): not published"; exit 1; }
	cp $(BENCH_RESULTS) bench/RESULTS.md

# Every micro-benchmark binary ($(BUILD)/src/*/*_bench).
bench-micro: build
	@for b in $(BUILD)/src/*/*_bench; do echo "== $$b"; $$b || exit 1; done

clean:
	rm -rf $(BUILD) $(BUILD_SAN) $(BUILD_FUZZ)
