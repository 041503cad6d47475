"""Shared fixtures: the bundled examples, the two programs, small logs."""

import os
import pathlib
import subprocess

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"


def program(name):
    """The program built beside the module (ctest passes its path)."""
    path = os.environ.get("KORVAN_" + name.upper(), str(ROOT / "build" / ("korvan_" + name)))
    if not os.access(path, os.X_OK):
        pytest.skip("korvan_%s is not built (%s)" % (name, path))
    return path


def run(args):
    done = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


@pytest.fixture(scope="session")
def train_file():
    return str(EXAMPLES / "train.dat")


@pytest.fixture(scope="session")
def test_file():
    return str(EXAMPLES / "test.dat")


@pytest.fixture(scope="session")
def learn():
    """learn(options, example_file, model_file): runs korvan_learn."""
    path = program("learn")
    return lambda options, examples, model: run([path, "-v", "0"] + options + [examples, model])


@pytest.fixture(scope="session")
def classify():
    """classify(example_file, model_file, predictions_file) -> its output."""
    path = program("classify")
    return lambda examples, model, predictions: run([path, examples, model, predictions])


@pytest.fixture(scope="session")
def train_data(train_file):
    import korvan

    return korvan.load_examples(train_file)


@pytest.fixture(scope="session")
def test_data(test_file):
    import korvan

    return korvan.load_examples(test_file)


def write_log(path, lines):
    path.write_text("".join(line + "\n" for line in lines))
    return str(path)


@pytest.fixture
def tiny_log(tmp_path):
    """Two rankings of three documents (features 1-3), clicked at cost 2 and 1."""
    return write_log(
        tmp_path / "tiny.dat",
        [
            "1 qid:1 cost:2 1:1 3:0.5",
            "0 qid:1 2:1",
            "0 qid:1 1:0.25 2:0.5",
            "1 qid:2 2:1 3:1",
            "0 qid:2 1:1",
            "0 qid:2 3:0.125",
        ],
    )


def bytes_of(path):
    with open(path, "rb") as f:
        return f.read()


def as_dense(X, dtype, order):
    return np.asarray(X.toarray(), dtype=dtype, order=order)
