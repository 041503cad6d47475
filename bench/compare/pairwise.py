#!/usr/bin/python3
"""The pairwise-SVM route and one independent yardstick for both routes.

Subcommands (each is its own process, so that the driver can time it and
read its peak memory):

  expand LOG PAIRS WEIGHTS C   writes the pairwise expansion of a click log
  sklearn PAIRS WEIGHTS MODEL TOL MAX_ITER
                               trains scikit-learn's LinearSVC on it and writes
                               the weight vector as a Korvan linear model
  liblinear-model LL_MODEL FEATURES MODEL
                               turns a liblinear model into a Korvan model
  objective LOG C MODEL...     prints the primal objective of Korvan models

The objective, for n rankings with propensity weights p_i:

  P(w) = 1/2 |w|^2 + (C/n) sum_i p_i sum_{(a,b) in ranking i, t_a > t_b}
                                     max(0, 1 - w.(x_a - x_b))

is what korvan_learn -c C minimises: its 1-slack formulation is
min 1/2|w|^2 + C xi under joint constraints whose right-hand sides and
difference vectors are the rankings' losses and joint feature differences
divided by n; the loss of the most violated label counts, for every ordered
pair that misses a margin of 1, the ranking's propensity weight, so the
smallest feasible xi is exactly the IPS-weighted pair-hinge average above.
The same objective is an L2-regularised L1-loss linear SVM without bias over
the preference pairs, with per-pair cost C p_i / n:

  pair k of ranking i:  z_k = y_k (x_a - x_b),  y_k = +1, -1, +1, ... by k,
                        cost c_k = C p_i / n,
  y_k w.z_k = w.(x_a - x_b), so the hinge is the same.

The labels alternate only so that the two-class solvers see two classes.
With one propensity for every ranking (uniform cost) liblinear's -c is that
common cost; otherwise the costs go to scikit-learn as sample_weight (C=1).

Korvan's -e is relative to the pair count: the learner multiplies it by the
average number of ordered pairs per ranking, and stops when the joint
constraint is violated by at most that much beyond the working-set slack,
so P(korvan) - P* is at most about C * e * (pairs per ranking).

Values are read as Korvan reads them (32-bit floats, arithmetic in double)
for the objective; the expansion writes the exact decimal differences.
"""

import json
import math
import re
import sys

import numpy as np

# target, then the optional qid:, sid: and cost: tokens in this order, then
# the feature:value tokens
_HEAD = re.compile(r"\s*(\S+)(?:\s+qid:(\S+))?(?:\s+sid:\S+)?(?:\s+cost:(\S+))?\s*(.*)$", re.S)


class Block:
    """Complete rankings from a part of a click log, documents as CSR rows
    whose column is the feature number (column 0 unused)."""

    def __init__(self, targets, costs, starts, indptr, indices, values):
        self.targets = targets    # per document
        self.costs = costs        # per document (0 where the line has none)
        self.starts = starts      # first document of each ranking, plus the end
        self.indptr = indptr
        self.indices = indices
        self.values = values      # float64 of the decimal text

    @property
    def rankings(self):
        return len(self.starts) - 1

    def matrix(self, columns, single=False):
        import scipy.sparse as sp
        v = self.values.astype(np.float32).astype(np.float64) if single else self.values
        return sp.csr_matrix((v, self.indices, self.indptr), shape=(len(self.targets), columns))

    def propensities(self):
        """Propensity of each ranking: the cost of its one relevant document."""
        p = np.zeros(self.rankings)
        for r in range(self.rankings):
            lo, hi = self.starts[r], self.starts[r + 1]
            rel = np.nonzero(self.targets[lo:hi] > 0)[0]
            if len(rel) != 1 or self.costs[lo + rel[0]] <= 0:
                raise ValueError("ranking %d of a block: %d relevant documents or no cost" % (r, len(rel)))
            p[r] = self.costs[lo + rel[0]]
        return p

    def pairs(self):
        """Ordered pairs (a, b) with t_a > t_b, a then b rising within each
        ranking, rankings in file order; returns (a, b, ranking) arrays."""
        sizes = np.diff(self.starts)
        out_a, out_b, out_r = [], [], []
        for m in np.unique(sizes):
            rs = np.nonzero(sizes == m)[0]
            base = self.starts[rs][:, None]                          # rankings x 1
            t = self.targets[base + np.arange(m)[None, :]]           # rankings x m
            keep = t[:, :, None] > t[:, None, :]                     # rankings x a x b
            r_i, a_i, b_i = np.nonzero(keep)
            out_a.append(self.starts[rs[r_i]] + a_i)
            out_b.append(self.starts[rs[r_i]] + b_i)
            out_r.append(rs[r_i])
        a = np.concatenate(out_a)
        b = np.concatenate(out_b)
        r = np.concatenate(out_r)
        order = np.lexsort((b, a))   # documents are in ranking order, so this is file order
        return a[order], b[order], r[order]


