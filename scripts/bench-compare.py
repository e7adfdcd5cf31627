#!/usr/bin/env python3
"""Runs one benchmark program of two builds in alternation and prints the
median of each benchmark per build, so that an earlier build and the current
one are compared in one run under the same machine load.

  scripts/bench-compare.py BEFORE_DIR AFTER_DIR PROGRAM [--rounds N]
                           [--filter REGEX] [-- extra benchmark flags]

BEFORE_DIR and AFTER_DIR hold the built benchmark programs (for example a
copy of build/release/bench and build/release/bench itself). Each round runs
the BEFORE program, then the AFTER one (the order flips every round); the
table gives, per benchmark, the median real time per iteration of each build
over the rounds and their ratio (after / before); --metric cpu takes the CPU
time instead; --counter NAME (repeatable) adds the median of that user
counter of each build (for example median_us, peak_rss_kb); --ratio "NUM;DEN"
(repeatable) adds, per build, the median over the runs of NUM / DEN, two
rows of the table taken from the same run (a ratio that stays steady when
the machine's load moves both). Extra flags go
to both programs, for example --benchmark_enable_random_interleaving=true
--benchmark_repetitions=5.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys


def run(program, flt, extra, metric, counters):
    cmd = [program, "--benchmark_format=json"]
    if flt:
        cmd.append("--benchmark_filter=" + flt)
    out = subprocess.run(cmd + extra, check=True, capture_output=True, text=True).stdout
    times = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") == "aggregate":
            continue
        times.setdefault(b["run_name"], []).append((b[metric + "_time"], b["time_unit"]))
        for c in counters:
            if c in b:
                times.setdefault(b["run_name"] + " " + c, []).append((b[c], ""))
    return times


def main():
    p = argparse.ArgumentParser()
    p.add_argument("before")
    p.add_argument("after")
    p.add_argument("program")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--filter", default="")
    p.add_argument("--metric", choices=["real", "cpu"], default="real",
                   help="real time, or the CPU time of the benchmark's main thread "
                        "(steadier on a loaded machine for single-threaded cases)")
    p.add_argument("--counter", action="append", default=[],
                   help="a user counter whose median is printed too")
    p.add_argument("--ratio", action="append", default=[],
                   help="NUM;DEN, two row names of the table (a benchmark or "
                        "'benchmark counter'); the median of their per-run ratio")
    args, extra = p.parse_known_args()
    extra = [e for e in extra if e != "--"]
    builds = {"before": os.path.join(args.before, args.program),
              "after": os.path.join(args.after, args.program)}
    samples = {"before": {}, "after": {}}
    ratios = {"before": {}, "after": {}}
    for r in range(args.rounds):
        order = ["before", "after"] if r % 2 == 0 else ["after", "before"]
        for which in order:
            got = run(builds[which], args.filter, extra, args.metric, args.counter)
            for name, vals in got.items():
                samples[which].setdefault(name, []).extend(vals)
            for spec in args.ratio:
                num, den = spec.split(";")
                if num in got and den in got:
                    n = statistics.median(v for v, _ in got[num])
                    d = statistics.median(v for v, _ in got[den])
                    ratios[which].setdefault(spec, []).append(n / d)
    print(f"{'benchmark':60} {'before':>12} {'after':>12} {'after/before':>12}")
    for name in samples["after"]:
        a = samples["after"][name]
        b = samples["before"].get(name)
        unit = a[0][1]
        am = statistics.median(v for v, _ in a)
        if b:
            bm = statistics.median(v for v, _ in b)
            print(f"{name:60} {bm:10.1f}{unit:>2} {am:10.1f}{unit:>2} {am / bm:12.2f}")
        else:
            print(f"{name:60} {'-':>12} {am:10.1f}{unit:>2}")
    for spec in args.ratio:
        cells = []
        for which in ("before", "after"):
            v = ratios[which].get(spec)
            cells.append(f"{statistics.median(v):12.3f}" if v else f"{'-':>12}")
        print(f"{'ratio ' + spec:60} {cells[0]} {cells[1]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
