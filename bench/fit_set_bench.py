#!/usr/bin/env python3
"""The set korvan.Ranker.fit builds from a CSR matrix, timed.

Reads the click log of bench/load_examples_bench.py (about 200 MB, made
there when missing) with korvan.load_examples (float32 values, int32
indices) and builds the training set fit builds from it, several times in
one interpreter (the reading not timed). Prints the wall-clock seconds of
each build and their minimum and median, on every processor and bound to one
(taskset -c 0).

    PYTHONPATH=build/python /usr/bin/python3 bench/fit_set_bench.py [--runs 5]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from load_examples_bench import ROOT, make_log  # noqa: E402

TIMED = """import sys, time
import korvan
from korvan import _core, _ranker
X, y, qid, cost = korvan.load_examples(sys.argv[1])
rows = _ranker._ranking_set(X, y, qid, cost)
for _ in range(int(sys.argv[2]) + 1):  # the first run warms the allocator
    t = time.perf_counter()
    n = _core._build_set(rows)
    print(time.perf_counter() - t, n)
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rankings", type=int, default=24000, help="rankings of the log (24000: about 200 MB)")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--data", default=os.path.join(ROOT, "build", "bench-data"))
    opts = parser.parse_args()

    path = make_log(opts.data, opts.rankings)
    print("log: %s, %.0f MB" % (path, os.path.getsize(path) / 1e6))
    cases = [("all processors", [])]
    if shutil.which("taskset"):
        cases.append(("taskset -c 0", ["taskset", "-c", "0"]))
    for name, prefix in cases:
        out = subprocess.run(prefix + [sys.executable, "-c", TIMED, path, str(opts.runs)], check=True,
                             stdout=subprocess.PIPE, text=True).stdout.split("\n")
        times = [float(line.split()[0]) for line in out[1:] if line]
        print("%-16s min %6.3f s  median %6.3f s  (%s; %s documents)" % (
            name, min(times), statistics.median(times), " ".join("%.3f" % t for t in times), out[1].split()[1]))


if __name__ == "__main__":
    main()
