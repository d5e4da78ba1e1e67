#!/bin/sh
# move_cost_bench of this tree built against the library of two commits, run on one core, the two
# programs alternated, `runs` times each; prints per mode and order each build's median time per
# move and the min and median over the runs of the ratio of the second build's time to the first's.
# Each commit's library is built once in a worktree of its own, /tmp/wt-<commit>/build.
#
#   bench/move_cost_compare.sh <commit A> <commit B> [runs (default 3)] [core (default 2)] [rounds (default 3)]
set -eu
[ $# -ge 2 ] || { sed -n '2,7p' "$0"; exit 2; }
a=$1 b=$2 runs=${3:-3} core=${4:-2} rounds=${5:-3}
here=$(cd "$(dirname "$0")/.." && pwd)
out=$(mktemp -d /tmp/move_cost_compare.XXXXXX)

build() {
  commit=$(git -C "$here" rev-parse --short "$1")
  tree=/tmp/wt-$commit
  [ -d "$tree" ] || git -C "$here" worktree add -q --detach "$tree" "$commit"
  if [ ! -f "$tree/build/libraries/VORN/libvorn_s.a" ] || [ ! -f "$tree/build/external/codec/libcodec.a" ]; then
    nice -n 5 cmake -S "$tree" -B "$tree/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRELKIN_BUILD_TESTS=OFF >/dev/null
    nice -n 5 ninja -C "$tree/build" -j 6 vorn_s codec >/dev/null
  fi
  nice -n 5 g++ -std=c++17 -O2 -g -DNDEBUG -Wall -Wextra -I"$tree/build/libraries/VORN/generated" \
    -I"$tree/libraries/VORN" -I"$tree/libraries/include" -I"$tree/external/codec/include" \
    "$here/bench/move_cost_bench.cpp" "$tree/build/libraries/VORN/libvorn_s.a" \
    "$tree/build/external/codec/libcodec.a" -lz -lbz2 -lpthread -o "$out/bench_$2"
  echo "$2: $commit"
}
build "$a" a
build "$b" b

i=1
while [ "$i" -le "$runs" ]; do
  for which in a b; do
    taskset -c "$core" "$out/bench_$which" "$rounds" "$out" >"$out/$which.$i"
  done
  i=$((i + 1))
done

python3 - "$out" "$runs" <<'EOF'
import statistics, sys
out, runs = sys.argv[1], int(sys.argv[2])
def load(which, i):
    return {(m, o): float(t) for m, o, t in (l.split() for l in open(f"{out}/{which}.{i}"))}
a = [load("a", i) for i in range(1, runs + 1)]
b = [load("b", i) for i in range(1, runs + 1)]
print(f"{'mode':10} {'order':15} {'A us':>10} {'B us':>10} {'B/A min':>8} {'B/A med':>8}")
for key in a[0]:
    ratios = [b[i][key] / a[i][key] for i in range(runs)]
    print(f"{key[0]:10} {key[1]:15} {statistics.median(r[key] for r in a):10.2f} "
          f"{statistics.median(r[key] for r in b):10.2f} {min(ratios):8.2f} {statistics.median(ratios):8.2f}")
EOF
rm -r "$out"
