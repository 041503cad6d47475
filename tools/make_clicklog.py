#!/usr/bin/env python3
"""Writes a semi-synthetic click log in the example-file format.

The model behind the log:

* Documents are sparse feature vectors: `--nonzeros` distinct features out of
  `--features`, each with a value in (0, 1] written with four decimals. The
  features are drawn uniformly, or with `--zipf s` with probability
  proportional to 1/j^s for feature j (a few frequent features and a long
  tail of rare ones, like hashed words of a large vocabulary).
* A hidden weight vector (drawn from `--model-seed`, so that a training and a
  test log made with different `--seed`s share it) gives every document a
  true score; standardised and disturbed by noise it is the document's
  relevance, and a document is relevant to its query with probability
  sigmoid(2 (relevance - 1)).
* A logging ranker orders each query's `--candidates` documents by a noisy
  copy of the relevance (`--log-noise`). With `--logger-seed` it has a
  direction of its own instead: it scores by `--logger-mix` times the
  relevance plus the rest times a second hidden weight vector's standardised
  score (drawn from the logger seed), plus the same noise. Its own direction
  is what makes the position bias matter: the documents it favours are shown
  first and clicked more, relevant or not as likely.
* A user examines the document at rank r with probability (1/r)^eta and
  clicks it when it is examined and relevant (`--sessions` users per query).
* Every click becomes one ranking with a query id of its own: all candidates
  in logged order, the clicked one with target 1 and cost = 1/propensity =
  r^eta, the others with target 0.

With `--full-information` the output is a fully labelled test set instead:
every query becomes one ranking of all its candidates (in logged order), each
with target 1 when it is relevant and 0 otherwise, and no cost.

Query ids rise from 1, features rise within a line. The output depends only
on the options, not on `--jobs`: queries are simulated in fixed chunks, each
with its own generator seeded from `--seed` and the chunk number.
"""

import argparse
import bisect
import itertools
import math
import multiprocessing
import os
import random
import sys

CHUNK = 256           # queries per independently seeded chunk
VALUE_STEPS = 10000   # feature values are k / VALUE_STEPS, k in 1..VALUE_STEPS

VALUE_TEXT = ["%.4f" % (k / VALUE_STEPS) for k in range(VALUE_STEPS + 1)]
VALUE = [k / VALUE_STEPS for k in range(VALUE_STEPS + 1)]


def hidden_weights(features, model_seed, kind="weights"):
    """Weight vector indexed by feature number (entry 0 unused): a third of
    the features carry the signal, the rest a little noise."""
    rng = random.Random("%s:%d" % (kind, model_seed))
    w = [0.0] * (features + 1)
    for j in range(1, features + 1):
        w[j] = rng.gauss(0.0, 1.0) if rng.random() < 1 / 3 else rng.gauss(0.0, 0.1)
    return w


