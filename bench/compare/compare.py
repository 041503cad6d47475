#!/usr/bin/python3
"""Korvan against the pairwise-SVM route on generated click logs.

Run through bench/compare/run.sh (which installs the Debian packages this
needs); see bench/compare/README.md. Every step is a separate process timed
by /usr/bin/time -v (wall clock, peak resident memory); finished steps are
kept in WORK/results-C<C>.json, so an interrupted run resumes where it stopped
and --table prints the table of whatever has been measured.

The objective both routes are measured on, and how korvan_learn's -c and -e
map onto it, are described at the top of pairwise.py.
"""

import argparse
import json
import os
import re
import shlex
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PAIRWISE = os.path.join(HERE, "pairwise.py")
PYTHON = "/usr/bin/python3"   # Debian's, where numpy, scipy and scikit-learn live

SIZES = {"1k": 1000, "10k": 10000, "100k": 100000, "1m": 1000000}
# Each kind of log: position bias eta, candidates per ranking, non-zeros per
# document, further generator options (default: 700 features drawn
# uniformly). Eta 0 gives every click cost 1 (uniform cost, which liblinear
# can train), eta 1 costs 1..10, eta 2 costs 1..100. "wide" is the shape of
# the reader benchmarks (15 documents of 50 non-zeros); "vocab" a large
# vocabulary, 1M features drawn Zipf-like (feature j with probability
# proportional to 1/j), as hashed words give.
KINDS = {"uniform": (0.0, 10, 20, []), "weighted": (1.0, 10, 20, []), "unequal": (2.0, 10, 20, []),
         "wide": (0.0, 15, 50, []), "vocab": (0.0, 10, 20, ["--features", "1000000", "--zipf", "1"])}
GEN = ["--model-seed", "1"]
# Korvan's variants: the default trainer, and the 1-slack trainer with its line search.
VARIANTS = {"korvan": [], "korvan-ls": ["--line-search", "1"]}
TEST_RANKINGS = 20000


def log(msg):
    sys.stderr.write("[%s] %s\n" % (time.strftime("%H:%M:%S"), msg))
    sys.stderr.flush()


