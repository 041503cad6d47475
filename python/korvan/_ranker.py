"""The scikit-learn style estimator over the native module."""

from __future__ import annotations

import os
import sys
import tempfile
from typing import Any, Dict, Optional, Tuple, Union

import numpy as np

from . import _core

ArrayLike = Any  # a NumPy array, a SciPy sparse matrix, or anything np.asarray takes
PathLike = Union[str, "os.PathLike[str]"]

KERNELS = {"linear": 0, "poly": 1, "rbf": 2, "sigmoid": 3}
KERNEL_NAMES = {number: name for name, number in KERNELS.items()}


def _is_sparse(X: Any) -> bool:
    try:
        import scipy.sparse
    except ImportError:  # pragma: no cover - SciPy is a dependency of the package
        return False
    return scipy.sparse.issparse(X)


def _rows(X: ArrayLike) -> "_core.Rows":
    """The rows of X as the native module reads them, without a copy where
    the layout allows: CSR arrays (int32 or int64 indices, float32 or
    float64 values) and dense float32/float64 arrays in either order are
    read in place; anything else is converted once."""
    if _is_sparse(X):
        X = X.tocsr()  # the same object when it already is CSR
        if not X.has_canonical_format:
            X = X.copy()
            X.sum_duplicates()  # sorts the indices too
        data = X.data
        if data.dtype not in (np.float32, np.float64):
            data = data.astype(np.float64)
        return _core.Rows.csr(X.indptr, X.indices, data, int(X.shape[1]))
    A = np.asarray(X)
    if A.ndim != 2:
        raise ValueError("X must be a 2-D array (one row per document), got %d dimension(s)" % A.ndim)
    if A.dtype not in (np.float32, np.float64):
        A = A.astype(np.float64)
    return _core.Rows.dense(A)


def _vector(name: str, values: Optional[ArrayLike], rows: int, dtype: Any) -> Optional[np.ndarray]:
    if values is None:
        return None
    v = np.ascontiguousarray(values, dtype=dtype)
    if v.ndim != 1 or v.shape[0] != rows:
        raise ValueError("%s must hold one value per row of X (%d), got shape %s" % (name, rows, v.shape))
    return v


def _split_targets(
    y: ArrayLike, qid: Optional[ArrayLike], propensity: Optional[ArrayLike]
) -> Tuple[ArrayLike, Optional[ArrayLike], Optional[ArrayLike]]:
    """y may carry the query ids and propensities as its second and third
    columns (see `stack_targets`), which is how they reach `score` inside a
    scikit-learn model selection, whose scorers pass only X and y."""
    Y = np.asarray(y)
    if Y.ndim == 2 and Y.shape[1] in (2, 3):
        if qid is None:
            qid = Y[:, 1]
        if propensity is None and Y.shape[1] == 3:
            propensity = Y[:, 2]
        Y = Y[:, 0]
    return Y, qid, propensity


def _ranking_set(
    X: ArrayLike, y: ArrayLike, qid: Optional[ArrayLike], propensity: Optional[ArrayLike]
) -> "_core.Rows":
    if y is None:
        raise ValueError("y is needed: the target of each row (one relevant row per query)")
    y, qid, propensity = _split_targets(y, qid, propensity)
    rows = _rows(X)
    n = rows.count
    if qid is None:
        raise ValueError("qid is needed: the query id of each row (rows of one query contiguous)")
    qid_a = np.asarray(qid)
    if qid_a.dtype.kind == "f":
        if not np.all(np.isfinite(qid_a)) or np.any(qid_a != np.floor(qid_a)):
            raise ValueError("qid must hold whole numbers")
    rows.set_targets(
        _vector("y", y, n, np.float64),
        _vector("qid", qid_a, n, np.int64),
        _vector("propensity", propensity, n, np.float64),
    )
    return rows


def stack_targets(y: ArrayLike, qid: ArrayLike, propensity: Optional[ArrayLike] = None) -> np.ndarray:
    """Targets, query ids and propensities as the columns of one array.

    `Ranker.fit` and `Ranker.score` accept it as `y`; it lets the query ids
    and propensities travel with the rows through scikit-learn's model
    selection (`GridSearchCV` hands scorers only X and y)::

        Y = korvan.stack_targets(y, qid, cost)
        GridSearchCV(korvan.Ranker(), {"C": [0.1, 1]}, cv=GroupKFold(3)).fit(X, Y, groups=qid)
    """
    columns = [np.asarray(y, dtype=np.float64), np.asarray(qid, dtype=np.float64)]
    if propensity is not None:
        columns.append(np.asarray(propensity, dtype=np.float64))
    return np.column_stack(columns)