def read_blocks(path, block_docs=200000):
    """Yields Blocks of whole rankings, about block_docs documents each."""
    lines_rest, targets, costs, qids = [], [], [], []

    def flush(upto):
        rest = lines_rest[:upto]
        nnz = np.fromiter((s.count(":") for s in rest), dtype=np.int64, count=len(rest))
        text = " ".join(rest).replace(":", " ")
        flat = np.fromstring(text, sep=" ") if text.strip() else np.zeros(0)
        if len(flat) != 2 * int(nnz.sum()):
            raise ValueError("%s: malformed feature tokens" % path)
        q = np.asarray(qids[:upto], dtype=np.int64)
        change = np.nonzero(np.diff(q))[0] + 1
        starts = np.concatenate(([0], change, [len(q)])).astype(np.int64)
        indptr = np.concatenate(([0], np.cumsum(nnz))).astype(np.int64)
        blk = Block(np.asarray(targets[:upto], dtype=np.float64),
                    np.asarray(costs[:upto], dtype=np.float64), starts, indptr,
                    flat[0::2].astype(np.int64), flat[1::2].copy())
        del lines_rest[:upto], targets[:upto], costs[:upto], qids[:upto]
        return blk

    last_qid = -1
    with open(path, "r") as f:
        for line in f:
            if line.startswith("#"):
                continue
            hash_at = line.find("#")
            if hash_at >= 0:
                line = line[:hash_at]
            m = _HEAD.match(line)
            if m is None or not line.strip():
                raise ValueError("%s: unreadable line %r" % (path, line[:80]))
            qid = int(m.group(2)) if m.group(2) is not None else 0
            if qid < last_qid:
                raise ValueError("%s: query ids fall" % path)
            if qid != last_qid and len(qids) >= block_docs:
                yield flush(len(qids))
            last_qid = qid
            targets.append(float(m.group(1)))
            costs.append(float(m.group(3)) if m.group(3) is not None else 0.0)
            qids.append(qid)
            lines_rest.append(m.group(4))
    if qids:
        yield flush(len(qids))


# ---------------------------------------------------------------- model files

def read_korvan_model(path):
    """Dense weights (index = feature number) of a linear Korvan model:
    the sum over support-vector lines of coefficient times the line's words,
    and the threshold (a constant shift of every score: it changes no pair)."""
    with open(path) as f:
        lines = f.read().split("\n")
    if not lines[0].startswith("Daxel Version"):
        raise ValueError("%s: not a model file" % path)
    if int(lines[1].split()[0]) != 0:
        raise ValueError("%s: not a linear model" % path)
    highest = int(lines[7].split()[0])
    sv_lines = int(lines[9].split()[0]) - 1
    threshold = float(lines[10].split()[0])
    w = np.zeros(highest + 1)
    for line in lines[11:11 + sv_lines]:
        body = line.split("#", 1)[0].split()
        coef = float(body[0])
        for tok in body[1:]:
            key, val = tok.split(":")
            if key in ("qid", "sid", "cost"):
                continue
            # feature values are held as 32-bit floats, as the classifier holds them
            w[int(key)] += coef * float(np.float32(float(val)))
    return w, threshold


def write_korvan_model(path, w, training_docs=0):
    """A compact linear model as korvan_learn writes one: one support vector
    with coefficient 1 holding the weights as 32-bit floats."""
    w32 = np.asarray(w, dtype=np.float64).astype(np.float32)
    highest = len(w32) - 1
    nz = np.nonzero(w32[1:])[0] + 1
    words = " ".join("%d:%.8g" % (j, w32[j]) for j in nz)
    with open(path, "w") as f:
        f.write("Daxel Version V6.20\n0 # kernel type\n3 # kernel parameter -d \n"
                "1 # kernel parameter -g \n1 # kernel parameter -s \n1 # kernel parameter -r \n"
                "empty# kernel parameter -u \n")
        f.write("%d # highest feature index \n" % highest)
        f.write("%d # number of training documents \n" % training_docs)
        f.write("2 # number of support vectors plus 1 \n")
        f.write("0 # threshold b, each following line is a SV (starting with alpha*y)\n")
        f.write("1 %s #\n" % words if words else "1 #\n")


def read_liblinear_model(path, features):
    """Weights of a two-class liblinear model without bias, oriented so that
    a positive score means label +1."""
    with open(path) as f:
        text = f.read().split("\n")
    labels, bias, w_at = None, -1.0, None
    for k, line in enumerate(text):
        if line.startswith("label "):
            labels = [int(x) for x in line.split()[1:]]
        elif line.startswith("bias "):
            bias = float(line.split()[1])
        elif line.strip() == "w":
            w_at = k + 1
            break
    if w_at is None or labels is None:
        raise ValueError("%s: not a liblinear model" % path)
    if bias >= 0:
        raise ValueError("%s: model has a bias term" % path)
    vals = [float(x.split()[0]) for x in text[w_at:] if x.strip()]
    w = np.zeros(features + 1)
    w[1:1 + len(vals)] = vals[:features]
    if labels[0] != 1:
        w = -w
    return w