class Runner:
    def __init__(self, opts):
        self.o = opts
        self.work = opts.work
        os.makedirs(self.work, exist_ok=True)
        # one results file per C: a step measured with another C is not reused
        self.results_path = os.path.join(self.work, "results-C%g.json" % opts.C)
        self.results = {}
        if os.path.exists(self.results_path):
            with open(self.results_path) as f:
                self.results = json.load(f)

    def save(self):
        tmp = self.results_path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(self.results, f, indent=1, sort_keys=True)
        os.replace(tmp, self.results_path)

    def path(self, name):
        return os.path.join(self.work, name)

    def timed(self, key, cmd, timeout=None):
        """Runs cmd under /usr/bin/time -v; returns (and keeps under key) its
        wall time, peak memory, exit status and standard output."""
        if key in self.results and not self.o.redo:
            return self.results[key]
        tfile = self.path("time.txt")
        log("%s: %s" % (key, " ".join(shlex.quote(c) for c in cmd)))
        full = ["/usr/bin/time", "-v", "-o", tfile] + cmd
        try:
            p = subprocess.run(full, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               timeout=timeout or self.o.timeout, text=True)
            status, out, err = p.returncode, p.stdout, p.stderr
        except subprocess.TimeoutExpired as e:
            status, out, err = "timeout", e.stdout or "", e.stderr or ""
            out = out.decode() if isinstance(out, bytes) else out
            err = err.decode() if isinstance(err, bytes) else err
        res = {"cmd": cmd, "status": status, "stdout": out[-20000:], "stderr": err[-4000:]}
        if status != "timeout" and os.path.exists(tfile):
            with open(tfile) as f:
                t = f.read()
            m = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (\S+)", t)
            if m:
                parts = [float(x) for x in m.group(1).split(":")]
                res["wall"] = sum(v * 60 ** (len(parts) - 1 - k) for k, v in enumerate(parts))
            m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", t)
            if m:
                res["peak_kb"] = int(m.group(1))
        if status != 0:
            log("%s: status %s\n%s" % (key, status, (err or out)[-2000:]))
        self.results[key] = res
        self.save()
        return res

    # ------------------------------------------------------------ data

    def clicklog(self, name, kind, rankings, seed):
        eta, candidates, nonzeros, extra = KINDS[kind]
        extra = (["--features", "700"] if "--features" not in extra else []) + extra
        path = self.path(name + ".dat")
        if not os.path.exists(path):
            log("generating %s" % path)
            subprocess.run([PYTHON, os.path.join(ROOT, "tools", "make_clicklog.py"),
                            "--rankings", str(rankings), "--eta", repr(eta), "--seed", str(seed),
                            "--candidates", str(candidates), "--nonzeros", str(nonzeros),
                            "--jobs", str(self.o.jobs), "-o", path + ".tmp"] + extra + GEN, check=True)
            os.replace(path + ".tmp", path)
        return path

    # ------------------------------------------------------------ evaluation

    def evaluate(self, train, test, runs):
        """P(w) on the training log (one pass for all models) and the SNIPS
        average rank on the test log, for each run that has a model and no
        figures yet."""
        todo = [r for r in runs if r.get("model") and (self.o.redo or "P" not in r)]
        if not todo:
            return
        log("objective of %d models on %s" % (len(todo), os.path.basename(train)))
        p = subprocess.run([PYTHON, PAIRWISE, "objective", train, repr(self.o.C)] +
                           [r["model"] for r in todo], stdout=subprocess.PIPE, text=True)
        if p.returncode == 0:
            for r, res in zip(todo, json.loads(p.stdout.strip().splitlines()[-1])):
                r.update(res)
        for r in todo:
            c = subprocess.run([os.path.join(self.o.build, "korvan_classify"), test, r["model"],
                                self.path("predictions")], stdout=subprocess.PIPE, text=True)
            m = re.search(r"Avg Rank of Positive Examples:\s*(\S+)", c.stdout)
            if c.returncode == 0 and m:
                r["avg_rank"] = float(m.group(1))
        self.save()

    # ------------------------------------------------------------ routes

    def korvan(self, ds, train, test, eps, cpus, variant="korvan"):
        tag = "1cpu" if cpus == 1 else "all"
        key = "%s/%s/%s/e%s" % (ds, variant, tag, eps)
        model = self.path("%s.%s.%s.e%s.model" % (ds, variant, tag, eps))
        learn = [self.o.learn, "-c", repr(self.o.C), "-e", eps] + VARIANTS[variant] + [train, model]
        cmd = (["taskset", "-c", self.o.cpu] + learn) if cpus == 1 else learn
        r = self.timed(key, cmd)
        if r["status"] == 0 and os.path.exists(model):
            for field, pat in (("dval", r"Dual objective value: dval=(\S+)"),
                               ("pval", r"Primal objective value: pval=(\S+)"),
                               ("iterations", r"Number of iterations: (\d+)"),
                               ("eps_rescaled", r"eps=(\S+)")):
                m = re.search(pat, r["stdout"])
                if m:
                    r[field] = float(m.group(1))
            r["model"] = model
        self.save()
        return r

    def pairwise_keys(self, ds, size, uniform):
        """The steps of the pairwise trainers that run on this data set."""
        keys = []
        if uniform:
            keys.append("%s/liblinear/e%s" % (ds, self.o.ref_tol))
        if not uniform or SIZES[size] <= self.o.sklearn_uniform_max:
            keys.append("%s/sklearn/tol%s" % (ds, self.o.ref_tol))
        return keys

    def expansion(self, ds, size, train):
        key = "%s/expand" % ds
        pairs = self.path(ds + ".pairs")
        # The pairs are deleted once the trainers have read them: a later run
        # that still has a trainer to run writes them again.
        done = self.results.get(key)
        if done and done["status"] == 0 and not os.path.exists(pairs):
            uniform = json.loads(done["stdout"].strip().splitlines()[-1])["uniform_cost"]
            if any(k not in self.results or self.o.redo for k in self.pairwise_keys(ds, size, uniform)):
                del self.results[key]
        r = self.timed(key, [PYTHON, PAIRWISE, "expand", train, pairs, pairs + ".cost",
                             repr(self.o.C)])
        if r["status"] == 0:
            r["summary"] = json.loads(r["stdout"].strip().splitlines()[-1])
            if os.path.exists(pairs):
                r["pairs_bytes"] = os.path.getsize(pairs)
        self.save()
        return r

    def liblinear(self, ds, train, test, exp):
        key = "%s/liblinear/e%s" % (ds, self.o.ref_tol)
        pairs = self.path(ds + ".pairs")
        ll_model = self.path(ds + ".liblinear")
        model = ll_model + ".model"
        cost = "%.17g" % exp["summary"]["cost"]
        r = self.timed(key, ["liblinear-train", "-s", "3", "-c", cost, "-e", self.o.ref_tol,
                             "-B", "-1", pairs, ll_model])
        if r["status"] == 0:
            subprocess.run([PYTHON, PAIRWISE, "liblinear-model", ll_model,
                            str(exp["summary"]["features"]), model], check=True,
                           stdout=subprocess.DEVNULL)
            self.dual_and_iterations(r)
            r["model"] = model
        self.save()
        return r

    def sklearn(self, ds, train, test, exp):
        key = "%s/sklearn/tol%s" % (ds, self.o.ref_tol)
        pairs = self.path(ds + ".pairs")
        model = self.path(ds + ".sklearn.model")
        r = self.timed(key, [PYTHON, PAIRWISE, "sklearn", pairs, pairs + ".cost", model,
                             self.o.ref_tol, str(self.o.max_iter)])
        if r["status"] == 0:
            self.dual_and_iterations(r)
            r["model"] = model
        self.save()
        return r

    @staticmethod
    def dual_and_iterations(r):
        # liblinear's dual solver prints 1/2|w|^2 - sum(alpha), the negated
        # dual objective: a lower bound of the optimum.
        m = re.search(r"Objective value = (\S+)", r["stdout"])
        if m:
            r["dval"] = -float(m.group(1))
        m = re.search(r"#iter = (\d+)", r["stdout"])
        if m:
            r["iterations"] = int(m.group(1))
        r["max_iter_reached"] = "reaching max number of iterations" in r["stdout"]

    # ------------------------------------------------------------ one data set

    def dataset(self, kind, size):
        ds = "%s-%s" % (kind, size)
        train = self.clicklog(ds, kind, SIZES[size], 1)
        test = self.clicklog("test-%s" % kind, kind, TEST_RANKINGS, 2)
        self.results.setdefault("logs", {})[ds] = os.path.getsize(train)
        runs = []
        routes = self.o.routes.split(",")
        for variant in VARIANTS:
            if variant in routes:
                runs += [self.korvan(ds, train, test, eps, 1, variant) for eps in self.o.eps]
                if not self.o.no_all_cpus:
                    runs += [self.korvan(ds, train, test, eps, 0, variant) for eps in self.o.eps]
        if "pairwise" in routes and SIZES[size] <= self.o.pairwise_max:
            exp = self.expansion(ds, size, train)
            if exp["status"] == 0:
                for k in self.pairwise_keys(ds, size, exp["summary"]["uniform_cost"]):
                    trainer = self.liblinear if "/liblinear/" in k else self.sklearn
                    runs.append(trainer(ds, train, test, exp))
            if not self.o.keep_pairs:
                for suffix in ("", ".cost"):
                    try:
                        os.remove(self.path(ds + ".pairs" + suffix))
                    except FileNotFoundError:
                        pass
        self.evaluate(train, test, runs)


