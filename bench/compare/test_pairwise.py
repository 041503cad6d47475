#!/usr/bin/python3
"""Hand-computed checks of the objective, the expansion and the model files.

    /usr/bin/python3 -m unittest discover -s bench/compare -p 'test_*.py'
"""

import os
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pairwise  # noqa: E402

# Ranking 1 (qid 3): a relevant with cost 2, b and c not.
# Ranking 2 (qid 5): d not relevant, e relevant with cost 1, f with target -1.
LOG = """# a comment line
1 qid:3 cost:2 1:1
0 qid:3 1:0.5 2:1 # b
0 qid:3 cost:7 2:2
0 qid:5 1:1
1 qid:5 cost:1 3:1
-1 qid:5 sid:4 1:0.25
"""


class PairwiseTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.log = os.path.join(self.dir.name, "log.dat")
        with open(self.log, "w") as f:
            f.write(LOG)

    def tearDown(self):
        self.dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def test_blocks_group_rankings_and_pairs(self):
        blocks = list(pairwise.read_blocks(self.log, block_docs=1))
        # a block never splits a ranking
        self.assertEqual([b.rankings for b in blocks], [1, 1])
        a, b, r = blocks[1].pairs()
        # e>d, e>f, d>f in file order of (a, b)
        self.assertEqual(list(zip(a, b)), [(0, 2), (1, 0), (1, 2)])
        np.testing.assert_array_equal(blocks[0].propensities(), [2.0])
        one = list(pairwise.read_blocks(self.log))
        self.assertEqual(len(one), 1)
        self.assertEqual(list(one[0].starts), [0, 3, 6])

    def test_objective_by_hand(self):
        # w = (1, 0.5, 0): scores a=1 b=1 c=1 | d=1 e=0 f=0.25
        # hinges: a-b 1, a-c 1 (p=2) | d-f 0.25, e-d 2, e-f 1.25 (p=1)
        # sum p h = 2*2 + 3.5 = 7.5; C/n = 3/2 -> 11.25; 1/2|w|^2 = 0.625
        w = np.array([0.0, 1.0, 0.5, 0.0])
        res = pairwise.objective(self.log, w, 3.0)
        self.assertEqual(res["pairs"], 5)
        self.assertEqual(res["rankings"], 2)
        self.assertAlmostEqual(res["P"], 11.875, places=12)
        # a weight vector shorter than the features seen, margins met partly:
        # w = (2): a=2 b=1 c=0 | d=2 e=0 f=0.5 -> hinges 0, 0 | 0, 3, 1.5
        res = pairwise.objective(self.log, np.array([0.0, 2.0]), 2.0)
        self.assertAlmostEqual(res["P"], 2.0 + 4.5, places=12)

    def test_expansion_by_hand(self):
        summary = pairwise.expand(self.log, self.path("p.svm"), self.path("p.w"), 3.0)
        self.assertEqual((summary["rankings"], summary["pairs"], summary["features"]), (2, 5, 3))
        self.assertFalse(summary["uniform_cost"])
        with open(self.path("p.svm")) as f:
            lines = [ln.split() for ln in f.read().splitlines()]
        parsed = [(int(ln[0]), {int(t.split(":")[0]): float(t.split(":")[1]) for t in ln[1:]})
                  for ln in lines]
        self.assertEqual(parsed, [
            (1, {1: 0.5, 2: -1.0}),               # a - b
            (-1, {1: -1.0, 2: 2.0}),              # -(a - c)
            (1, {1: 0.75}),                       # d - f
            (-1, {1: 1.0, 3: -1.0}),              # -(e - d)
            (1, {1: -0.25, 3: 1.0}),              # e - f
        ])
        np.testing.assert_allclose(np.fromfile(self.path("p.w"), sep="\n"),
                                   [3.0, 3.0, 1.5, 1.5, 1.5])

    def test_expansion_hinge_equals_objective(self):
        # The weighted hinge over the written pairs is the objective's loss.
        pairwise.expand(self.log, self.path("p.svm"), self.path("p.w"), 3.0)
        from sklearn.datasets import load_svmlight_file
        X, y = load_svmlight_file(self.path("p.svm"), zero_based=True, n_features=4)
        c = np.fromfile(self.path("p.w"), sep="\n")
        w = np.array([0.0, 0.3, -0.7, 1.1])
        pair_loss = float(np.sum(c * np.maximum(0, 1 - y * (X @ w))))
        self.assertAlmostEqual(pairwise.objective(self.log, w, 3.0)["loss"], pair_loss, places=6)

    def test_model_files_round_trip(self):
        w = np.array([0.0, 0.1, 0.0, -2.5, 1e-3])
        pairwise.write_korvan_model(self.path("m"), w, 6)
        with open(self.path("m")) as f:
            text = f.read().splitlines()
        self.assertEqual(len(text), 12)
        self.assertEqual(text[11], "1 1:0.1 3:-2.5 4:0.001 #")
        back, b = pairwise.read_korvan_model(self.path("m"))
        np.testing.assert_allclose(back, w.astype(np.float32), rtol=0, atol=0)
        self.assertEqual(b, 0.0)

    def test_korvan_model_with_several_lines_sums_them(self):
        with open(self.path("m"), "w") as f:
            f.write("Daxel Version V6.20\n0 # kernel type\n3 # kernel parameter -d \n"
                    "1 # kernel parameter -g \n1 # kernel parameter -s \n1 # kernel parameter -r \n"
                    "empty# kernel parameter -u \n5 # highest feature index \n"
                    "2 # number of training documents \n3 # number of support vectors plus 1 \n"
                    "0.5 # threshold b, each following line is a SV (starting with alpha*y)\n"
                    "2 1:1 5:0.5 #x\n-0.5 qid:0 1:2 #\n")
        w, b = pairwise.read_korvan_model(self.path("m"))
        np.testing.assert_allclose(w, [0, 1, 0, 0, 0, 1])
        self.assertEqual(b, 0.5)

    def test_liblinear_model_orientation(self):
        for labels, sign in (("1 -1", 1), ("-1 1", -1)):
            with open(self.path("ll"), "w") as f:
                f.write("solver_type L2R_L1LOSS_SVC_DUAL\nnr_class 2\nlabel %s\nnr_feature 3\n"
                        "bias -1\nw\n0 \n0.5 \n-1 \n" % labels)
            np.testing.assert_allclose(pairwise.read_liblinear_model(self.path("ll"), 3),
                                       sign * np.array([0, 0, 0.5, -1]))


if __name__ == "__main__":
    unittest.main()
