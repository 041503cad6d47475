#!/usr/bin/env python3
"""Writes a ranking set with near-duplicate documents.

Each of `--queries` queries has `--docs` documents over `--features`
features (`--nonzeros` of them non-zero, all when omitted). A query draws a
base vector; each document is, with probability `--copies`, the base
shifted by 0, +1e-4, -1e-4 or 3e-4 in every non-zero feature (the same page
shown twice, or under two queries), and otherwise a fresh random vector.
One document of each query has target 1 (the relevant one); the others
draw theirs from 0, -1, ..., 2 - `--levels` (2 levels: all 0). The cost of a query is drawn heavy-tailed from 1 to `--max-cost`, so
a few queries weigh far more than the others. The output depends only on
the options.

    python3 tools/make_neardup.py --queries 3 --docs 5 --features 4 -o tiny.dat
"""

import argparse
import random
import sys

SHIFTS = (0.0, 1e-4, -1e-4, 3e-4)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--queries", type=int, default=3)
    ap.add_argument("--docs", type=int, default=5, help="documents per query")
    ap.add_argument("--features", type=int, default=4)
    ap.add_argument("--nonzeros", type=int, default=0, help="non-zero features per document (0: all)")
    ap.add_argument("--copies", type=float, default=0.5, help="probability of a shifted copy")
    ap.add_argument("--levels", type=int, default=2, help="target levels")
    ap.add_argument("--max-cost", type=float, default=1.0)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("-o", "--output", default="-")
    a = ap.parse_args()
    rng = random.Random(a.seed)
    nonzeros = a.nonzeros if 0 < a.nonzeros < a.features else a.features

    def vector():
        feats = sorted(rng.sample(range(1, a.features + 1), nonzeros))
        return [(f, round(rng.uniform(0.0001, 1.0), 4)) for f in feats]

    lines = []
    for q in range(1, a.queries + 1):
        base = vector()
        top = rng.randrange(a.docs)
        cost = round(1 + (a.max_cost - 1) * rng.random() ** 4, 2)
        for d in range(a.docs):
            if rng.random() < a.copies:
                shift = rng.choice(SHIFTS)
                x = [(f, v + shift) for f, v in base]
            else:
                x = vector()
            words = " ".join("%d:%.4f" % (f, v) for f, v in x)
            target = 1 if d == top else -rng.randrange(max(a.levels - 1, 1))
            head = "%d qid:%d" % (target, q)
            if target > 0:
                head += " cost:%g" % cost
            lines.append(head + " " + words)
    text = "\n".join(lines) + "\n"
    if a.output == "-":
        sys.stdout.write(text)
    else:
        with open(a.output, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
