"""korvan.Ranker against the programs: the same model files, scores and figures."""

import pickle
import re

import numpy as np
import pytest
import scipy.sparse

import korvan
from korvan import _ranker
from conftest import as_dense, bytes_of, write_log

# Ranker parameters and the learner options they stand for; kernel models
# train on the first 50 rankings ("small"), which takes them a second.
SETTINGS = [
    ("full", dict(C=1.0), ["-c", "1"]),
    ("full", dict(C=0.1, algorithm=4, batch_size=20), ["-c", "0.1", "-w", "4", "-b", "20"]),
    ("full", dict(C=1.0, algorithm=2, epsilon=0.01, loss=2), ["-c", "1", "-w", "2", "-e", "0.01", "-l", "2"]),
    ("full", dict(C=0.5, algorithm=1, epsilon=0.01), ["-c", "0.5", "-w", "1", "-e", "0.01"]),
    ("small", dict(C=1.0, kernel="rbf", gamma=0.5, epsilon=0.1), ["-c", "1", "-t", "2", "-g", "0.5", "-e", "0.1"]),
    ("small", dict(C=1.0, kernel="sigmoid", scale=0.1, coef0=0.0, epsilon=0.1),
     ["-c", "1", "-t", "3", "-s", "0.1", "-r", "0", "-e", "0.1"]),
]
SETTING_IDS = ["default-w3", "w4-cache", "w2-l2", "w1-nslack", "rbf", "sigmoid"]


@pytest.fixture(scope="module")
def small_file(tmp_path_factory, train_file):
    """The first 50 rankings of the training log."""
    path = tmp_path_factory.mktemp("small") / "small.dat"
    with open(train_file) as f:
        path.write_text("".join(next(f) for _ in range(501)))
    return str(path)


@pytest.mark.parametrize("data, params, options", SETTINGS, ids=SETTING_IDS)
def test_model_file_equals_the_learners(tmp_path, learn, train_file, small_file, data, params, options):
    examples = train_file if data == "full" else small_file
    learn(options, examples, str(tmp_path / "program.model"))
    korvan.Ranker(**params).fit(*korvan.load_examples(examples)).save(tmp_path / "python.model")
    assert bytes_of(tmp_path / "python.model") == bytes_of(tmp_path / "program.model")


LAYOUTS = [
    ("csr", None, None),
    # SciPy's index and value types, read as they are (dtype, index type).
    ("csr-typed", np.float32, np.int32),
    ("csr-typed", np.float32, np.int64),
    ("csr-typed", np.float64, np.int32),
    ("csr-typed", np.float64, np.int64),
    ("csr-unsorted", None, None),
    ("csc", None, None),
    ("dense", np.float64, "C"),
    ("dense", np.float64, "F"),
    ("dense", np.float32, "C"),
    ("dense", np.float32, "F"),
]


@pytest.mark.parametrize("kind, dtype, order", LAYOUTS, ids=lambda v: str(getattr(v, "__name__", v)))
def test_every_layout_gives_the_same_model(tmp_path, train_data, kind, dtype, order):
    X, y, qid, cost = train_data
    reference = tmp_path / "csr.model"
    korvan.Ranker(C=1.0).fit(X, y, qid, cost).save(reference)
    if kind == "dense":
        X = as_dense(X, dtype, order)
    elif kind == "csc":
        X = X.tocsc()
    elif kind == "csr-typed":
        X = scipy.sparse.csr_matrix((X.data.astype(dtype), X.indices, X.indptr), shape=X.shape)
        # Set after construction: SciPy would narrow 64-bit indices that fit.
        X.indices, X.indptr = X.indices.astype(order), X.indptr.astype(order)
    elif kind == "csr-unsorted":
        # Each row's entries in falling column order, and its first column
        # once more holding 0 (a duplicate that sums to the same value).
        indices, data = [], []
        for i in range(X.shape[0]):
            row = slice(X.indptr[i], X.indptr[i + 1])
            indices.append(np.concatenate([X.indices[row][::-1], X.indices[row][:1]]))
            data.append(np.concatenate([X.data[row][::-1], np.zeros(min(1, len(X.data[row])), X.data.dtype)]))
        indptr = np.concatenate([[0], np.cumsum([len(r) for r in indices])])
        X = scipy.sparse.csr_matrix((np.concatenate(data), np.concatenate(indices), indptr), shape=X.shape)
        assert not X.has_canonical_format
    korvan.Ranker(C=1.0).fit(X, y, qid, cost).save(tmp_path / "other.model")
    assert bytes_of(tmp_path / "other.model") == bytes_of(reference)


def test_csr_arrays_are_read_without_a_copy(train_data):
    X = train_data[0]
    for dtype in (np.float32, np.float64):
        for index in (np.int32, np.int64):
            Y = scipy.sparse.csr_matrix((X.data.astype(dtype), X.indices, X.indptr), shape=X.shape)
            Y.indices, Y.indptr = Y.indices.astype(index), Y.indptr.astype(index)
            assert _ranker._rows(Y).in_place, (dtype, index)
    # Offsets SciPy would not make: converted, to the same model (above).
    Y = X.copy()
    Y.indices = Y.indices.astype(np.uint32)
    assert not _ranker._rows(Y).in_place