class _StdoutTrace:
    """The training's trace, written to whatever sys.stdout is when it
    arrives (a notebook's cell output, a redirected stream)."""

    def write(self, text: str) -> None:
        sys.stdout.write(text)

    def flush(self) -> None:
        sys.stdout.flush()


class Ranker:
    """A linear or kernel ranking function learned from logged clicks.

    Each query's rows form a ranking in which exactly one document is
    relevant (target above 0, the clicked one); its propensity (the inverse
    of its examination probability, the example file's ``cost:``) weighs the
    whole ranking. Training minimises the propensity-weighted count of
    wrongly ordered pairs, exactly as ``korvan_learn`` does: the same
    parameters give the same model file.

    Parameters (the learner's option in brackets; defaults are the learner's):

    C : float or None
        Trade-off between training error and margin (``-c``). The learner
        has no default: leaving it None makes ``fit`` refuse, as the learner
        does without ``-c``. 0 lets the optimizer choose.
    epsilon : float, default 0.001
        Termination tolerance (``-e``).
    algorithm : int, default 3
        0 n-slack, 1 n-slack with shrinking, 2 1-slack primal, 3 1-slack
        dual, 4 1-slack dual with constraint cache (``-w``).
    kernel : {"linear", "poly", "rbf", "sigmoid"}, default "linear" (``-t``)
    degree : int, default 3
        Degree d of the polynomial kernel (``-d``).
    gamma : float, default 1.0
        gamma of the rbf kernel (``-g``).
    scale : float, default 1.0
        Factor s of the polynomial and sigmoid kernels (``-s``).
    coef0 : float, default 1.0
        Constant term c of the polynomial and sigmoid kernels (``-r``).
    loss : int, default 1
        Loss function (``-l``): 1 scales the tolerance by the average number
        of ordered pairs per ranking, 2 does not.
    rescaling : int, default 2
        1 slack rescaling, 2 margin rescaling (``-o``).
    slack_norm : int, default 1
        1 L1-norm of the slacks, 2 squared slacks (``-p``).
    new_constraints : int, default 100
        Constraints to gather before the QP is solved again (``-k``, n-slack).
    cache_size : int, default 5
        Constraints cached per ranking (``-f``, algorithm 4).
    batch_size : float, default 100.0
        Percentage of rankings whose cache is refreshed (``-b``, algorithm 4).
    qp_size : int, default 10
        Size of the optimizer's subproblems (``-q``).
    new_variables : int, default 0
        Variables entering a subproblem per iteration, 0 for qp_size (``-n``).
    kernel_cache_mb : int, default 40
        The optimizer's kernel cache in MB (``-m``).
    shrink_iterations : int, default 100
        Iterations a variable stays optimal before it is shrunk (``-h``).
    max_iterations : int, default 100000
        Iterations without progress before a subproblem is given up (``-#``).
    verbose : int, default 0
        0 prints nothing; 1 to 3 print the learner's trace at that level
        (``-v``) on sys.stdout.
    optimizer_verbose : int, default 0
        The optimizer's trace level (``-y``), shown when verbose is above 0.

    Attributes after fit (or load): ``coef_`` (linear models), ``n_features_in_``.
    """

    def __init__(
        self,
        C: Optional[float] = None,
        epsilon: float = 0.001,
        algorithm: int = 3,
        kernel: str = "linear",
        degree: int = 3,
        gamma: float = 1.0,
        scale: float = 1.0,
        coef0: float = 1.0,
        loss: int = 1,
        rescaling: int = 2,
        slack_norm: int = 1,
        new_constraints: int = 100,
        cache_size: int = 5,
        batch_size: float = 100.0,
        qp_size: int = 10,
        new_variables: int = 0,
        kernel_cache_mb: int = 40,
        shrink_iterations: int = 100,
        max_iterations: int = 100000,
        verbose: int = 0,
        optimizer_verbose: int = 0,
    ) -> None:
        self.C = C
        self.epsilon = epsilon
        self.algorithm = algorithm
        self.kernel = kernel
        self.degree = degree
        self.gamma = gamma
        self.scale = scale
        self.coef0 = coef0
        self.loss = loss
        self.rescaling = rescaling
        self.slack_norm = slack_norm
        self.new_constraints = new_constraints
        self.cache_size = cache_size
        self.batch_size = batch_size
        self.qp_size = qp_size
        self.new_variables = new_variables
        self.kernel_cache_mb = kernel_cache_mb
        self.shrink_iterations = shrink_iterations
        self.max_iterations = max_iterations
        self.verbose = verbose
        self.optimizer_verbose = optimizer_verbose

    # -- scikit-learn's parameter protocol (no dependency on it) ----------

    _PARAMS = (
        "C", "epsilon", "algorithm", "kernel", "degree", "gamma", "scale", "coef0", "loss",
        "rescaling", "slack_norm", "new_constraints", "cache_size", "batch_size", "qp_size",
        "new_variables", "kernel_cache_mb", "shrink_iterations", "max_iterations", "verbose",
        "optimizer_verbose",
    )

    def get_params(self, deep: bool = True) -> Dict[str, Any]:
        """The constructor's parameters and their values."""
        return {name: getattr(self, name) for name in self._PARAMS}

    def set_params(self, **params: Any) -> "Ranker":
        """Sets constructor parameters; unknown names raise ValueError."""
        for name, value in params.items():
            if name not in self._PARAMS:
                raise ValueError("Invalid parameter %r for estimator %s" % (name, type(self).__name__))
            setattr(self, name, value)
        return self

    def __repr__(self) -> str:
        defaults = Ranker().get_params()
        changed = ["%s=%r" % (k, v) for k, v in self.get_params().items() if v != defaults[k]]
        return "Ranker(%s)" % ", ".join(changed)

    # -- training ---------------------------------------------------------

    def _options(self) -> Dict[str, Any]:
        if self.kernel not in KERNELS:
            raise ValueError("kernel must be one of %s, got %r" % (", ".join(KERNELS), self.kernel))
        return {
            "C": -0.01 if self.C is None else float(self.C),  # the learner's "-c not given"
            "epsilon": float(self.epsilon),
            "algorithm": int(self.algorithm),
            "kernel_type": KERNELS[self.kernel],
            "degree": int(self.degree),
            "gamma": float(self.gamma),
            "scale": float(self.scale),
            "coef0": float(self.coef0),
            "loss_function": int(self.loss),
            "loss_type": int(self.rescaling),
            "slack_norm": int(self.slack_norm),
            "new_constraints": int(self.new_constraints),
            "cache_size": int(self.cache_size),
            "batch_size": float(self.batch_size),
            "qp_size": int(self.qp_size),
            "new_variables": int(self.new_variables),
            "kernel_cache_mb": int(self.kernel_cache_mb),
            "shrink_iterations": int(self.shrink_iterations),
            "max_iterations": int(self.max_iterations),
            "verbose": int(self.verbose),
            "optimizer_verbose": int(self.optimizer_verbose),
        }

    def fit(
        self,
        X: ArrayLike,
        y: ArrayLike,
        qid: Optional[ArrayLike] = None,
        propensity: Optional[ArrayLike] = None,
    ) -> "Ranker":
        """Trains on the rankings of X.

        X: a SciPy sparse matrix (CSR is read in place) or a dense
        float32/float64 array in C or Fortran order; column j is feature
        j + 1 of the example file. y: the targets (one relevant row per
        query, target above 0). qid: the query id of each row; rows of one
        query are contiguous and query ids rise. propensity: the cost of
        each row (1.0 when None); the relevant row's is its ranking's
        weight. y may also be `stack_targets(y, qid, propensity)`.

        Raises ValueError with the learner's message for bad parameters or
        data; Ctrl-C stops the training with KeyboardInterrupt.
        """
        options = self._options()
        rows = _ranking_set(X, y, qid, propensity)
        trace = _StdoutTrace() if self.verbose > 0 else None
        # The library scores a trained model as its file read back would be
        # (the weights as the file holds them), as korvan_classify does.
        self._model = _core.train(rows, options, trace)
        self.n_features_in_ = rows.columns
        return self

    def _fitted(self) -> "_core.Model":
        model = getattr(self, "_model", None)
        if model is None:
            raise AttributeError("This Ranker is not fitted yet: call fit or Ranker.load first")
        return model

    # -- scoring ----------------------------------------------------------

    def decision_function(self, X: ArrayLike) -> np.ndarray:
        """The score of every row of X (float64), the numbers that
        ``korvan_classify`` writes to its predictions file (there with 8
        decimals). Features beyond the model's highest are ignored."""
        return self._fitted().decision_function(_rows(X))

    def predict(self, X: ArrayLike) -> np.ndarray:
        """The same as `decision_function`: a ranker predicts scores."""
        return self.decision_function(X)

    def evaluate(
        self,
        X: ArrayLike,
        y: ArrayLike,
        qid: Optional[ArrayLike] = None,
        propensity: Optional[ArrayLike] = None,
    ) -> Dict[str, float]:
        """The classifier's report on a test set, as a dict:
        ``average_loss`` (swapped-pair fraction averaged over rankings),
        ``zero_one_error`` (percent of rankings with a swapped pair),
        ``correct``, ``incorrect``, ``rankings``, ``swapped_pairs``,
        ``swapped_percent`` and ``average_rank`` (the SNIPS estimate of the
        relevant documents' average rank; 0 is first)."""
        return self._fitted().evaluate(_ranking_set(X, y, qid, propensity))

    def score(
        self,
        X: ArrayLike,
        y: ArrayLike,
        qid: Optional[ArrayLike] = None,
        propensity: Optional[ArrayLike] = None,
    ) -> float:
        """The negated SNIPS average rank of the relevant documents (higher
        is better, as scikit-learn's model selection expects)."""
        return -float(self.evaluate(X, y, qid, propensity)["average_rank"])

    # -- the model --------------------------------------------------------

    @property
    def coef_(self) -> np.ndarray:
        """The weight of every feature (column j is feature j + 1) of a
        linear model, float64."""
        coef = self._fitted().coef()
        if coef is None:
            raise AttributeError("coef_ exists only for a linear model (kernel=%r)" % self.kernel)
        # One weight per column of the training rows: the model may know
        # features beyond them (weighing nothing), or fewer than the
        # columns (the last ones then weigh nothing).
        width = getattr(self, "n_features_in_", coef.shape[0])
        if width <= coef.shape[0]:
            return coef[:width]
        return np.concatenate([coef, np.zeros(width - coef.shape[0])])

    def save(self, path: PathLike) -> None:
        """Writes the model file, the very file ``korvan_learn`` writes for
        the same data and parameters. Raises OSError when it cannot be
        written."""
        self._fitted().save(os.fspath(path))

    @classmethod
    def load(cls, path: PathLike) -> "Ranker":
        """Reads a model file (any that ``korvan_classify`` reads). The
        kernel parameters come from the file; C and the training options
        are not in it and keep their defaults. Raises OSError (missing file)
        or ValueError (malformed file)."""
        model = _core.Model.load(os.fspath(path))
        info = model.kernel()
        ranker = cls(
            kernel=KERNEL_NAMES.get(info["kernel_type"], "linear"),
            degree=info["degree"],
            gamma=info["gamma"],
            scale=info["scale"],
            coef0=info["coef0"],
        )
        ranker._model = model
        ranker.n_features_in_ = model.features
        return ranker

    # Pickling (copies, joblib workers) carries the model as its file.
    def __getstate__(self) -> Dict[str, Any]:
        state = dict(self.__dict__)
        model = state.pop("_model", None)
        if model is not None:
            with tempfile.TemporaryDirectory() as folder:
                path = os.path.join(folder, "model")
                model.save(path)
                with open(path, "rb") as f:
                    state["_model_file"] = f.read()
        return state

    def __setstate__(self, state: Dict[str, Any]) -> None:
        text = state.pop("_model_file", None)
        self.__dict__.update(state)
        if text is not None:
            with tempfile.TemporaryDirectory() as folder:
                path = os.path.join(folder, "model")
                with open(path, "wb") as f:
                    f.write(text)
                self._model = _core.Model.load(path)


def load_examples(path: PathLike) -> Tuple[Any, np.ndarray, np.ndarray, np.ndarray]:
    """Reads an example file with the library's threaded reader.

    Returns (X, y, qid, cost): X a scipy.sparse.csr_matrix of float32 values
    (the precision the programs keep; column j is feature j + 1, as
    scikit-learn's load_svmlight_file numbers them), y the targets
    (float64), qid the query ids (int64, 0 when a line has none) and cost
    the ``cost:`` of each line (float64, 1.0 when it has none). Raises
    OSError when the file cannot be read and ValueError with the reader's
    message for a malformed line.
    """
    import scipy.sparse

    indptr, indices, values, y, qid, cost, columns = _core.read_examples(os.fspath(path))
    X = scipy.sparse.csr_matrix((values, indices, indptr), shape=(y.shape[0], columns), copy=False)
    return X, y, qid, cost
