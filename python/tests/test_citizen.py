"""The package as a Python citizen: Ctrl-C, the GIL, scikit-learn."""

import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import korvan

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.fixture(scope="module")
def slow_fit(tmp_path_factory):
    """A log, parameters whose training takes minutes, and parameters whose
    training takes about a second."""
    path = tmp_path_factory.mktemp("log") / "slow.dat"
    subprocess.run(
        [sys.executable, os.path.join(ROOT, "tools", "make_clicklog.py"), "--rankings", "3000",
         "--candidates", "10", "--nonzeros", "20", "--seed", "3", "-o", str(path)],
        check=True, stderr=subprocess.DEVNULL,
    )
    return str(path), dict(C=100.0, epsilon=1e-7, algorithm=1), dict(C=1.0, algorithm=1)


def test_ctrl_c_stops_fit_and_the_interpreter_goes_on(slow_fit, tiny_log):
    path, params, _ = slow_fit
    script = textwrap.dedent(
        """
        import os, signal, sys, threading, time
        import korvan
        data = korvan.load_examples(sys.argv[1])
        sent = []
        def interrupt():
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)
        threading.Timer(1.0, interrupt).start()
        try:
            korvan.Ranker(**%r).fit(*data)
            print("finished")
        except KeyboardInterrupt:
            print("interrupted after %%.3f s" %% (time.monotonic() - sent[0]))
        tiny = korvan.load_examples(sys.argv[2])
        print("then", korvan.Ranker(C=1.0).fit(*tiny).decision_function(tiny[0]).shape)
        """
        % params
    )
    done = subprocess.run([sys.executable, "-c", script, path, tiny_log], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, timeout=120, env=dict(os.environ))
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].startswith("interrupted after "), done.stdout
    assert float(lines[0].split()[2]) < 1.0
    assert lines[1] == "then (6,)"


def test_fit_releases_the_gil(slow_fit):
    path, _, params = slow_fit
    data = korvan.load_examples(path)
    ranker = korvan.Ranker(**params)
    fitting = threading.Thread(target=ranker.fit, args=data)
    ticks = 0
    fitting.start()
    while fitting.is_alive():
        ticks += 1  # runs only while the fit lets go of the interpreter
    fitting.join()
    assert ticks > 10000
    assert ranker.decision_function(data[0]).shape == (data[0].shape[0],)


def test_scikit_learn_protocol(tiny_log):
    base = pytest.importorskip("sklearn.base")
    ranker = korvan.Ranker(C=2.0, kernel="rbf", gamma=0.5)
    copy = base.clone(ranker)
    assert copy is not ranker and copy.get_params() == ranker.get_params()
    assert copy.set_params(C=3.0).C == 3.0
    with pytest.raises(ValueError):
        ranker.set_params(c=1.0)
    assert repr(korvan.Ranker(C=2.0)) == "Ranker(C=2.0)"


def test_grid_search_over_C_with_query_folds(train_data):
    model_selection = pytest.importorskip("sklearn.model_selection")
    X, y, qid, cost = train_data
    search = model_selection.GridSearchCV(
        korvan.Ranker(), {"C": [0.01, 1.0]}, cv=model_selection.GroupKFold(n_splits=3)
    )
    search.fit(X, korvan.stack_targets(y, qid, cost), groups=qid)
    assert search.best_params_["C"] in (0.01, 1.0)
    scores = search.cv_results_["mean_test_score"]
    assert np.all(scores <= 0) and np.all(np.isfinite(scores))
    # The refitted model is the one a plain fit on everything gives.
    plain = korvan.Ranker(C=search.best_params_["C"]).fit(X, y, qid, cost)
    np.testing.assert_array_equal(search.best_estimator_.decision_function(X), plain.decision_function(X))