# ---------------------------------------------------------------- the table

def fmt(v, form="%.2f", none="-"):
    return none if v is None else form % v


def table(results, opts):
    rows, ratio_rows, brief_rows, notes = [], [], [], []
    logs = results.get("logs", {})
    cpus = os.cpu_count()
    order = [(k, s) for k in KINDS for s in SIZES]
    for kind, size in order:
        ds = "%s-%s" % (kind, size)
        if ds not in logs:
            continue
        entries = []   # (label, tolerance, result, expansion result)
        for variant, args in VARIANTS.items():
            name = " ".join(["korvan_learn"] + args)
            for eps in opts.eps:
                for tag, label in (("1cpu", name + ", 1 cpu"), ("all", name + ", %d cpus" % cpus)):
                    r = results.get("%s/%s/%s/e%s" % (ds, variant, tag, eps))
                    if r:
                        entries.append((label, "-e " + eps, r, None))
        exp = results.get("%s/expand" % ds)
        ref = None
        for key, label in (("%s/liblinear/e%s" % (ds, opts.ref_tol), "liblinear-train"),
                           ("%s/sklearn/tol%s" % (ds, opts.ref_tol), "LinearSVC")):
            r = results.get(key)
            if r:
                entries.append((label, ("-e " if label.startswith("lib") else "tol ") + opts.ref_tol, r, exp))
                if ref is None and r.get("P") is not None:
                    ref = r
        if exp and exp.get("status") != 0:
            notes.append("%s: the expansion failed (%s)" % (ds, exp.get("status")))
        duals = [r["dval"] for _, _, r, _ in entries if r.get("dval") is not None]
        lower = max(duals) if duals else None
        for label, tol, r, e in entries:
            P = r.get("P")
            gap = (P - ref["P"]) / ref["P"] * 100 if (P is not None and ref) else None
            # the model files hold 32-bit weights: a hair below the bound reads 0
            cert = max(0.0, (P - lower) / abs(lower) * 100) if (P is not None and lower) else None
            status = "" if r.get("status") == 0 else " (%s)" % r.get("status")
            rows.append([ds, label + status, tol, fmt(P, "%.6g"), fmt(gap, "%+.3f%%"),
                         fmt(cert, "%.3f%%"), fmt(r.get("avg_rank"), "%.3f"),
                         fmt(r.get("wall"), "%.1f"), fmt(e.get("wall") if e else None, "%.1f"),
                         fmt(r["peak_kb"] / 1024 if r.get("peak_kb") else None, "%.0f"),
                         fmt(e["peak_kb"] / 1024 if e and e.get("peak_kb") else None, "%.0f")])
            if r.get("max_iter_reached"):
                notes.append("%s: %s stopped at its iteration limit" % (ds, label))
        # Ratios: Korvan at the largest -e within 0.1% of the reference, for each variant measured.
        for variant, args in VARIANTS.items():
            k1 = [(eps, results.get("%s/%s/1cpu/e%s" % (ds, variant, eps))) for eps in opts.eps]
            k1 = [(eps, r) for eps, r in k1 if r and r.get("P") is not None]
            if not k1:
                continue
            chosen = None
            if ref:
                ok = [(eps, r) for eps, r in k1 if (r["P"] - ref["P"]) / ref["P"] <= 0.001]
                if ok:
                    chosen = max(ok, key=lambda er: float(er[0]))
            if chosen is None:
                chosen = min(k1, key=lambda er: float(er[0]))
            eps, kr = chosen
            ka = results.get("%s/%s/all/e%s" % (ds, variant, eps))
            if not ref:
                note = " (no reference)"
            elif (kr["P"] - ref["P"]) / ref["P"] > 0.001:
                note = " (gap > 0.1%)"
            else:
                note = ""
            ref_name = "-"
            if ref:
                ref_name = "liblinear" if ref["cmd"][0] == "liblinear-train" else "LinearSVC"
            gap = (kr["P"] - ref["P"]) / ref["P"] * 100 if ref else None

            def ratio(a, b, form="%.1fx"):
                return form % (a / b) if a and b else "-"

            ka_wall = ka.get("wall") if ka else None
            ref_wall = ref.get("wall") if ref else None
            exp_wall = exp.get("wall") if exp else None
            ref_peak = ref.get("peak_kb") if ref else None
            row = [ds, "%.0f" % (logs[ds] / 1e6), " ".join(args + ["-e", eps]) + note, fmt(gap, "%+.3f%%"),
                   fmt(kr.get("wall"), "%.1f"), fmt(ka_wall, "%.1f"), fmt(kr["peak_kb"] / 1024, "%.0f"),
                   ref_name, fmt(ref_wall, "%.1f"), fmt(exp_wall, "%.1f"),
                   fmt(ref_peak / 1024 if ref_peak else None, "%.0f"),
                   ratio(ref_wall, kr.get("wall")),
                   ratio((ref_wall or 0) + (exp_wall or 0), kr.get("wall")) if ref_wall else "-",
                   ratio(ref_wall, ka_wall), ratio(ref_peak, kr["peak_kb"]),
                   "%.2fx" % (kr["peak_kb"] * 1024 / logs[ds])]
            if ka and ka.get("model") and kr.get("model") and os.path.exists(ka["model"]):
                with open(ka["model"], "rb") as f1, open(kr["model"], "rb") as f2:
                    row.append("yes" if f1.read() == f2.read() else "NO")
            else:
                row.append("-")
            brief_rows.append([ds, row[1], row[2], row[3], "%s / %s" % (row[4], row[5]), row[6], ref_name,
                               "%s (+%s)" % (row[8], row[9]), row[10], row[11], row[14], row[15]])
            ratio_rows.append(row)
    head = ["data", "route", "tolerance", "P(w)", "gap to reference", "gap to best dual bound",
            "SNIPS avg rank", "wall s", "expansion wall s", "peak MiB", "expansion peak MiB"]
    rhead = ["data", "log MB", "Korvan at", "Korvan gap", "Korvan s (1 cpu)", "Korvan s (all cpus)",
             "Korvan peak MiB", "reference", "reference training s", "expansion s",
             "reference peak MiB", "training / Korvan (1 cpu)", "expansion + training / Korvan (1 cpu)",
             "training / Korvan (all cpus)", "reference peak / Korvan peak", "Korvan peak / log bytes",
             "same model on 1 and all cpus"]
    if opts.brief:
        bhead = ["data", "log MB", "Korvan at", "objective gap",
                 "Korvan s, 1 cpu / all", "Korvan peak MiB", "reference", "training s (+ expansion)",
                 "reference peak MiB", "time ratio, 1 cpu", "memory ratio", "Korvan peak / log"]
        return md(bhead, brief_rows)
    out = [md(head, rows), "", md(rhead, ratio_rows)]
    if notes:
        out += [""] + ["- " + n for n in notes]
    return "\n".join(out)