@pytest.fixture(scope="module")
def trained(tmp_path_factory, train_data):
    """A default model and its file."""
    path = tmp_path_factory.mktemp("model") / "model"
    ranker = korvan.Ranker(C=1.0).fit(*train_data)
    ranker.save(path)
    return ranker, str(path)


def classifier_figures(output):
    figures = {}
    for name, pattern in [
        ("average_loss", r"Average loss on test set: (\S+)"),
        ("zero_one_error", r"Zero/one-error on test set: (\S+)%"),
        ("swapped_pairs", r"Total Num Swappedpairs  : *(\S+)"),
        ("swapped_percent", r"Avg Swappedpairs Percent: *(\S+)"),
        ("average_rank", r"Avg Rank of Positive Examples: *(\S+)"),
    ]:
        figures[name] = float(re.search(pattern, output).group(1))
    return figures


def test_scores_and_report_equal_the_classifiers(tmp_path, classify, trained, test_file, test_data):
    ranker, model_file = trained
    output = classify(test_file, model_file, str(tmp_path / "predictions"))
    X, y, qid, cost = test_data
    scores = ranker.decision_function(X)
    assert scores.dtype == np.float64 and scores.shape == (3000,)
    assert "".join("%.8f\n" % s for s in scores) == open(tmp_path / "predictions").read()
    np.testing.assert_array_equal(ranker.predict(X), scores)

    report = ranker.evaluate(X, y, qid, cost)
    printed = classifier_figures(output)
    assert "%.4f" % report["average_loss"] == "%.4f" % printed["average_loss"]
    assert "%.2f" % report["zero_one_error"] == "%.2f" % printed["zero_one_error"]
    assert "%6.0f" % report["swapped_pairs"] == "%6.0f" % printed["swapped_pairs"]
    assert "%6.2f" % report["swapped_percent"] == "%6.2f" % printed["swapped_percent"]
    assert "%6.2f" % report["average_rank"] == "%6.2f" % printed["average_rank"]
    assert report["rankings"] == 300 and report["correct"] + report["incorrect"] == 300
    assert ranker.score(X, y, qid, cost) == -report["average_rank"]


def test_a_loaded_model_scores_as_the_trained_one(tmp_path, trained, test_data):
    ranker, model_file = trained
    loaded = korvan.Ranker.load(model_file)
    X = test_data[0]
    np.testing.assert_array_equal(loaded.decision_function(X), ranker.decision_function(X))
    loaded.save(tmp_path / "again")
    assert bytes_of(tmp_path / "again") == bytes_of(model_file)
    copy = pickle.loads(pickle.dumps(ranker))
    np.testing.assert_array_equal(copy.decision_function(X), ranker.decision_function(X))


def test_coef_is_the_linear_weights(trained, test_data):
    ranker, _ = trained
    X = test_data[0]
    assert ranker.coef_.shape == (700,)
    # Scores are sparse products with the weights, accumulated in double.
    np.testing.assert_allclose(X.astype(np.float64) @ ranker.coef_, ranker.decision_function(X), rtol=1e-12, atol=1e-12)


def test_kernel_models_have_no_coef(train_data):
    X, y, qid, cost = train_data
    rows = slice(0, 300)
    ranker = korvan.Ranker(C=1.0, kernel="rbf", gamma=0.5, epsilon=0.1).fit(X[rows], y[rows], qid[rows], cost[rows])
    with pytest.raises(AttributeError):
        ranker.coef_
    assert ranker.decision_function(X[:5]).shape == (5,)


def test_scoring_ignores_columns_beyond_the_model(trained, test_data):
    ranker, _ = trained
    X = test_data[0]
    wider = scipy.sparse.hstack([X, scipy.sparse.csr_matrix(np.ones((X.shape[0], 3)))]).tocsr()
    np.testing.assert_array_equal(ranker.decision_function(wider), ranker.decision_function(X))


# -- refusals: the learner's messages, and the interpreter goes on ----------


@pytest.mark.parametrize(
    "params, message",
    [
        (dict(), "You have to specify a value for the parameter '-c' (C>0)!"),
        (dict(C=-1), "You have to specify a value for the parameter '-c' (C>0)!"),
        (dict(C=1, algorithm=5), "Algorithm type must be either '0', '1', '2', '3', '4', or '9'!"),
        (dict(C=1, epsilon=0), "The epsilon parameter must be greater than zero!"),
        (dict(C=1, qp_size=1), "Maximum size of QP-subproblems not in valid range: 1 [2..]"),
        (dict(C=1, algorithm=4, batch_size=150), "The batch size must be in the interval ]0,100]!"),
        (dict(C=1, rescaling=3), "The loss type must be either 1 (slack rescaling) or 2 (margin rescaling)!"),
        (dict(C=1, kernel="cubic"), "kernel must be one of"),
    ],
    ids=["no-C", "negative-C", "algorithm", "epsilon", "qp-size", "batch-size", "rescaling", "kernel-name"],
)
def test_bad_parameters_raise_the_learners_message(tiny_log, params, message):
    data = korvan.load_examples(tiny_log)
    with pytest.raises(ValueError) as raised:
        korvan.Ranker(**params).fit(*data)
    assert message in str(raised.value)