class Simulator:
    def __init__(self, opts):
        self.opts = opts
        self.w = hidden_weights(opts.features, opts.model_seed)
        # Spread of a document's true score w.x, to put relevance on a fixed scale.
        mean_sq = sum(x * x for x in self.w[1:]) / opts.features
        self.score_scale = math.sqrt(max(opts.nonzeros * mean_sq / 3.0, 1e-12))
        self.population = range(1, opts.features + 1)
        self.prefix = ["%d:" % j for j in range(opts.features + 1)]
        self.propensity = [(1.0 / r) ** opts.eta for r in range(1, opts.candidates + 1)]
        self.logger = None
        if opts.logger_seed is not None:
            # A second hidden vector; its scores are put on the relevance's scale.
            self.logger = hidden_weights(opts.features, opts.logger_seed, "logger")
            mean_sq = sum(x * x for x in self.logger[1:]) / opts.features
            self.logger_scale = math.sqrt(max(opts.nonzeros * mean_sq / 3.0, 1e-12))
        self.cumulative = None
        if opts.zipf > 0:
            self.cumulative = list(itertools.accumulate(j ** -opts.zipf for j in range(1, opts.features + 1)))

    def features(self, rng):
        if self.cumulative is None:
            return sorted(rng.sample(self.population, self.opts.nonzeros))
        cumulative, total, last = self.cumulative, self.cumulative[-1], self.opts.features - 1
        chosen = set()
        while len(chosen) < self.opts.nonzeros:
            chosen.add(min(bisect.bisect_right(cumulative, rng.random() * total), last) + 1)
        return sorted(chosen)

    def document(self, rng):
        feats = self.features(rng)
        steps = [int(rng.random() * VALUE_STEPS) + 1 for _ in feats]
        w, prefix = self.w, self.prefix
        score = sum(w[j] * VALUE[k] for j, k in zip(feats, steps))
        text = " ".join([prefix[j] + VALUE_TEXT[k] for j, k in zip(feats, steps)])
        if self.logger is not None:
            v = self.logger
            logger_score = sum(v[j] * VALUE[k] for j, k in zip(feats, steps)) / self.logger_scale
            return score, text, logger_score
        return score, text, None

    def query(self, rng):
        """One query: its documents in logged order and its clicks as
        (position, cost)."""
        o = self.opts
        docs = []
        for _ in range(o.candidates):
            score, text, logger_score = self.document(rng)
            relevance = score / self.score_scale + rng.gauss(0.0, o.noise)
            if logger_score is None:
                logged = relevance + rng.gauss(0.0, o.log_noise)
            else:
                logged = (o.logger_mix * relevance + (1.0 - o.logger_mix) * logger_score
                          + rng.gauss(0.0, o.log_noise))
            p_relevant = 1.0 / (1.0 + math.exp(-2.0 * (relevance - 1.0)))
            docs.append((logged, rng.random() < p_relevant, text))
        docs.sort(key=lambda d: -d[0])
        if o.full_information:
            return [d[2] for d in docs], [d[1] for d in docs]
        clicks = []
        for _ in range(o.sessions):
            for r, d in enumerate(docs):
                if d[1] and rng.random() < self.propensity[r]:
                    clicks.append((r, 1.0 / self.propensity[r]))
        return [d[2] for d in docs], clicks

    def chunk(self, index):
        o = self.opts
        rng = random.Random("clicks:%d:%d" % (o.seed, index))
        first = index * CHUNK
        count = CHUNK if o.queries is None else max(0, min(CHUNK, o.queries - first))
        return [self.query(rng) for _ in range(count)]


_simulator = None


def _init_worker(opts):
    global _simulator
    _simulator = Simulator(opts)


def _run_chunk(index):
    return _simulator.chunk(index)


def chunks(opts):
    """Yields the simulated chunks in order."""
    total = None if opts.queries is None else (opts.queries + CHUNK - 1) // CHUNK
    if opts.jobs <= 1:
        sim = Simulator(opts)
        i = 0
        while total is None or i < total:
            yield sim.chunk(i)
            i += 1
        return
    # Hand out a few chunks per worker at a time: with --rankings the number
    # of chunks is open, and a pool would otherwise queue them without end.
    batch = 4 * opts.jobs
    with multiprocessing.Pool(opts.jobs, _init_worker, (opts,)) as pool:
        start = 0
        while total is None or start < total:
            stop = start + batch if total is None else min(start + batch, total)
            yield from pool.map(_run_chunk, range(start, stop))
            start = stop


def cost_text(cost):
    return "%.10g" % cost


def write_full_information(opts, out):
    """Every query as one ranking, each candidate labelled with its relevance."""
    qid = 0
    docs_written = 0
    for chunk in chunks(opts):
        lines = []
        for texts, relevant in chunk:
            if opts.rankings is not None and qid >= opts.rankings:
                break
            qid += 1
            q = " qid:%d " % qid
            for text, r in zip(texts, relevant):
                lines.append(("1" if r else "0") + q + text + "\n")
            docs_written += len(texts)
        out.write("".join(lines))
        if opts.rankings is not None and qid >= opts.rankings:
            break
    return qid, docs_written