def md(head, rows):
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    lines += ["| " + " | ".join(r) + " |" for r in rows]
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"), help="build folder with korvan_learn and korvan_classify")
    ap.add_argument("--learn", help="learner to run (default BUILD/korvan_learn)")
    ap.add_argument("--work", help="data and results folder (default BUILD/compare-data)")
    ap.add_argument("--sets", default="uniform-10k,uniform-100k,uniform-1m,weighted-10k,weighted-100k,unequal-10k,unequal-100k,wide-100k,vocab-100k",
                    help="data sets KIND-SIZE, KIND in %s, SIZE in %s" % ("/".join(KINDS), "/".join(SIZES)))
    ap.add_argument("--routes", default="korvan,pairwise",
                    help="routes to run, comma separated: korvan, korvan-ls (with --line-search 1), pairwise")
    ap.add_argument("-C", type=float, default=100.0, help="trade-off C of both routes (100)")
    ap.add_argument("--eps", default="0.01,0.001,0.0001", help="korvan_learn -e values, comma separated")
    ap.add_argument("--ref-tol", default="0.001", help="tolerance of liblinear (-e) and LinearSVC (tol)")
    ap.add_argument("--max-iter", type=int, default=100000, help="LinearSVC max_iter")
    ap.add_argument("--pairwise-max", type=int, default=1000000, help="largest log (rankings) given to the pairwise route")
    ap.add_argument("--sklearn-uniform-max", type=int, default=10000,
                    help="also train LinearSVC on uniform-cost logs up to this many rankings")
    ap.add_argument("--cpu", default="0", help="processor of the one-processor runs (taskset -c)")
    ap.add_argument("--no-all-cpus", action="store_true", help="skip the runs on all processors")
    ap.add_argument("--jobs", type=int, default=4, help="generator processes")
    ap.add_argument("--timeout", type=float, default=3600, help="seconds allowed to any one step")
    ap.add_argument("--keep-pairs", action="store_true", help="keep the expansion files")
    ap.add_argument("--brief", action="store_true", help="print only the short summary table")
    ap.add_argument("--redo", action="store_true", help="measure again steps already in the results file")
    ap.add_argument("--table", action="store_true", help="only print the table of the results file")
    opts = ap.parse_args()
    opts.learn = opts.learn or os.path.join(opts.build, "korvan_learn")
    opts.work = os.path.abspath(opts.work or os.path.join(opts.build, "compare-data"))
    opts.eps = [e for e in opts.eps.split(",") if e]
    runner = Runner(opts)
    if not opts.table:
        for ds in [s for s in opts.sets.split(",") if s]:
            kind, size = ds.split("-")
            if kind not in KINDS or size not in SIZES:
                ap.error("unknown data set %s" % ds)
            runner.dataset(kind, size)
    text = table(runner.results, opts)
    name = "table-C%g%s.md" % (opts.C, "-brief" if opts.brief else "")
    with open(os.path.join(opts.work, name), "w") as f:
        f.write(text + "\n")
    print(text)


if __name__ == "__main__":
    main()
