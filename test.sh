#!/usr/bin/env bash
# Builds and runs every test: a normal build, then the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer together with the threaded stream tests under ThreadSanitizer, in
# one ctest run. The sanitizer builds are made while the normal build's tests run, at a lower
# priority, so that they take the processors those leave idle instead of waiting for them.
set -euo pipefail
cd "$(dirname "$0")"
jobs=$(nproc)
root=$PWD

# The sanitizer builds run the generator of the normal build: its output does not depend on them.
vorngen="$root/build/release/libraries/VORN/vorngen"
# Line tables only (-g1) in every tree: reports and backtraces keep their files and lines, and
# the compiler writes a quarter less. ASan/UBSan is optimised for debugging: unoptimised, its
# tests spend half their time in the program's own instrumented code, and -O1 would compile the
# generated element classes four times as long there. ThreadSanitizer at -O1, as it is usually
# run: unoptimised, a case spent a fifth of its time entering and leaving functions that -O1
# inlines, and it compiles only a little longer.
release=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
         "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
asan=(-G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-Og -g1" "-DCMAKE_C_FLAGS_DEBUG=-Og -g1"
      -DVORNGEN_EXECUTABLE="$vorngen" -DTRELKIN_SANITIZE=ON)
tsan=(-G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1"
      -DVORNGEN_EXECUTABLE="$vorngen" -DTRELKIN_TSAN=ON)

# Configures and builds the sanitizer trees in the background, in a process group of their own;
# finish_builds waits for them and shows what they printed.
build_pid=
trap '[ -z "$build_pid" ] || kill -- "-$build_pid" 2>/dev/null || true' EXIT
start_builds() {
  mkdir -p build/asan build/tsan
  setsid -w bash -c 'set -e
    cmake -S . -B build/asan "${@:2:$1}" > build/asan/build.log 2>&1
    cmake -S . -B build/tsan "${@:$(($1 + 2))}" > build/tsan/build.log 2>&1
    nice -n 10 cmake --build build/asan -j '"$jobs"' >> build/asan/build.log 2>&1 &
    a=$!
    nice -n 10 cmake --build build/tsan -j '"$jobs"' --target streams_thread_tests >> build/tsan/build.log 2>&1 &
    t=$!
    rc=0
    wait $a || rc=$?
    wait $t || rc=$?
    exit $rc' start_builds "${#asan[@]}" "${asan[@]}" "${tsan[@]}" &
  build_pid=$!
}
finish_builds() {
  local rc=0
  wait "$build_pid" || rc=$?
  build_pid=
  cat build/asan/build.log build/tsan/build.log
  return $rc
}

cmake -S . -B build/release "${release[@]}"
cmake --build build/release -j "$jobs"
start_builds
ctest --test-dir build/release --output-on-failure -j "$jobs"
finish_builds

# One ctest over both sanitizer trees: the ASan/UBSan suite and the threaded stream tests under
# ThreadSanitizer (named "tsan:..."), so that either's long cases run beside the other's short
# ones instead of each run ending on its own few. A new run starts its longest tests first, as
# an earlier run timed them (tests/sanitizer_test_costs.txt).
mkdir -p build/sanitizers/Testing/Temporary
cat > build/sanitizers/CTestTestfile.cmake <<EOF
subdirs("$root/build/asan")
include("$root/build/tsan/tests/streams/streams_thread_tests[1]_include.cmake")
include("$root/build/tsan/tests/streams/streams_thread_tests_processors.cmake")
EOF
costs=build/sanitizers/Testing/Temporary/CTestCostData.txt
[ -e "$costs" ] || { grep -v '^#' tests/sanitizer_test_costs.txt; echo ---; } > "$costs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 TSAN_OPTIONS=halt_on_error=1 \
  ctest --test-dir build/sanitizers --output-on-failure -j "$jobs"
