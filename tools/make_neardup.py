#!/usr/bin/env python3
"""Writes a tiny ranking set with near-duplicate documents.

Each of `--queries` queries has `--docs` documents over `--features`
features. A query draws a base vector; each document is either a fresh
random vector or the base shifted by 0, +1e-4, -1e-4 or 3e-4 in every
feature (the same page shown twice, or under two queries). One document per
query has target 1 and a cost drawn up to `--max-cost`; the others target 0.
The output depends only on the options.
"""

import argparse
import random
import sys

SHIFTS = (0.0, 1e-4, -1e-4, 3e-4)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--queries", type=int, default=3)
    ap.add_argument("--docs", type=int, default=5)
    ap.add_argument("--features", type=int, default=4)
    ap.add_argument("--copies", type=float, default=0.5, help="share of shifted copies")
    ap.add_argument("--max-cost", type=float, default=1.0)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("-o", "--output", default="-")
    a = ap.parse_args()
    rng = random.Random(a.seed)
    lines = []
    for q in range(1, a.queries + 1):
        base = [round(rng.random(), 4) for _ in range(a.features)]
        relevant = rng.randrange(a.docs)
        cost = round(1 + (a.max_cost - 1) * rng.random() ** 3, 2)
        for d in range(a.docs):
            if rng.random() < a.copies:
                shift = rng.choice(SHIFTS)
                x = [v + shift for v in base]
            else:
                x = [round(rng.random(), 4) for _ in range(a.features)]
            words = " ".join("%d:%.4f" % (f + 1, v) for f, v in enumerate(x) if v != 0)
            if d == relevant:
                lines.append("1 qid:%d cost:%g %s" % (q, cost, words))
            else:
                lines.append("0 qid:%d %s" % (q, words))
    text = "\n".join(lines) + "\n"
    if a.output == "-":
        sys.stdout.write(text)
    else:
        with open(a.output, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
