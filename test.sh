#!/usr/bin/env bash
# Builds and runs every test: a normal build, then the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the threaded stream tests under ThreadSanitizer. Each sanitizer
# build is made while the run before it tests, at a lower priority, so that it takes the
# processors the tests leave idle instead of waiting for them.
set -euo pipefail
cd "$(dirname "$0")"
jobs=$(nproc)

# The sanitizer builds run the generator of the normal build: its output does not depend on them.
vorngen="$PWD/build/release/libraries/VORN/vorngen"
# The ASan/UBSan tree optimised for debugging, as such runs usually are: unoptimised, its tests
# spend half their time in the program's own instrumented code, mostly loads and stores of values
# kept on the stack; -O1 would compile the generated element classes four times as long under both
# sanitizers. The ThreadSanitizer tree stays unoptimised: its tests spend their time in the
# runtime (freeing the codec's large buffers, mostly) and the kernel.
asan=(-G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-Og -g" "-DCMAKE_C_FLAGS_DEBUG=-Og -g"
      -DVORNGEN_EXECUTABLE="$vorngen" -DTRELKIN_SANITIZE=ON)
tsan=(-G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORNGEN_EXECUTABLE="$vorngen" -DTRELKIN_TSAN=ON)

# Configures and builds a tree in the background, in a process group of its own (directory,
# configure options, `--`, build options); finish_build waits for it and shows what it printed.
build_pid=
trap '[ -z "$build_pid" ] || kill -- "-$build_pid" 2>/dev/null || true' EXIT
start_build() {
  local dir=$1
  shift
  mkdir -p "$dir"
  setsid -w bash -c 'set -e; dir=$1; shift; configure=()
                  while [ "$1" != -- ]; do configure+=("$1"); shift; done; shift
                  cmake -S . -B "$dir" "${configure[@]}"
                  nice -n 10 cmake --build "$dir" "$@"' start_build "$dir" "$@" > "$dir/build.log" 2>&1 &
  build_pid=$!
}
finish_build() {
  local rc=0
  wait "$build_pid" || rc=$?
  build_pid=
  cat "$1/build.log"
  return $rc
}

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/release -j "$jobs"

start_build build/asan "${asan[@]}" -- -j "$jobs"
ctest --test-dir build/release --output-on-failure -j "$jobs"
# A new sanitizer tree starts its longest tests first, as the normal run timed them, instead of in
# the order of their programs: the long ones of the last programs would run on alone at its end.
for dir in build/asan build/tsan; do
  mkdir -p "$dir/Testing/Temporary"
  [ -e "$dir/Testing/Temporary/CTestCostData.txt" ] ||
    cp build/release/Testing/Temporary/CTestCostData.txt "$dir/Testing/Temporary/"
done
finish_build build/asan

# The threaded record-stream tests once more under ThreadSanitizer (only those: label "threads").
start_build build/tsan "${tsan[@]}" -- -j "$jobs" --target streams_thread_tests
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs"
finish_build build/tsan
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan -L threads --output-on-failure -j "$jobs"