def write_log(opts, out):
    logger = ""
    if opts.logger_seed is not None:
        logger = " logger-seed=%d logger-mix=%g" % (opts.logger_seed, opts.logger_mix)
    zipf = " zipf=%g" % opts.zipf if opts.zipf > 0 else ""
    out.write("# %s: queries=%s candidates=%d features=%d nonzeros=%d%s eta=%g "
              "noise=%g log-noise=%g sessions=%d seed=%d model-seed=%d%s\n"
              % ("full-information test set" if opts.full_information else "click log",
                 opts.queries if opts.queries is not None else "open", opts.candidates,
                 opts.features, opts.nonzeros, zipf, opts.eta, opts.noise, opts.log_noise,
                 opts.sessions, opts.seed, opts.model_seed, logger))
    if opts.full_information:
        return write_full_information(opts, out)
    qid = 0
    docs_written = 0
    for chunk in chunks(opts):
        lines = []
        for texts, clicks in chunk:
            for position, cost in clicks:
                if opts.rankings is not None and qid >= opts.rankings:
                    break
                qid += 1
                q = " qid:%d " % qid
                clicked = "1 qid:%d cost:%s " % (qid, cost_text(cost))
                for i, text in enumerate(texts):
                    lines.append((clicked if i == position else "0" + q) + text + "\n")
                docs_written += len(texts)
        out.write("".join(lines))
        if opts.rankings is not None and qid >= opts.rankings:
            break
    return qid, docs_written


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--queries", type=int, default=None,
                   help="queries to simulate (default: as many as --rankings needs)")
    p.add_argument("--rankings", type=int, default=None,
                   help="stop after this many rankings (clicks)")
    p.add_argument("--candidates", type=int, default=15, help="documents per query (15)")
    p.add_argument("--features", type=int, default=700, help="number of features (700)")
    p.add_argument("--nonzeros", type=int, default=50, help="non-zero features per document (50)")
    p.add_argument("--zipf", type=float, default=0.0,
                   help="draw feature j with probability proportional to 1/j^s (0: uniformly)")
    p.add_argument("--eta", type=float, default=1.0, help="position bias: propensity (1/rank)^eta (1)")
    p.add_argument("--noise", type=float, default=0.25, help="relevance noise around the hidden score (0.25)")
    p.add_argument("--log-noise", type=float, default=1.5, help="noise of the logging ranker (1.5)")
    p.add_argument("--sessions", type=int, default=1, help="users per query (1)")
    p.add_argument("--seed", type=int, default=1, help="seed of queries and clicks (1)")
    p.add_argument("--model-seed", type=int, default=1, help="seed of the hidden weights (1)")
    p.add_argument("--logger-seed", type=int, default=None,
                   help="give the logging ranker a direction of its own, drawn from this seed "
                        "(default: it ranks by a noisy copy of the relevance)")
    p.add_argument("--logger-mix", type=float, default=0.3,
                   help="with --logger-seed: share of the relevance in the logger's score (0.3)")
    p.add_argument("--full-information", action="store_true",
                   help="write every query with all its candidates labelled by relevance "
                        "(a test set), instead of clicks")
    p.add_argument("--jobs", type=int, default=1, help="worker processes (1); does not change the output")
    p.add_argument("--output", "-o", default="-", help="output file (default: standard output)")
    opts = p.parse_args(argv)
    if opts.queries is None and opts.rankings is None:
        p.error("give --queries or --rankings")
    if opts.zipf < 0:
        p.error("--zipf must not be negative")
    if opts.nonzeros > opts.features:
        p.error("--nonzeros must not exceed --features")
    if opts.candidates < 1 or opts.nonzeros < 0 or opts.features < 1 or opts.sessions < 1:
        p.error("--candidates, --features and --sessions must be positive")
    if opts.jobs == 0:
        opts.jobs = os.cpu_count() or 1
    return opts


def main(argv):
    opts = parse_args(argv)
    if opts.output == "-":
        rankings, docs = write_log(opts, sys.stdout)
    else:
        with open(opts.output, "w", encoding="ascii", newline="\n") as out:
            rankings, docs = write_log(opts, out)
    print("%d rankings, %d documents" % (rankings, docs), file=sys.stderr)


if __name__ == "__main__":
    main(sys.argv[1:])
