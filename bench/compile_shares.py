#!/usr/bin/env python3
"""Compile time per translation unit of a build, read from its .ninja_log.

    bench/compile_shares.py BUILD_DIR [BUILD_DIR ...] [--top N] [--limit PERCENT] [--cpu]

For each build directory: every object file and precompiled header built, with its compile time
and its share of the build's total compile time (the sum over all of them), largest first; then
the total and the largest share. Links and generator runs are not compile steps and are left out.
Read it after a build from scratch: for a directory built piecemeal it takes, per output that is
still there, the latest step, so the total mixes the builds.

With --limit, exits with status 1 when a share in any build exceeds PERCENT. With --cpu, the CPU
times that bench/compile_cpu_time.sh recorded as the build's compiler launcher are read instead:
on a loaded machine the wall times of the log grow with the load at the time of each step.
"""

import argparse
import os
import sys


def compile_steps(build_dir):
    """Latest duration in seconds of every compile output in the build's log, by output."""
    path = os.path.join(build_dir, ".ninja_log")
    steps = {}
    with open(path) as log:
        header = log.readline()
        if not header.startswith("# ninja log v"):
            raise SystemExit(f"{path}: not a ninja log")
        for line in log:
            fields = line.rstrip("\n").split("\t")
            if len(fields) < 4:
                continue
            start, end, output = int(fields[0]), int(fields[1]), fields[3]
            if not output.endswith((".o", ".obj", ".gch", ".pch")):
                continue
            if not os.path.exists(os.path.join(build_dir, output)):
                continue  # a file the build no longer makes
            steps[output] = (end - start) / 1000.0  # a later line is a later build of it
    return steps


def cpu_steps(build_dir):
    """Latest CPU time in seconds of every compile output, from bench/compile_cpu_time.sh's log."""
    path = os.path.join(build_dir, "compile_cpu.log")
    steps = {}
    with open(path) as log:
        for line in log:
            seconds, output = line.rstrip("\n").split("\t", 1)
            if os.path.exists(os.path.join(build_dir, output)):
                steps[output] = float(seconds)
    return steps


def short_name(output):
    """tests/streams/CMakeFiles/streams_tests.dir/direct_test.cpp.o -> streams_tests: direct_test.cpp"""
    parts = output.split("/")
    for i, part in enumerate(parts):
        if part.endswith(".dir"):
            name = "/".join(parts[i + 1:])
            for suffix in (".o", ".obj"):
                if name.endswith(suffix):
                    name = name[: -len(suffix)]
            return part[: -len(".dir")] + ": " + name.replace("generated/", "")
    return output


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("builds", nargs="+", metavar="BUILD_DIR")
    parser.add_argument("--top", type=int, default=0, help="list only the N largest (0: all)")
    parser.add_argument("--limit", type=float, default=None, help="largest share allowed, in percent")
    parser.add_argument("--cpu", action="store_true",
                        help="CPU times recorded by bench/compile_cpu_time.sh instead of the ninja log's wall times")
    args = parser.parse_args()

    over = False
    summary = []
    for build in args.builds:
        steps = cpu_steps(build) if args.cpu else compile_steps(build)
        if not steps:
            raise SystemExit(f"{build}: no compile steps in the log")
        total = sum(steps.values())
        ranked = sorted(steps.items(), key=lambda item: item[1], reverse=True)
        print(f"== {build}: {len(steps)} translation units")
        for output, seconds in ranked[: args.top or None]:
            print(f"  {seconds:8.2f} s  {100 * seconds / total:5.2f} %  {short_name(output)}")
        largest_output, largest = ranked[0]
        share = 100 * largest / total
        print(f"  total {total:.1f} s, largest {share:.2f} % ({short_name(largest_output)})")
        summary.append((build, total, share, short_name(largest_output)))
        if args.limit is not None and share > args.limit:
            over = True
    if len(summary) > 1:
        print("== summary")
        for build, total, share, name in summary:
            print(f"  {build}: total {total:.1f} s, largest {share:.2f} % ({name})")
    if over:
        print(f"a translation unit takes more than {args.limit} % of its build's compile time")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
