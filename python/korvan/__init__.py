"""Korvan: learning to rank from logged clicks.

    import korvan
    X, y, qid, cost = korvan.load_examples("examples/train.dat")
    ranker = korvan.Ranker(C=1.0).fit(X, y, qid, cost)
    ranker.evaluate(*korvan.load_examples("examples/test.dat"))

`Ranker` trains the model ``korvan_learn`` trains (the same model file for
the same data and parameters), scores rows as ``korvan_classify`` does and
reports its figures; `load_examples` reads an example file into SciPy/NumPy
arrays with the library's threaded reader.
"""

from ._core import version as _library_version
from ._ranker import Ranker, load_examples, stack_targets

__all__ = ["Ranker", "load_examples", "stack_targets"]
__version__ = "1.0"
library_version: str = _library_version
