#!/usr/bin/python3
"""The position-bias study: how much propensity weighting recovers.

For each strength of position bias eta it makes a click log with
tools/make_clicklog.py (a logging ranker with a direction of its own), trains
one model with the logged propensities and one with every propensity set to
1, and evaluates both with `korvan_classify --eval full` on a fully labelled
test set drawn from the same hidden relevance. The picture shows the mean
rank of the relevant documents (0 = first) against eta for both, beside that
of the hidden weights themselves.

    /usr/bin/python3 tools/bias_study.py [--build build] [--output docs/bias.png] [--quick]

`--quick` runs a reduced study (small logs, three strengths) that only checks
that everything works; `make study` runs the full one.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import make_clicklog  # noqa: E402  (its hidden weights make the reference model)

ETAS = [0.0, 0.5, 1.0, 1.5, 2.0]
# The logs: the bundled examples' shape, a logger that mostly follows its own
# direction, and clicks whose propensity is (1/rank)^eta.
LOG = ["--candidates", "10", "--nonzeros", "20", "--features", "700",
       "--logger-seed", "7", "--logger-mix", "0.3", "--log-noise", "0.5", "--model-seed", "1"]
RANK = re.compile(r"^Avg Rank of Relevant Documents: (\S+)$", re.M)


def run(args, **kw):
    return subprocess.run(args, check=True, stdout=subprocess.PIPE, universal_newlines=True, **kw).stdout


def generate(path, extra, jobs):
    run([sys.executable, os.path.join(HERE, "make_clicklog.py")] + LOG + extra +
        ["--jobs", str(jobs), "-o", path], stderr=subprocess.DEVNULL)


def without_propensities(src, dst):
    with open(src) as i, open(dst, "w") as o:
        for line in i:
            o.write(re.sub(r" cost:\S+", " cost:1", line))


def hidden_model(path, features):
    """The hidden weights as a linear model file."""
    w = make_clicklog.hidden_weights(features, 1)
    words = " ".join("%d:%.8g" % (j, w[j]) for j in range(1, features + 1) if w[j] != 0)
    with open(path, "w") as f:
        f.write("Daxel Version V6.20\n0 # kernel type\n3 # kernel parameter -d \n"
                "1 # kernel parameter -g \n1 # kernel parameter -s \n1 # kernel parameter -r \n"
                "empty# kernel parameter -u \n%d # highest feature index \n"
                "0 # number of training documents \n2 # number of support vectors plus 1 \n"
                "0 # threshold b, each following line is a SV (starting with alpha*y)\n"
                "1 %s #\n" % (features, words))


def mean_rank(build, test, model, work):
    out = run([os.path.join(build, "korvan_classify"), "-v", "0", "--eval", "full", test, model,
               os.path.join(work, "predictions")])
    return float(RANK.search(out).group(1))


def train(build, log, model, c):
    run([os.path.join(build, "korvan_learn"), "-v", "0", "-c", str(c), log, model])


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default="build", help="build folder with the programs (build)")
    p.add_argument("--output", default=os.path.join(HERE, "..", "docs", "bias.png"))
    p.add_argument("--quick", action="store_true", help="a reduced run that checks the script")
    p.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    opts = p.parse_args(argv)

    etas = [0.0, 1.0, 2.0] if opts.quick else ETAS
    rankings = 300 if opts.quick else 20000
    queries = 200 if opts.quick else 5000
    c = 10
    with tempfile.TemporaryDirectory() as work:
        test = os.path.join(work, "test.dat")
        generate(test, ["--full-information", "--queries", str(queries), "--seed", "1000"], opts.jobs)
        reference = os.path.join(work, "hidden.model")
        hidden_model(reference, 700)
        hidden = mean_rank(opts.build, test, reference, work)
        weighted, unweighted = [], []
        for eta in etas:
            log = os.path.join(work, "log.dat")
            flat = os.path.join(work, "flat.dat")
            generate(log, ["--eta", str(eta), "--rankings", str(rankings), "--seed", "1"], opts.jobs)
            without_propensities(log, flat)
            for src, results in ((log, weighted), (flat, unweighted)):
                model = os.path.join(work, "model")
                train(opts.build, src, model, c)
                results.append(mean_rank(opts.build, test, model, work))
            print("eta %.1f: mean rank of relevant documents %.3f with propensities, %.3f without "
                  "(hidden weights %.3f)" % (eta, weighted[-1], unweighted[-1], hidden), flush=True)

    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, ax = plt.subplots(figsize=(6, 3.6), dpi=80)
    ax.plot(etas, unweighted, "o-", color="tab:red", label="propensities set to 1")
    ax.plot(etas, weighted, "s-", color="tab:blue", label="logged propensities")
    ax.axhline(hidden, color="gray", linestyle="--", label="hidden weights")
    ax.set_xlabel("position bias eta (examination (1/rank)^eta)")
    ax.set_ylabel("mean rank of relevant documents")
    ax.set_title("Full-information test set, %d click rankings per log" % rankings, fontsize=10)
    ax.legend(fontsize=8)
    ax.grid(alpha=0.3)
    fig.tight_layout()
    fig.savefig(opts.output)
    print("wrote %s" % opts.output)


if __name__ == "__main__":
    main(sys.argv[1:])
