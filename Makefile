# The entry points of the project: `make run` and `make test`; `make bench` measures the daemon.
# Compile jobs: one a core, as far as the free memory holds them (about 2 GB a job); the tests
# run one a core.
JOBS ?= $(shell scripts/build-jobs)
TEST_JOBS ?= $(shell nproc)
RELEASE_DIR := build/release
TEST_DIR := build/test

# The compiler cache serves any clone of this repository on the machine: paths are hashed
# relative to the clone, and the working folder (kept in debug information) is not hashed.
# The size holds both the release and the sanitizer build.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_MAXSIZE ?= 20G
# The test programs use precompiled headers; these let the cache serve them and their users.
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime

.PHONY: setup run test bench build build-test clean

setup:
	@scripts/setup

build: setup
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMIROS_BUILD_TESTS=OFF -DVELMIROS_BUILD_BENCH=OFF
	cmake --build $(RELEASE_DIR) -j $(JOBS)

run: build
	$(RELEASE_DIR)/apps/velmiros start

build-test: setup
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMIROS_SANITIZE=ON -DCMAKE_CXX_FLAGS_DEBUG=-g1
	cmake --build $(TEST_DIR) -j $(JOBS)

test: build-test
	cd $(TEST_DIR) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure -j $(TEST_JOBS)

# The daemon's start-up, memory, turn and health benchmarks, on the release build; the build
# folder is the release one, with the benchmark programs switched on.
bench: setup
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMIROS_BUILD_TESTS=OFF -DVELMIROS_BUILD_BENCH=ON
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target daemon_bench
	$(RELEASE_DIR)/bench/daemon_bench

clean:
	rm -rf build
