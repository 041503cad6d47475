#!/usr/bin/env python3
"""korvan.load_examples against scikit-learn's load_svmlight_file(query_id=True).

Makes a click log of about 200 MB with tools/make_clicklog.py (15 documents
of 50 non-zeros per ranking, 700 features), without its cost: tokens, which
scikit-learn's reader does not take, and reads it several times with each
reader, every read in a fresh interpreter (the file in the page cache, the
import not timed). Prints the wall-clock seconds of each run and their
minimum and median: korvan on every processor, korvan bound to one
(taskset -c 0), and scikit-learn (one thread, float64 values, its default).

    PYTHONPATH=build/python /usr/bin/python3 bench/load_examples_bench.py [--runs 5]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

TIMED = {
    "korvan": "import korvan\nt = time.perf_counter()\nX = korvan.load_examples(path)[0]\n",
    "sklearn": (
        "from sklearn.datasets import load_svmlight_file\nt = time.perf_counter()\n"
        "X = load_svmlight_file(path, query_id=True)[0]\n"
    ),
}


def make_log(folder, rankings):
    path = os.path.join(folder, "clicklog-%d-nocost.dat" % rankings)
    if not os.path.exists(path):
        os.makedirs(folder, exist_ok=True)
        raw = path + ".raw"
        subprocess.run(
            [sys.executable, os.path.join(ROOT, "tools", "make_clicklog.py"), "--rankings", str(rankings),
             "--candidates", "15", "--nonzeros", "50", "--features", "700", "--seed", "1",
             "--jobs", str(os.cpu_count() or 2), "-o", raw],
            check=True,
        )
        with open(raw) as f, open(path + ".tmp", "w") as out:
            for line in f:
                out.write(" ".join(t for t in line.split(" ") if not t.startswith("cost:")))
        os.replace(path + ".tmp", path)
        os.remove(raw)
    return path


def one_run(reader, path, pinned):
    code = "import sys, time\npath = sys.argv[1]\n" + TIMED[reader] + (
        "print(time.perf_counter() - t, X.nnz)\n"
    )
    command = [sys.executable, "-c", code, path]
    if pinned:
        command = ["taskset", "-c", "0"] + command
    out = subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True).stdout.split()
    return float(out[0]), int(out[1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rankings", type=int, default=24000, help="rankings of the log (24000: about 200 MB)")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--data", default=os.path.join(ROOT, "build", "bench-data"))
    opts = parser.parse_args()

    path = make_log(opts.data, opts.rankings)
    print("log: %s, %.0f MB" % (path, os.path.getsize(path) / 1e6))
    cases = [("korvan, all processors", "korvan", False)]
    if shutil.which("taskset"):
        cases.append(("korvan, taskset -c 0", "korvan", True))
    cases.append(("scikit-learn", "sklearn", False))
    nonzeros = set()
    for name, reader, pinned in cases:
        one_run(reader, path, pinned)  # warms the page cache and the imports
        times = []
        for _ in range(opts.runs):
            seconds, nnz = one_run(reader, path, pinned)
            times.append(seconds)
            nonzeros.add(nnz)
        print("%-24s min %6.2f s  median %6.2f s  (%s)" % (
            name, min(times), statistics.median(times), " ".join("%.2f" % t for t in times)))
    assert len(nonzeros) == 1, "the readers disagree on the non-zeros: %s" % nonzeros


if __name__ == "__main__":
    main()