def hostile(X, y, qid, cost):
    """Cases of data the learner refuses: (name, arrays, message)."""
    two_relevant = y.copy()
    two_relevant[1] = 1
    falling = qid.copy()
    falling[3:] = 0
    no_propensity = cost.copy()
    no_propensity[0] = 0
    wide = X.tolil()
    wide.resize((X.shape[0], 100000000))
    wide[0, 99999999] = 1.0  # feature 100000000
    wide = wide.tocsr()
    return [
        ("falling-qid", (X, y, falling, cost), "have to be in increasing order"),
        ("negative-qid", (X, y, -np.ones_like(qid), cost), "Query ID's in data file have to be positive!"),
        ("two-relevant", (X, two_relevant, qid, cost), "ERROR: Only one relevant doc per qid allowed."),
        ("zero-propensity", (X, y, qid, no_propensity), "ERROR: Missing propensity weight in qid 1"),
        ("nan-value", (np.where(X.toarray() > 0.9, np.nan, X.toarray()), y, qid, cost), ""),
        ("short-y", (X, y[:-1], qid, cost), "one value per row"),
        ("no-y", (X, None, qid, cost), "y is needed"),
        ("no-qid", (X, y, None, cost), "qid is needed"),
        ("3-d", (np.zeros((2, 2, 2)), y, qid, cost), "2-D"),
        ("column-above-the-limit", (wide, y, qid, cost), "exceeds limit"),
    ]


def test_hostile_input_raises_and_the_interpreter_goes_on(tiny_log):
    data = korvan.load_examples(tiny_log)
    for name, arrays, message in hostile(*data):
        with pytest.raises(ValueError) as raised:
            korvan.Ranker(C=1.0).fit(*arrays)
        assert message in str(raised.value), name
    assert korvan.Ranker(C=1.0).fit(*data).decision_function(data[0]).shape == (6,)


def test_files_that_cannot_be_used(tmp_path, trained):
    ranker, model_file = trained
    with pytest.raises(OSError) as raised:
        korvan.Ranker.load(tmp_path / "missing")
    assert "No such file or directory" in str(raised.value)
    bad = write_log(tmp_path / "bad.model", ["Daxel Version V6.10"])
    with pytest.raises(ValueError) as raised:
        korvan.Ranker.load(bad)
    assert "Version of model-file does not match version of daxel_classify!" in str(raised.value)
    with open(model_file, "rb") as f:
        whole = f.read()
    cut = tmp_path / "cut.model"
    cut.write_bytes(whole[: len(whole) // 2])  # a file cut short
    with pytest.raises(ValueError):
        korvan.Ranker.load(cut)
    with pytest.raises(OSError):
        ranker.save(tmp_path / "no-such-folder" / "model")
    with pytest.raises(AttributeError):
        korvan.Ranker(C=1.0).decision_function(np.zeros((1, 1)))


# -- output ------------------------------------------------------------------


def without_times(text):
    return [line for line in text.splitlines() if "Runtime" not in line and "cpu-seconds" not in line]


@pytest.mark.parametrize("verbose", [1, 2])
def test_the_trace_is_the_learners(capfd, tmp_path, learn, train_file, train_data, verbose):
    printed = learn(["-v", str(verbose), "-c", "1"], train_file, str(tmp_path / "model"))
    korvan.Ranker(C=1.0, verbose=verbose).fit(*train_data)
    out, err = capfd.readouterr()
    # All but the driver's own lines about the files it reads and writes.
    expected = [
        line for line in without_times(printed)
        if line not in ("Reading training examples...done", "Writing learned model...done")
    ]
    assert without_times(out) == expected
    assert err == ""


def test_verbose_0_prints_nothing(capfd, tiny_log):
    data = korvan.load_examples(tiny_log)
    korvan.Ranker(C=1.0).fit(*data)
    korvan.Ranker(C=1.0, kernel="rbf", algorithm=1).fit(*data)
    assert capfd.readouterr() == ("", "")


def test_trace_goes_to_sys_stdout(capsys, monkeypatch, tiny_log):
    import io
    import sys

    data = korvan.load_examples(tiny_log)
    caught = io.StringIO()
    monkeypatch.setattr(sys, "stdout", caught)
    korvan.Ranker(C=1.0, verbose=1).fit(*data)
    assert "Training set properties" in caught.getvalue()


def test_a_failing_trace_writer_stops_the_fit(monkeypatch, tiny_log):
    import sys

    class Broken:
        def write(self, text):
            raise RuntimeError("cannot write")

        def flush(self):
            pass

    data = korvan.load_examples(tiny_log)
    monkeypatch.setattr(sys, "stdout", Broken())
    with pytest.raises(RuntimeError, match="cannot write"):
        korvan.Ranker(C=1.0, verbose=1).fit(*data)
