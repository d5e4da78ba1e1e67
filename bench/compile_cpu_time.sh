#!/bin/sh
# A compiler launcher that records the CPU time of every compile: unlike the wall time in the
# ninja log it hardly grows with the load of a shared machine.
#   cmake -S . -B build/cpu -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=$PWD/bench/compile_cpu_time.sh
#   bench/compile_shares.py --cpu build/cpu
# Each compile appends "<user + system seconds><TAB><output>" to compile_cpu.log in the build
# directory (where ninja runs its commands).
out=
prev=
for arg in "$@"; do
  if [ "$prev" = "-o" ]; then out=$arg; fi
  prev=$arg
done
times=$(mktemp)
/usr/bin/time -f "%U %S" -o "$times" "$@"
status=$?
tail -n 1 "$times" | awk -v out="$out" '{ printf "%.2f\t%s\n", $1 + $2, out }' >> compile_cpu.log
rm -f "$times"
exit $status