# ---------------------------------------------------------------- the routes

def expand(log, pairs_path, weights_path, C):
    """Writes the pairs (liblinear's sparse text format, label +1/-1 alternately) and one cost
    C p_i / n per line; returns a summary that also goes to PAIRS.json."""
    from sklearn.datasets import dump_svmlight_file
    import scipy.sparse as sp
    pair_p, n, pairs, docs, features = [], 0, 0, 0, 0
    with open(pairs_path, "wb") as out:
        for blk in read_blocks(log):
            p = blk.propensities()
            a, b, r = blk.pairs()
            cols = int(blk.indices.max()) + 1 if len(blk.indices) else 1
            features = max(features, cols - 1)
            X = blk.matrix(cols)
            y = np.where((np.arange(len(a)) + pairs) % 2 == 0, 1, -1).astype(np.int64)
            D = (X[a] - X[b]).tocsr()
            D.data = np.round(D.data, 6)          # exact decimal differences
            D.eliminate_zeros()
            D = sp.diags(y.astype(np.float64)) @ D
            dump_svmlight_file(D, y, out, zero_based=True)
            pair_p.append(p[r])
            n += blk.rankings
            pairs += len(a)
            docs += len(blk.targets)
    pp = np.concatenate(pair_p) if pair_p else np.zeros(0)
    cost = C * pp / n
    with open(weights_path, "w") as f:
        f.write("\n".join(repr(float(c)) for c in cost))
        f.write("\n")
    summary = {"rankings": n, "pairs": pairs, "documents": docs, "features": features, "C": C,
               "uniform_cost": bool(len(pp) and np.all(pp == pp[0])),
               "cost": float(cost[0]) if len(pp) else 0.0}
    with open(pairs_path + ".json", "w") as f:
        json.dump(summary, f)
    return summary


def train_sklearn(pairs_path, weights_path, model_path, tol, max_iter):
    from sklearn.datasets import load_svmlight_file
    from sklearn.svm import LinearSVC
    X, y = load_svmlight_file(pairs_path, zero_based=True)
    sw = np.fromfile(weights_path, sep="\n")
    if len(sw) != X.shape[0]:
        raise ValueError("%d weights for %d pairs" % (len(sw), X.shape[0]))
    clf = LinearSVC(C=1.0, loss="hinge", dual=True, fit_intercept=False, tol=tol,
                    max_iter=max_iter, random_state=0, verbose=1)
    clf.fit(X, y, sample_weight=sw)
    if list(clf.classes_) != [-1, 1]:
        raise ValueError("unexpected classes %r" % (clf.classes_,))
    write_korvan_model(model_path, clf.coef_[0], 0)
    return {"iterations": int(clf.n_iter_)}


def objective(log, w, C):
    """P(w) over the click log (see the module text), with its parts."""
    return objectives(log, [w], C)[0]


def objectives(log, ws, C):
    """P(w) of several weight vectors in one pass over the log."""
    k = len(ws)
    hinge_sum, n, pairs = [0.0] * k, 0, 0
    width = max(len(w) for w in ws)
    for blk in read_blocks(log):
        cols = max(int(blk.indices.max()) + 1 if len(blk.indices) else 1, width)
        W = np.zeros((cols, k))
        for j, w in enumerate(ws):
            W[:len(w), j] = w
        S = blk.matrix(cols, single=True) @ W
        a, b, r = blk.pairs()
        pr = blk.propensities()[r]
        for j in range(k):
            h = np.maximum(0.0, 1.0 - (S[a, j] - S[b, j]))
            hinge_sum[j] += math.fsum(pr * h)
        n += blk.rankings
        pairs += len(a)
    out = []
    for j, w in enumerate(ws):
        reg = 0.5 * float(np.dot(w, w))
        loss = C * hinge_sum[j] / n
        out.append({"P": reg + loss, "regulariser": reg, "loss": loss, "rankings": n,
                    "pairs": pairs, "norm_w": math.sqrt(2 * reg)})
    return out


def main(argv):
    cmd = argv[1] if len(argv) > 1 else ""
    if cmd == "expand" and len(argv) == 6:
        res = expand(argv[2], argv[3], argv[4], float(argv[5]))
    elif cmd == "sklearn" and len(argv) == 7:
        res = train_sklearn(argv[2], argv[3], argv[4], float(argv[5]), int(argv[6]))
    elif cmd == "liblinear-model" and len(argv) == 5:
        write_korvan_model(argv[4], read_liblinear_model(argv[2], int(argv[3])))
        res = {}
    elif cmd == "objective" and len(argv) >= 5:
        res = objectives(argv[2], [read_korvan_model(m)[0] for m in argv[4:]], float(argv[3]))
    else:
        sys.stderr.write(__doc__)
        return 2
    print(json.dumps(res))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
