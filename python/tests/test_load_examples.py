"""korvan.load_examples against the example-file format and scikit-learn's reader."""

import re

import numpy as np
import pytest
import scipy.sparse

import korvan
from conftest import write_log


def without_costs(path, tmp_path):
    """The file with its cost: tokens removed (scikit-learn refuses them)."""
    text = re.sub(r" cost:\S+", "", open(path).read())
    out = tmp_path / "nocost.dat"
    out.write_text(text)
    return str(out)


FORMS = [
    # comments, a file without qid (query 0), exponents and signs, gaps in the features
    ["# a comment line", "1 qid:3 2:1.5 10:-2e-3 # trailing comment", "0 qid:3 1:0.25", "-1 qid:4 7:+3"],
    ["2 1:1 2:2 3:3", "0 3:0.1", "1.5 2:1e10"],
]


@pytest.mark.parametrize("lines", FORMS, ids=["comments-signs", "no-qid"])
def test_same_numbers_as_scikit_learn(tmp_path, lines):
    sklearn_datasets = pytest.importorskip("sklearn.datasets")
    path = write_log(tmp_path / "f.dat", lines)
    X, y, qid, cost = korvan.load_examples(path)
    X2, y2, qid2 = sklearn_datasets.load_svmlight_file(path, query_id=True, dtype=np.float32)
    assert X.shape == X2.shape
    assert X.dtype == np.float32
    assert (X != X2).nnz == 0
    np.testing.assert_array_equal(y, y2)
    # scikit-learn gives no query ids for a file without them; the file's
    # default is query 0
    np.testing.assert_array_equal(qid, qid2 if len(qid2) else np.zeros(len(y)))
    np.testing.assert_array_equal(cost, np.ones(len(y)))


def test_bundled_log_as_scikit_learn_reads_it(test_file, tmp_path):
    sklearn_datasets = pytest.importorskip("sklearn.datasets")
    X, y, qid, _ = korvan.load_examples(without_costs(test_file, tmp_path))
    X2, y2, qid2 = sklearn_datasets.load_svmlight_file(
        without_costs(test_file, tmp_path), query_id=True, dtype=np.float32
    )
    assert X.shape == X2.shape == (3000, 700)
    assert (X != X2).nnz == 0
    np.testing.assert_array_equal(y, y2)
    np.testing.assert_array_equal(qid, qid2)


def test_costs_and_types(tiny_log):
    X, y, qid, cost = korvan.load_examples(tiny_log)
    assert scipy.sparse.isspmatrix_csr(X) and X.shape == (6, 3)
    assert y.dtype == np.float64 and qid.dtype == np.int64 and cost.dtype == np.float64
    np.testing.assert_array_equal(qid, [1, 1, 1, 2, 2, 2])
    np.testing.assert_array_equal(cost, [2, 1, 1, 1, 1, 1])
    np.testing.assert_array_equal(X.toarray()[0], [1, 0, 0.5])


@pytest.mark.parametrize(
    "lines, exception, message",
    [
        (["1 qid:1 3:1 2:1"], ValueError, "Features must be in increasing order!!!"),
        (["1 qid:1 0:1"], ValueError, "Feature numbers must be larger or equal to 1!!!"),
        (["1 qid:1 x:1"], ValueError, "Cannot parse feature/value pair!!!"),
        (["1 qid:1 1:1", ""], ValueError, "Parsing error in line 1!"),
    ],
    ids=["falling-features", "feature-0", "bad-token", "empty-line"],
)
def test_malformed_files_raise_the_readers_message(tmp_path, lines, exception, message):
    path = write_log(tmp_path / "bad.dat", lines)
    with pytest.raises(exception) as raised:
        korvan.load_examples(path)
    assert message in str(raised.value)


def test_missing_file_is_an_os_error(tmp_path):
    missing = str(tmp_path / "missing.dat")
    with pytest.raises(OSError) as raised:
        korvan.load_examples(missing)
    assert str(raised.value).startswith(missing + ": No such file or directory")
