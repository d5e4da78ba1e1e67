#!/usr/bin/env bash
# Builds and runs every test: a normal build, then the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the threaded stream tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")"
jobs=$(nproc)

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure -j "$jobs"

# The sanitizer builds run the generator of the normal build: its output does not depend on them.
vorngen="$PWD/build/release/libraries/VORN/vorngen"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTRELKIN_SANITIZE=ON -DVORNGEN_EXECUTABLE="$vorngen"
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs"

# The threaded record-stream tests once more under ThreadSanitizer (only those: label "threads").
# Unoptimised: the tests take seconds either way, and the build takes half as long.
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTRELKIN_TSAN=ON -DVORNGEN_EXECUTABLE="$vorngen"
cmake --build build/tsan -j "$jobs" --target streams_thread_tests
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan -L threads --output-on-failure -j "$jobs"
