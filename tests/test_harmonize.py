"""harmonize: Harmony batch integration against a float64 NumPy reference,
label transfer by neighbour vote, unit-length rows, and the module's bindings
at import."""

import importlib
import math
import re

import numpy as np
import pytest

import sorvane
from conftest import BEST, CAPSULE_API, ROOT, THREADS, error_in_child, laid_over, load, run_python, traceback_names

hz = load("harmonize")
ALL_THREADS = (0,) + THREADS
NULL_ARRAY = "Cannot create native.array from NULL pointer"
MASK64 = (1 << 64) - 1


@pytest.fixture(params=sorvane.supported_levels())
def any_level(request):
    """harmonize of every level that is installed: results agree bit for bit."""
    try:
        return importlib.import_module(f"sorvane.{request.param}.harmonize")
    except ModuleNotFoundError:
        pytest.skip(f"{request.param} is not built")


def bits(x):
    return np.asarray(x, np.float32).view(np.uint32)


# ---------------------------------------------------------------- a float64 reference of harmony


class Pcg32:
    MULT, INC = 6364136223846793005, 1442695040888963407

    def __init__(self, seed):
        self.state = ((seed + self.INC) * self.MULT + self.INC) & MASK64

    def next(self):
        s = self.state
        self.state = (s * self.MULT + self.INC) & MASK64
        x = (((s >> 18) ^ s) >> 27) & 0xFFFFFFFF
        r = s >> 59
        return ((x >> r) | (x << ((32 - r) & 31))) & 0xFFFFFFFF

    def randint(self, n):
        m = self.next() * n
        if (m & 0xFFFFFFFF) < n:
            threshold = ((1 << 32) - n) % n
            while (m & 0xFFFFFFFF) < threshold:
                m = self.next() * n
        return m >> 32


def cell_order(seed, n):
    rng, order = Pcg32(seed), np.zeros(n, np.int64)
    for i in range(n):
        j = rng.randint(i + 1)
        order[i] = order[j]
        order[j] = i
    return order


def unit(x):
    return x / np.linalg.norm(x, axis=1, keepdims=True)


def reference_harmony(PCs, Z, Y, labels, B, iterations, clustering_iterations, proportion, theta, tau, alpha, sigma,
                      chunk, seed):
    """Harmony in float64, step by step as the module runs it: blocks of the
    shuffled cells, each chunk taking out only its own cells, O and E updated
    between blocks, the ridge solve per cluster. No convergence test: the
    caller's tolerance keeps every outer iteration going."""
    x = PCs.astype(np.float64)
    Z, Y = Z.astype(np.float64), unit(Y.astype(np.float64))
    N, K = len(Z), len(Y)
    onehot = np.eye(B)[labels]  # N × B
    N_b = onehot.sum(0)
    Pr_b = N_b / N
    theta_b = np.full(B, theta) if tau == 0 else (1 - np.exp(-N_b / (K * tau)) ** 2) * theta
    two_over_sigma = 2 / sigma

    def cold(Z):
        e = np.exp(two_over_sigma * Z @ Y.T - two_over_sigma)
        return e / e.sum(1, keepdims=True)

    def counts(R):
        O = onehot.T @ R
        return O, Pr_b[:, None] * O.sum(0)[None, :]

    R = cold(Z)
    O, E = counts(R)
    order = cell_order(seed, N)
    block = min(math.ceil(np.float32(proportion) * np.float32(N)), N)
    ratio_scale = np.exp(-two_over_sigma)
    for it in range(1, iterations + 1):
        for _ in range(clustering_iterations):
            Y = unit(R.T @ Z)
            for start in range(0, N, block):
                cells_of_block = order[start:start + block]
                new = {}
                for c0 in range(0, len(cells_of_block), chunk):
                    cells = cells_of_block[c0:c0 + chunk]
                    old = R[cells]
                    E_out = E - Pr_b[:, None] * old.sum(0)[None, :]
                    O_out = O - onehot[cells].T @ old
                    ratio = ratio_scale * ((1 + E_out) / (1 + E_out + O_out)) ** theta_b[:, None]
                    e = np.exp(two_over_sigma * Z[cells] @ Y.T) * ratio[labels[cells]]
                    new[c0] = (cells, e / e.sum(1, keepdims=True))
                for cells, r in new.values():
                    delta = r - R[cells]
                    O += onehot[cells].T @ delta
                    E += Pr_b[:, None] * delta.sum(0)[None, :]
                    R[cells] = r
        # Ridge regression per cluster on an intercept and one indicator per batch.
        W = np.zeros((K, B, x.shape[1]))
        for k in range(K):
            S = onehot.T @ (R[:, k:k + 1] * x)  # B × D moments
            lam = E[:, k] * alpha
            part = (O[:, k] >= N_b * 1e-5) & (N_b > 0)
            with np.errstate(invalid="ignore", divide="ignore"):
                d = np.where(part, lam / (O[:, k] + lam), 0.0)
            den = (d * O[:, k]).sum()
            a = (d[:, None] * S).sum(0) / den if den > 0 else (d[:, None] * S).sum(0)
            with np.errstate(invalid="ignore", divide="ignore"):
                W[k] = np.where(part[:, None], (S - O[:, k, None] * a) / (lam + O[:, k])[:, None], 0.0)
        Z = unit(x - np.einsum("nk,nkd->nd", R, W[:, labels].transpose(1, 0, 2)))
        if it < iterations:
            R = cold(Z)
            O, E = counts(R)
    return Z, Y, R


def harmony_case(rng, N, D, K, B, labels=None):
    """Principal components with a batch shift, their unit rows as Z, and
    centroids taken from cells."""
    labels = rng.integers(0, B, N).astype(np.uint32) if labels is None else np.asarray(labels, np.uint32)
    centres = rng.normal(size=(K, D)) * 3
    PCs = (centres[rng.integers(0, K, N)] + rng.normal(size=(N, D)) + labels[:, None] * 0.7).astype(np.float32)
    Z = (PCs / np.linalg.norm(PCs, axis=1, keepdims=True)).astype(np.float32)
    Y = PCs[rng.choice(N, K, replace=False)].copy()
    return PCs, Z, Y, labels


def run_harmony(module, PCs, Z, Y, labels, B, num_threads=1, iterations=2, clustering_iterations=3, proportion=0.5,
                tolerance=-1e30, early_stopping=False, clustering_tolerance=1e-5, theta=2.0, tau=0.0, alpha=0.2,
                sigma=0.1, chunk=8, seed=7, verbose=False):
    """Runs harmony on copies; returns (Z, Y, R)."""
    Z, Y = Z.copy(), Y.copy()
    R = np.full((len(Z), len(Y)), -1, np.float32)
    result = module.harmony(PCs, Z, Y, R, labels, B, iterations, clustering_iterations, proportion, tolerance,
                            early_stopping, clustering_tolerance, theta, tau, alpha, sigma, chunk, seed, verbose,
                            num_threads)
    assert result is None
    return Z, Y, R


REFERENCE_CASES = {
    # N 10, B 2, K 3, chunk 4, proportion 0.5: 2 blocks of 5, 4 block chunks, one slab, 5 pieces.
    "small": dict(N=10, D=4, K=3, B=2, chunk=4, proportion=0.5, labels=[0, 1] * 5),
    # N 100, B 2, K 5, chunk 8: 10 slabs, 2 blocks.
    "slabs": dict(N=100, D=6, K=5, B=2, chunk=8, proportion=0.5),
    "blocks": dict(N=150, D=5, K=4, B=3, chunk=5, proportion=0.15, tau=5.0, theta=1.0, alpha=0.5),
    "no-penalty": dict(N=60, D=4, K=3, B=2, chunk=6, proportion=0.3, theta=0.0, alpha=0.0),
    "one-block": dict(N=40, D=3, K=2, B=2, chunk=64, proportion=3.0, tau=2.0),
    "one-batch": dict(N=50, D=4, K=3, B=1, chunk=7, proportion=0.4),
}


@pytest.mark.parametrize("iterations", [0, 1, 2])
@pytest.mark.parametrize("case", REFERENCE_CASES.values(), ids=REFERENCE_CASES.keys())
def test_harmony_matches_reference(rng, case, iterations):
    case = dict(case)
    N, D, K, B = case.pop("N"), case.pop("D"), case.pop("K"), case.pop("B")
    PCs, Z0, Y0, labels = harmony_case(rng, N, D, K, B, case.pop("labels", None))
    options = dict(theta=2.0, tau=0.0, alpha=0.2, sigma=0.1) | case
    Z, Y, R = run_harmony(hz, PCs, Z0, Y0, labels, B, iterations=iterations, **options)
    rZ, rY, rR = reference_harmony(PCs, Z0, Y0, labels, B, iterations, 3, options["proportion"], options["theta"],
                                   options["tau"], options["alpha"], options["sigma"], options["chunk"], 7)
    np.testing.assert_allclose(R, rR, atol=2e-4)
    np.testing.assert_allclose(Y, rY, atol=2e-4)
    if iterations == 0:
        np.testing.assert_array_equal(Z, Z0)  # no correction ran
    else:
        np.testing.assert_allclose(Z, rZ, atol=2e-4)


def test_harmony_is_identical_for_every_thread_count_and_level(rng, any_level):
    # Several slabs, blocks and chunks, early stopping with its objectives, a
    # batch discount, more threads than chunks.
    PCs, Z0, Y0, labels = harmony_case(rng, 3000, 12, 12, 4)
    options = dict(iterations=3, clustering_iterations=6, proportion=0.3, tolerance=1e-4, early_stopping=True,
                   clustering_tolerance=1e-4, tau=3.0, chunk=32)
    serial = run_harmony(hz, PCs, Z0, Y0, labels, 4, num_threads=1, **options)
    for t in THREADS + (300,):
        result = run_harmony(any_level, PCs, Z0, Y0, labels, 4, num_threads=t, **options)
        for got, want, name in zip(result, serial, "ZYR"):
            np.testing.assert_array_equal(bits(got), bits(want), err_msg=f"{name}, {t} threads")


@pytest.mark.parametrize("K", [31, 100])
def test_every_vector_width_gives_the_same_bits(rng, any_level, K):
    # Each level takes exp and ln over the clusters on its widest vectors: 31
    # clusters run through 16, 8, 4 and 3 lanes, 100 as an analysis has them.
    # Every width must give the bits of every other, and the reference values.
    PCs, Z0, Y0, labels = harmony_case(rng, 2000, 20, K, 3)
    options = dict(iterations=2, clustering_iterations=3, proportion=0.25, early_stopping=True,
                   clustering_tolerance=-1e30, chunk=64)
    want = run_harmony(hz, PCs, Z0, Y0, labels, 3, **options)
    for t in (1, 3):
        for got, expected, name in zip(run_harmony(any_level, PCs, Z0, Y0, labels, 3, num_threads=t, **options), want,
                                       "ZYR"):
            np.testing.assert_array_equal(bits(got), bits(expected), err_msg=f"{name}, {t} threads")
    reference = reference_harmony(PCs, Z0, Y0, labels, 3, 2, 3, 0.25, 2.0, 0.0, 0.2, 0.1, 64, 7)
    for got, expected in zip(want, reference):
        np.testing.assert_allclose(got, expected, atol=2e-4)


def test_documented_start_runs_and_tells_convergence():
    # The example of the docs: starting centroids by k-means of the unit rows,
    # and convergence told from the progress lines, which decide whether Z
    # holds raw or unit rows.
    text = (ROOT / "docs" / "api.md").read_text()
    entry = text[text.index("### `harmony("):]
    code = entry[entry.index("```python\n") + 10:entry.index("```\n", entry.index("```python\n") + 10)]
    names = {}
    exec(compile(code, "docs/api.md", "exec"), names)
    Z, Y, R, converged = names["Z"], names["Y"], names["R"], names["converged"]
    lengths = np.linalg.norm(Z, axis=1)
    assert converged == ("Reached convergence after" in names["lines"].getvalue().splitlines()[-1])
    assert converged != np.allclose(lengths, 1, rtol=1e-6)
    np.testing.assert_allclose(np.linalg.norm(Y, axis=1), 1, rtol=1e-6)
    np.testing.assert_allclose(R.sum(1), 1, rtol=1e-5)


def test_cell_order_depends_on_seed_and_cells_alone(rng):
    PCs, Z0, Y0, labels = harmony_case(rng, 200, 5, 4, 2)
    a = run_harmony(hz, PCs, Z0, Y0, labels, 2, seed=11, chunk=16, proportion=0.2)
    b = run_harmony(hz, PCs, Z0, Y0, labels, 2, seed=11, chunk=16, proportion=0.2, num_threads=3)
    c = run_harmony(hz, PCs, Z0, Y0, labels, 2, seed=12, chunk=16, proportion=0.2)
    assert np.array_equal(bits(a[2]), bits(b[2]))
    assert not np.array_equal(bits(a[2]), bits(c[2]))


# ---------------------------------------------------------------- progress lines

RESULT = (r"objective = (-?\d+\.\d\d|nan) \(k-means error = -?\d+\.\d\d, entropy term = -?\d+\.\d\d, "
          r"diversity penalty = -?\d+\.\d\d\)")


def progress(capsys, rng, **options):
    PCs, Z0, Y0, labels = harmony_case(rng, 120, 5, 4, 2)
    run_harmony(hz, PCs, Z0, Y0, labels, 2, verbose=True, **options)
    return capsys.readouterr().out.splitlines()


@pytest.mark.parametrize(
    "options, expected",
    [
        (dict(iterations=0), ["Initialization is complete: objective = {num}", "Failed to converge after 0 iterations"]),
        (dict(iterations=1, clustering_iterations=2),
         ["Initialization is complete: objective = {num}", "Completed 1 of 1 iteration: {result}",
          "Failed to converge after 1 iteration"]),
        (dict(iterations=2, clustering_iterations=1),
         ["Initialization is complete: objective = {num}", "Completed 1 of 2 iterations: {result}",
          "Completed 2 of 2 iterations: {result}", "Failed to converge after 2 iterations"]),
        # The open-ended limit drops " of …"; convergence in the first iteration
        # (any objective counts with this tolerance) prints no failure line.
        (dict(iterations=2147483647, tolerance=1e30),
         ["Initialization is complete: objective = {num}", "Completed 1 iteration: {result}",
          "Reached convergence after 1 iteration"]),
        (dict(iterations=1, clustering_iterations=2, early_stopping=True, clustering_tolerance=-1e30),
         ["Initialization is complete: objective = {num}", "Clustering iteration 1: {result}",
          "Clustering iteration 2: {result}", "Completed 1 of 1 iteration: {result}",
          "Failed to converge after 1 iteration"]),
        # No clustering iteration: the line shows the initial objective.
        (dict(iterations=1, clustering_iterations=0),
         ["Initialization is complete: objective = {num}", "Completed 1 of 1 iteration: {result}",
          "Failed to converge after 1 iteration"]),
    ],
    ids=["no-iterations", "singular", "plural", "open-ended", "clustering-lines", "no-clustering"],
)
def test_progress_lines(capsys, rng, options, expected):
    lines = progress(capsys, rng, **options)
    patterns = [re.escape(e).replace(r"\{num\}", r"-?\d+\.\d\d").replace(r"\{result\}", RESULT) for e in expected]
    assert len(lines) == len(patterns), lines
    for line, pattern in zip(lines, patterns):
        assert re.fullmatch(pattern, line), line
    if options.get("clustering_iterations") == 0:
        initial = lines[0].split("= ")[1]
        assert lines[1].split("objective = ")[1].startswith(initial + " ")


def test_progress_numbers_and_separators(capsys, rng):
    # The printed objective is the sum of its three printed parts (to rounding),
    # counts carry thousands separators, and quiet runs print nothing.
    lines = progress(capsys, rng, iterations=1001, clustering_iterations=1, tolerance=-1e30)
    assert lines[-1] == "Failed to converge after 1,001 iterations"
    assert lines[-2].startswith("Completed 1,001 of 1,001 iterations: ")
    values = [float(v) for v in re.findall(r"-?\d+\.\d\d", lines[1])]
    assert abs(values[0] - sum(values[1:])) <= 0.02
    PCs, Z0, Y0, labels = harmony_case(rng, 50, 4, 3, 2)
    quiet = run_harmony(hz, PCs, Z0, Y0, labels, 2, iterations=2, verbose=False)
    loud = run_harmony(hz, PCs, Z0, Y0, labels, 2, iterations=2, verbose=True)
    assert capsys.readouterr().out.count("\n") == 4
    assert all(np.array_equal(bits(a), bits(b)) for a, b in zip(quiet, loud))


def test_print_failure_abandons_the_call(rng, monkeypatch):
    import builtins

    def broken(line):
        raise RuntimeError("no console")

    monkeypatch.setattr(builtins, "print", broken)
    PCs, Z0, Y0, labels = harmony_case(rng, 50, 4, 3, 2)
    with pytest.raises(RuntimeError, match="no console") as excinfo:
        run_harmony(hz, PCs, Z0, Y0, labels, 2, verbose=True, num_threads=3)
    assert traceback_names(excinfo)[-2:] == [f"sorvane.{BEST}.harmonize.harmony", "broken"]


# ---------------------------------------------------------------- batches, weights and solves at their edges

def test_batch_without_cells_is_left_out(rng):
    # Batch 2 has no cells: its share would be 0/0 in both solves.
    PCs, Z0, Y0, labels = harmony_case(rng, 200, 6, 5, 2)
    with_empty = run_harmony(hz, PCs, Z0, Y0, labels, 3, tau=2.0, chunk=16, num_threads=3)
    without = run_harmony(hz, PCs, Z0, Y0, labels, 2, tau=2.0, chunk=16)
    for got, want in zip(with_empty, without):
        assert np.isfinite(got).all()
        np.testing.assert_allclose(got, want, atol=1e-3)


def test_underflowing_assignments_keep_the_objective_finite(capsys, rng):
    # With sigma 0.03 the assignments to far clusters underflow to 0, whose
    # 0·ln 0 must add nothing to the entropy.
    PCs, Z0, Y0, labels = harmony_case(rng, 300, 8, 6, 2)
    Z, Y, R = run_harmony(hz, PCs, Z0, Y0, labels, 2, sigma=0.03, iterations=2, early_stopping=True,
                          clustering_tolerance=-1e30, verbose=True)
    assert (R == 0).any() and np.isfinite(R).all()
    out = capsys.readouterr().out
    assert "nan" not in out and out.count("objective = ") == 1 + 2 * 3 + 2


@pytest.mark.parametrize("clustering_iterations", [1, 3])
def test_vanishing_centroid_stays_finite(clustering_iterations):
    # With sigma 0.03 no cell's cold-start assignment to cluster 2 survives,
    # so its first centroid sums to zero and stays zero; afterwards its
    # assignments are so small that its sum of squares underflows. Neither
    # may turn the centroid, and then all of R, into NaN.
    PCs = np.array([[1, 0], [0.9, 0.1], [0, 1], [0.1, 0.9]] * 5, np.float32)
    Z = (PCs / np.linalg.norm(PCs, axis=1, keepdims=True)).astype(np.float32)
    Y = np.array([[1, 0], [0, 1], [-1, -1]], np.float32)
    labels = np.array([0, 1] * 10, np.uint32)
    Zo, Yo, R = run_harmony(hz, PCs, Z, Y, labels, 2, sigma=0.03, iterations=1,
                            clustering_iterations=clustering_iterations, chunk=4)
    assert np.isfinite(R).all() and np.isfinite(Zo).all() and np.isfinite(Yo).all()
    if clustering_iterations == 1:
        assert (Yo[2] == 0).all()
    else:
        np.testing.assert_allclose(np.linalg.norm(Yo, axis=1), 1, rtol=1e-6)


def test_zero_starting_centroid_stays_zero(rng):
    # A starting centroid of zeros has no length to divide by: it stays zero
    # (as later centroid updates keep it) instead of turning Z and R into NaN.
    PCs, Z0, Y0, labels = harmony_case(rng, 120, 5, 4, 2)
    Y0[1] = 0
    _, Y, R = run_harmony(hz, PCs, Z0, Y0, labels, 2, iterations=0)
    assert (Y[1] == 0).all()
    start = Y0.astype(np.float64)
    start[[0, 2, 3]] = unit(start[[0, 2, 3]])
    e = np.exp(20 * (Z0 @ start.T - 1))  # the cold start, 2/sigma = 20
    np.testing.assert_allclose(R, e / e.sum(1, keepdims=True), atol=1e-6)
    Z, Y, R = run_harmony(hz, PCs, Z0, Y0, labels, 2, iterations=2)
    assert np.isfinite(Z).all() and np.isfinite(R).all()
    np.testing.assert_allclose(np.linalg.norm(Y, axis=1), 1, rtol=1e-6)


@pytest.mark.parametrize(
    "sigma, theta, reference",
    [
        (0.02, 2.0, True),  # e^(2/sigma) overflows, e^(-2/sigma) is below the normal floats
        (0.01, 2.0, True),  # the cold start underflows for cells far from every centroid
        (0.1, 300.0, False),  # the diversity factors underflow; so strong a penalty amplifies rounding
    ],
    ids=["sigma-0.02", "sigma-0.01", "theta-300"],
)
def test_exponentials_out_of_range_give_finite_results(rng, sigma, theta, reference):
    # Where the literal exponentials of an assignment row overflow or
    # underflow, the row is formed with its largest exponent subtracted first:
    # the same assignments, never NaN.
    PCs, Z0, Y0, labels = harmony_case(rng, 150, 5, 4, 3)
    options = dict(sigma=sigma, theta=theta, chunk=5, proportion=0.15)
    Z, Y, R = run_harmony(hz, PCs, Z0, Y0, labels, 3, **options)
    assert np.isfinite(Z).all() and np.isfinite(Y).all() and np.isfinite(R).all()
    np.testing.assert_allclose(R.sum(1), 1, rtol=1e-5)
    for t in (2, 8):
        for got, want in zip(run_harmony(hz, PCs, Z0, Y0, labels, 3, num_threads=t, **options), (Z, Y, R)):
            np.testing.assert_array_equal(bits(got), bits(want))
    if reference:
        rZ, rY, rR = reference_harmony(PCs, Z0, Y0, labels, 3, 2, 3, 0.15, theta, 0.0, 0.2, sigma, 5, 7)
        for got, want in ((Z, rZ), (Y, rY), (R, rR)):
            np.testing.assert_allclose(got, want, atol=2e-4)


@pytest.mark.parametrize(
    "change, message",
    [
        (dict(sigma=0.0), "sigma = 0 gives 2/sigma = inf, which must be finite"),
        (dict(sigma=1e-39), "sigma = 1e-39 gives 2/sigma = inf, which must be finite"),
        (dict(sigma=float("nan")), "sigma = nan gives 2/sigma = nan, which must be finite"),
        (dict(sigma=-float("inf")), "sigma must be finite, not -inf"),
        (dict(theta=float("inf")), "theta must be finite, not inf"),
        (dict(theta=float("nan")), "theta must be finite, not nan"),
        (dict(alpha=float("-inf")), "alpha must be finite, not -inf"),
        # The weight (1 − e^(2·N_b/(K·|tau|)))·theta of batch 1 (9 cells) overflows, not that of batch 0 (1 cell).
        (dict(tau=-0.01), "tau = -0.01 gives batch 1 the diversity weight -inf, which must be finite"),
        # A NaN tolerance passes no test and fails every other alike.
        (dict(tolerance=float("nan")), "tolerance = nan is outside [-inf, inf]"),
        (dict(clustering_tolerance=float("nan")), "clustering_tolerance = nan is outside [-inf, inf]"),
    ],
)
def test_parameters_that_only_give_nan_are_refused(rng, change, message):
    PCs, Z0, Y0, labels = harmony_case(rng, 10, 4, 3, 2, labels=[0] + [1] * 9)
    Z, Y, R = Z0.copy(), Y0.copy(), np.full((10, 3), 5, np.float32)
    options = dict(theta=2.0, tau=0.0, alpha=0.2, sigma=0.1, tolerance=1e-4, clustering_tolerance=1e-5) | change
    with pytest.raises(ValueError) as excinfo:
        hz.harmony(PCs, Z, Y, R, labels, 2, 2, 3, 0.5, options["tolerance"], True, options["clustering_tolerance"],
                   options["theta"], options["tau"], options["alpha"], options["sigma"], 4, 0, False, 2)
    assert str(excinfo.value) == message
    assert traceback_names(excinfo)[-1] == f"sorvane.{BEST}.harmonize.harmony"
    for after, was in ((Z, Z0), (Y, Y0), (R, np.full((10, 3), 5, np.float32))):
        np.testing.assert_array_equal(after, was)


def test_negative_tau_with_a_small_theta_keeps_its_finite_weight(rng):
    # 30 cells per batch, K 3, tau −2/9: e = e^45 and e·e pass the floats,
    # but times theta 1e-39 the weight is about −1.2, computed as the float64
    # reference has it, rather than refused as −inf.
    PCs, Z0, Y0, labels = harmony_case(rng, 60, 4, 3, 2, labels=[0, 1] * 30)
    options = dict(theta=1e-39, tau=-2 / 9, chunk=6, proportion=0.3)
    Z, Y, R = run_harmony(hz, PCs, Z0, Y0, labels, 2, **options)
    want = reference_harmony(PCs, Z0, Y0, labels, 2, 2, 3, 0.3, np.float32(1e-39), -2 / 9, 0.2, 0.1, 6, 7)
    for got, w in zip((Z, Y, R), want):
        np.testing.assert_allclose(got, w, atol=2e-4)


def with_entry(PCs, position, value):
    changed = PCs.copy()
    changed.flat[position] = value
    return changed


# Finite inputs at the edges of the floats, each against what the call must
# give instead of NaN: the run without the scaling (to rounding; bit for bit
# for raw rows scaled by a power of two), the float64 reference, or a ValueError. `{alpha}` is the
# largest alpha the batches allow, 2^127 over the cells of the largest.
FINITE_INPUTS = {
    # Sums of squares below the normal floats: the corrected rows.
    "pcs-and-y-1e-20": (lambda P, Y: dict(PCs=P * 1e-20, Y=Y * 1e-20), dict(atol=2e-5)),
    # A sum of squares that overflows.
    "pcs-entry-1e30": (lambda P, Y: dict(PCs=with_entry(P, 37, 1e30)), "reference"),
    "y-1e30": (lambda P, Y: dict(Y=Y * 1e30), dict(atol=2e-5)),
    # Moment sums over the cells that overflow: the rows read are scaled by a
    # power of two, and a converged call's raw rows scaled back, exactly.
    "pcs-2^122": (lambda P, Y: dict(PCs=P * 2.0**122), dict(atol=1e-6)),
    "pcs-2^122-converged": (lambda P, Y: dict(PCs=P * 2.0**122, tolerance=1e30),
                            dict(like=dict(tolerance=1e30), atol=0, z_factor=2.0**122)),
    # The corrected rows reach three times the largest entry.
    "pcs-entry-3e38": (lambda P, Y: dict(PCs=with_entry(P, 37, 3e38)),
                       "PCs[37] = 3e+38 is outside [-8.50706e+37, 8.50706e+37]"),
    # The float next to the bound: shown with the digits that tell them apart.
    "pcs-entry-next-to-the-bound": (lambda P, Y: dict(PCs=with_entry(P, 37, np.nextafter(np.float32(2.0**126), np.inf))),
                                    "PCs[37] = 8.50706e+37 is outside [-8.507059e+37, 8.507059e+37]"),
    # alpha times an expected count overflows.
    "alpha-1e38": (lambda P, Y: dict(alpha=1e38), "alpha = 1e+38 is outside [0, {alpha}]"),
    # O + alpha·E can be 0.
    "alpha--0.5": (lambda P, Y: dict(alpha=-0.5), "alpha = -0.5 is outside [0, {alpha}]"),
    # Σ d·O of the intercept below the normal floats: 1/Σ overflows.
    "alpha-1e-44": (lambda P, Y: dict(alpha=1e-44), "reference"),
    # Diversity exponents (weight times the log of a ratio of counts) beyond the floats.
    "theta--3e38": (lambda P, Y: dict(theta=-3e38), "theta = -3e+38 is outside [-1.32923e+36, 1.32923e+36]"),
    "tau-weight": (lambda P, Y: dict(tau="weight"),
                   re.compile(r"tau = -0\.\d+ gives batch 0 the diversity weight -\d\.\d+e\+3[67], "
                              r"outside \[-1\.32923e\+36, 1\.32923e\+36\]")),
    # A weight one float beyond 2^120, named with the digits that tell it from the bound.
    "tau-weight-next-to-the-bound": (lambda P, Y: dict(theta=2.0**119, tau=-26.39693832397461),
                                     "tau = -26.3969 gives batch 0 the diversity weight -1.3292282e+36, "
                                     "outside [-1.329228e+36, 1.329228e+36]"),
    # A negative tau's discount beyond the floats times a theta of 0: a weight of 0, as without it.
    "tau--0.01-theta-0": (lambda P, Y: dict(tau=-0.01, theta=0.0), dict(like=dict(theta=0.0), atol=0)),
    # Similarities beyond 2^127, which the diversity exponent could take past the floats.
    "sigma-1e-38": (lambda P, Y: dict(sigma=1e-38),
                    "sigma = 1e-38 gives 2/sigma = 2e+38, outside [-1.70141e+38, 1.70141e+38]"),
    # The float just below 2^-126: 2/sigma is the float just above 2^127.
    "sigma-next-below-2^-126": (lambda P, Y: dict(sigma=float(np.nextafter(np.float32(2.0**-126), np.float32(0)))),
                                "sigma = 1.17549e-38 gives 2/sigma = 1.701412e+38, outside [-1.7014118e+38, 1.7014118e+38]"),
    # sigma times the entropy and diversity sums passes the floats: the
    # objective is formed in double, and the tests can still pass.
    "sigma-1e37": (lambda P, Y: dict(sigma=1e37), "reference"),
    "sigma-3e38": (lambda P, Y: dict(sigma=3e38), "reference"),
    # 1/(K·tau) overflows: a batch without cells (batch 3) would take 0·∞ as its
    # discount, and the objective would be NaN.
    "tau-1e-45-empty-batch": (lambda P, Y: dict(B=4, tau=1e-45), dict(like=dict(tau=1e-45), atol=1e-4)),
}


@pytest.mark.parametrize("name", FINITE_INPUTS)
def test_finite_input_gives_finite_results_or_a_value_error(capsys, rng, name):
    PCs, Z0, Y0, labels = harmony_case(rng, 150, 5, 4, 3)
    change, expected = FINITE_INPUTS[name]
    change = dict(B=3) | change(PCs.astype(np.float64), Y0.astype(np.float64))
    counts = np.bincount(labels)
    if change.get("tau") == "weight":  # batch 0's weight (1 − e^(N_0/(2·|tau|)))·2 ≈ −1.6e37: finite, beyond 2^120
        change["tau"] = -counts[0] / 170
    PCs_in = change.pop("PCs", PCs).astype(np.float32)
    Y_in = change.pop("Y", Y0).astype(np.float32)
    B = change.pop("B")
    options = dict(chunk=5, proportion=0.15) | change
    if isinstance(expected, re.Pattern) or (isinstance(expected, str) and expected != "reference"):
        o = dict(theta=2.0, tau=0.0, alpha=0.2, sigma=0.1, tolerance=-1e30) | options
        Z, Y, R = Z0.copy(), Y_in.copy(), np.full((150, 4), 5, np.float32)
        with pytest.raises(ValueError) as excinfo:
            hz.harmony(PCs_in, Z, Y, R, labels, B, 2, 3, 0.15, o["tolerance"], False, 1e-5, o["theta"], o["tau"],
                       o["alpha"], o["sigma"], 5, 7, False, 2)
        message = str(excinfo.value)
        if isinstance(expected, str):
            assert message == expected.format(alpha=f"{np.float32(2.0**127) / np.float32(counts.max()):g}")
        else:
            assert expected.fullmatch(message), message
        for after, was in ((Z, Z0), (Y, Y_in), (R, np.full((150, 4), 5, np.float32))):
            np.testing.assert_array_equal(after, was)
        return
    Z, Y, R = run_harmony(hz, PCs_in, Z0, Y_in, labels, B, verbose=True, **options)
    assert np.isfinite(Z).all() and np.isfinite(Y).all() and np.isfinite(R).all()
    out = capsys.readouterr().out
    assert "nan" not in out and "inf" not in out, out  # the objective too
    for got, want in zip(run_harmony(hz, PCs_in, Z0, Y_in, labels, B, num_threads=3, **options), (Z, Y, R)):
        np.testing.assert_array_equal(bits(got), bits(want))
    if expected == "reference":
        o = dict(theta=2.0, tau=0.0, alpha=0.2, sigma=0.1) | options
        want = reference_harmony(PCs_in, Z0, Y_in, labels, B, 2, 3, 0.15, o["theta"], o["tau"], o["alpha"],
                                 o["sigma"], 5, 7)
        atol = 2e-4
    else:
        want = run_harmony(hz, PCs, Z0, Y0, labels, 3, chunk=5, proportion=0.15, **expected.get("like", {}))
        want = (want[0] * np.float32(expected.get("z_factor", 1)), want[1], want[2])
        atol = expected["atol"]
    for got, w in zip((Z, Y, R), want):
        if atol == 0:
            np.testing.assert_array_equal(bits(got), bits(w))
        else:
            np.testing.assert_allclose(got, w, atol=atol)


NAN, INF = float("nan"), float("inf")


def scaled_rows(Z, rows, factor):
    changed = Z.copy()
    changed[rows] *= np.float32(factor)
    return changed


def one_entry_row(Z, row, value):
    changed = Z.copy()
    changed[row] = 0
    changed[row, 0] = value
    return changed


# Entries that would spread NaN to every output, and rows of Z too long for the
# arithmetic (2/sigma times a row's length must stay below 1.25·2^127, and N
# times it below 2^126), each refused at the first bad position, whatever its
# fault. 150 cells, 5 components, 4 clusters; {length} is the row's own.
BAD_ENTRIES = {
    "y-nan": (lambda P, Z, Y: dict(Y=with_entry(Y, 7, NAN)), "Y[7] = nan is not finite (cluster 1, component 2)"),
    "y-inf": (lambda P, Z, Y: dict(Y=with_entry(Y, 19, -INF)), "Y[19] = -inf is not finite (cluster 3, component 4)"),
    "pcs-nan": (lambda P, Z, Y: dict(PCs=with_entry(P, 36, NAN)), "PCs[36] = nan is not finite (cell 7, component 1)"),
    "pcs-inf": (lambda P, Z, Y: dict(PCs=with_entry(P, 36, INF)), "PCs[36] = inf is not finite (cell 7, component 1)"),
    "pcs-beyond-before-nan": (lambda P, Z, Y: dict(PCs=with_entry(with_entry(P, 12, 3e38), 36, NAN)),
                              "PCs[12] = 3e+38 is outside [-8.50706e+37, 8.50706e+37]"),
    "pcs-nan-before-beyond": (lambda P, Z, Y: dict(PCs=with_entry(with_entry(P, 12, NAN), 36, 3e38)),
                              "PCs[12] = nan is not finite (cell 2, component 2)"),
    "z-nan": (lambda P, Z, Y: dict(Z=with_entry(Z, 36, NAN)), "Z[36] = nan is not finite (cell 7, component 1)"),
    "z-long-for-sigma": (lambda P, Z, Y: dict(Z=scaled_rows(Z, slice(None), 3.0), sigma=1.2e-38),
                         "Z row 0 has length {length}, outside [0, 1.27606]"),
    "z-long-for-cells": (lambda P, Z, Y: dict(Z=scaled_rows(Z, [9], 1e37)),
                         "Z row 9 has length {length}, outside [0, 5.67137e+35]"),
    # One float beyond 2^126/150 − 1: the digits that tell the length from the bound.
    "z-just-longer-for-cells": (lambda P, Z, Y: dict(Z=one_entry_row(Z, 9, np.nextafter(np.float32(2.0**126 / 150 - 1),
                                                                                       np.float32(np.inf)))),
                                "Z row 9 has length 5.6713733e+35, outside [0, 5.6713728e+35]"),
    "z-long-before-inf": (lambda P, Z, Y: dict(Z=with_entry(scaled_rows(Z, [3], 1e37), 37, INF)),
                          "Z row 3 has length {length}, outside [0, 5.67137e+35]"),
    "z-inf-before-long": (lambda P, Z, Y: dict(Z=with_entry(scaled_rows(Z, [9], 1e37), 17, INF)),
                          "Z[17] = inf is not finite (cell 3, component 2)"),
}


@pytest.mark.parametrize("name", BAD_ENTRIES)
def test_entries_that_spread_are_refused(rng, name):
    PCs, Z0, Y0, labels = harmony_case(rng, 150, 5, 4, 3)
    change, message = BAD_ENTRIES[name]
    args = dict(PCs=PCs, Z=Z0, Y=Y0, sigma=0.1) | change(PCs, Z0, Y0)
    row = int(re.match(r"Z row (\d+)", message).group(1)) if message.startswith("Z row") else 0
    message = message.format(length=f"{np.linalg.norm(args['Z'][row].astype(np.float64)):g}")
    for threads in (1, 3):
        Z, Y, R = args["Z"].copy(), args["Y"].copy(), np.full((150, 4), 5, np.float32)
        with pytest.raises(ValueError) as excinfo:
            hz.harmony(args["PCs"], Z, Y, R, labels, 3, 2, 3, 0.15, 1e-4, False, 1e-5, 2.0, 0.0, 0.2, args["sigma"],
                       5, 7, False, threads)
        assert str(excinfo.value) == message
        for after, was in ((Z, args["Z"]), (Y, args["Y"]), (R, np.full((150, 4), 5, np.float32))):
            np.testing.assert_array_equal(bits(after), bits(was))


def test_the_first_bad_row_of_z_is_reported_for_every_thread_count(rng):
    # Large enough for the scan to split over threads: the lowest bad row
    # wins, whichever thread finds it first.
    PCs, Z0, Y0, labels = harmony_case(rng, 14000, 5, 4, 2)
    Z = with_entry(scaled_rows(Z0, [9000], 1e37), 12000 * 5, NAN)
    for threads in (1, 2, 3, 8):
        with pytest.raises(ValueError, match=r"^Z row 9000 has length "):
            run_harmony(hz, PCs, Z, Y0, labels, 2, num_threads=threads)


def sharing_labels(name, shape):
    """Ten batch labels (all 0) and output `name`, a view of the same memory."""
    shared = np.zeros(int(np.prod(shape)), np.uint32)
    return {"labels": shared[:10], name: shared.view(np.float32).reshape(shape)}


SHAPES = dict(PCs=(10, 4), Z=(10, 4), Y=(3, 4), R=(10, 3))


def overlapping(first, second, offset):
    """Arguments `first` and `second` of the ten-cell case over one buffer, the
    second starting `offset` floats into the first."""
    n1, n2 = np.prod(SHAPES[first]), np.prod(SHAPES[second])
    shared = np.linspace(0.1, 0.9, max(n1, offset + n2), dtype=np.float32)
    return {first: shared[:n1].reshape(SHAPES[first]), second: shared[offset:offset + n2].reshape(SHAPES[second])}


SAME = np.ones((10, 4), np.float32)


HARMONY_ERRORS = [
    (dict(Z=np.zeros((0, 4), np.float32), PCs=np.zeros((0, 4), np.float32), R=np.zeros((0, 3), np.float32),
          labels=np.zeros(0, np.uint32)), "Z has 0 rows; at least 1 are needed"),
    (dict(Y=np.zeros((0, 4), np.float32), R=np.zeros((10, 0), np.float32)), "Y has 0 rows; at least 1 are needed"),
    (dict(PCs=np.zeros((9, 4), np.float32)), "PCs has 9 rows; Z has 10"),
    (dict(PCs=np.zeros((10, 5), np.float32)), "PCs has 5 columns; Z has 4"),
    (dict(Y=np.ones((3, 5), np.float32)), "Y has 5 columns; Z has 4"),
    (dict(R=np.zeros((10, 2), np.float32)), "R has 2 columns; Y has 3 rows"),
    (dict(R=None), "R has 0 rows; Z has 10"),
    (dict(labels=np.zeros(9, np.uint32)), "batch_labels has 9 entries; Z has 10 rows"),
    (dict(B=0), "num_batches must be at least 1"),
    (dict(chunk=0), "chunk_size must be at least 1"),
    (dict(proportion=0.0), "block_proportion must be greater than 0"),
    (dict(proportion=-0.5), "block_proportion must be greater than 0"),
    (dict(proportion=float("nan")), "block_proportion must be greater than 0"),
    (dict(labels=np.array([0, 1, 0, 1, 2, 0, 1, 0, 5, 1], np.uint32)), "batch_labels[4] = 2 is outside [0, 2)"),
    (dict(num_threads=0), NULL_ARRAY),
    (dict(PCs=np.zeros((10, 0), np.float32), Z=np.zeros((10, 0), np.float32), Y=np.zeros((3, 0), np.float32)),
     NULL_ARRAY),
    # More cells than 32-bit cell numbers (a matrix of no columns takes no memory).
    (dict(Z=np.zeros((2**32, 0), np.float32)), "Z has 4294967296 rows; at most 4294967295 are supported"),
    # Every kernel trusts the labels checked first.
    (sharing_labels("Z", (10, 4)), "Z shares memory with batch_labels"),
    (sharing_labels("Y", (3, 4)), "Y shares memory with batch_labels"),
    (sharing_labels("R", (10, 3)), "R shares memory with batch_labels"),
    # Each correction reads PCs again, and Z, Y and R are each read after
    # another is written: outputs over PCs or over each other.
    (dict(PCs=SAME, Z=SAME), "Z shares memory with PCs"),
    (overlapping("PCs", "Z", 36), "Z shares memory with PCs"),
    (overlapping("PCs", "Y", 0), "Y shares memory with PCs"),
    (overlapping("PCs", "R", 39), "R shares memory with PCs"),
    (overlapping("Z", "Y", 28), "Y shares memory with Z"),
    (overlapping("Z", "R", 10), "R shares memory with Z"),
    (overlapping("R", "Y", 20), "R shares memory with Y"),
]


@pytest.mark.parametrize("change, message", HARMONY_ERRORS)
def test_harmony_refuses_bad_sizes_before_touching_outputs(rng, change, message):
    PCs, Z, Y, labels = harmony_case(rng, 10, 4, 3, 2)
    args = dict(PCs=PCs, Z=Z.copy(), Y=Y.copy(), R=np.full((10, 3), 5, np.float32), labels=labels, B=2, chunk=4,
                proportion=0.5, num_threads=2) | change
    before = [None if a is None else a.copy() for a in (args["Z"], args["Y"], args["R"])]
    with pytest.raises(ValueError) as excinfo:
        hz.harmony(args["PCs"], args["Z"], args["Y"], args["R"], args["labels"], args["B"], 2, 3, args["proportion"],
                   1e-4, False, 1e-5, 2.0, 0.0, 0.2, 0.1, args["chunk"], 0, False, args["num_threads"])
    assert str(excinfo.value) == message
    assert traceback_names(excinfo)[-1] == f"sorvane.{BEST}.harmonize.harmony"
    for after, was in zip((args["Z"], args["Y"], args["R"]), before):
        if was is not None:
            np.testing.assert_array_equal(after, was)


def test_arguments_side_by_side_in_one_buffer_are_accepted(rng):
    # Outputs that end where another argument begins share no memory: the call
    # runs, with the results of separate arrays.
    PCs, Z0, Y0, labels = harmony_case(rng, 60, 4, 3, 2)
    want = run_harmony(hz, PCs, Z0, Y0, labels, 2, num_threads=2)
    shared = np.zeros(60 * 4 * 2 + 3 * 4 + 60 * 3, np.float32)
    P, Z, Y, R = np.split(shared, np.cumsum([240, 240, 12]))
    P, Z, Y, R = P.reshape(60, 4), Z.reshape(60, 4), Y.reshape(3, 4), R.reshape(60, 3)
    P[...], Z[...], Y[...] = PCs, Z0, Y0
    hz.harmony(P, Z, Y, R, labels, 2, 2, 3, 0.5, -1e30, False, 1e-5, 2.0, 0.0, 0.2, 0.1, 8, 7, False, 2)
    for got, expected in zip((Z, Y, R), want):
        np.testing.assert_array_equal(bits(got), bits(expected))
    np.testing.assert_array_equal(P, PCs)


def test_harmony_argument_conversion():
    with pytest.raises(TypeError, match=r"^harmony\(\) takes exactly 20 positional arguments \(19 given\)$"):
        hz.harmony(*[None] * 19)
    args = [None] * 5 + [2, 1, 1, 0.5, 1e-4, False, 1e-5, 2.0, 0.0, 0.2, 0.1, 4, -1, False, 1]
    with pytest.raises(OverflowError, match=r"^can't convert negative value to unsigned PY_LONG_LONG$"):
        hz.harmony(*args)
    args[17] = 0
    args[5] = 2**32
    with pytest.raises(OverflowError, match=r"^value too large to convert to unsigned int$"):
        hz.harmony(*args)

    class Truthless:
        def __bool__(self):
            raise ZeroDivisionError("no truth")

    args[5], args[18] = 2, Truthless()
    with pytest.raises(ZeroDivisionError, match="no truth"):
        hz.harmony(*args)


# ---------------------------------------------------------------- threads, BLAS and signals

@pytest.mark.teams
def test_short_team_and_blas_pin():
    # OMP_THREAD_LIMIT=2 grants two threads to regions asked for eight: the
    # results equal the serial ones, and OpenBLAS, called from inside harmony's
    # regions, never warns.
    code = f"""
        import numpy as np
        from sorvane.{BEST} import harmonize as hz
        rng = np.random.default_rng(3)
        N, D, K, B = 4000, 20, 16, 3
        labels = rng.integers(0, B, N).astype(np.uint32)
        PCs = (rng.normal(size=(N, D)) + labels[:, None]).astype(np.float32)
        Z0 = (PCs / np.linalg.norm(PCs, axis=1, keepdims=True)).astype(np.float32)
        neighbors = rng.integers(0, N, (N, 9)).astype(np.uint32)
        def run(t):
            Z, Y, R = Z0.copy(), PCs[:K].copy(), np.zeros((N, K), np.float32)
            hz.harmony(PCs, Z, Y, R, labels, B, 3, 4, 0.2, 1e-4, True, 1e-5, 2.0, 2.0, 0.2, 0.1, 64, 5, False, t)
            votes = [np.zeros(N, np.uint32), np.zeros(N, np.float32), np.zeros(N, np.uint32), np.zeros(N, np.float32)]
            hz.label_transfer(neighbors, labels, B, *votes, t)
            rows = np.zeros_like(PCs)
            hz.normalize_rows(PCs, rows, t, False)
            return b"".join(a.tobytes() for a in [Z, Y, R, rows] + votes)
        print(run(8) == run(1))
        """
    for env in ({"OMP_THREAD_LIMIT": "2"}, None):
        result = run_python(code, env=env)
        assert result.stdout.strip() == "True", result.stderr
        assert "BLAS" not in result.stderr, result.stderr


@pytest.mark.teams
def test_interrupt_ends_a_long_harmony():
    # A busy Python thread holds the interpreter lock much of the time while
    # harmony runs without it: the signal check must still take the lock for
    # itself, and the KeyboardInterrupt must reach the caller.
    result = run_python(
        f"""
        import os, signal, threading, time, numpy as np
        from sorvane.{BEST} import harmonize as hz
        done = False
        def busy():
            while not done:
                sum(range(1000))
        threading.Thread(target=busy).start()
        rng = np.random.default_rng(4)
        N, D, K, B = 20000, 20, 20, 2
        labels = rng.integers(0, B, N).astype(np.uint32)
        PCs = rng.normal(size=(N, D)).astype(np.float32)
        Z = (PCs / np.linalg.norm(PCs, axis=1, keepdims=True)).astype(np.float32)
        Y, R = PCs[:K].copy(), np.zeros((N, K), np.float32)
        def interrupt_once_running():
            # R fills as the call starts, so the signal comes inside it,
            # however busy the machine.
            while not R.any():
                time.sleep(0.002)
            os.kill(os.getpid(), signal.SIGINT)
        try:
            threading.Thread(target=interrupt_once_running, daemon=True).start()
            hz.harmony(PCs, Z, Y, R, labels, B, 100000, 50, 0.05, -1e30, False, 1e-5, 2.0, 0.0, 0.2, 0.1, 128, 1,
                       False, 2)
        except KeyboardInterrupt as e:
            print("interrupted", e.__traceback__.tb_next is not None)
        done = True
        """
    )
    assert result.stdout.strip() == "interrupted True", result.stderr


# ---------------------------------------------------------------- label transfer

def numpy_vote(neighbors, column, types):
    """Winner and runner-up by count, ties to the lower label, with confidences."""
    votes = np.zeros((len(neighbors), types), np.int64)
    np.add.at(votes, (np.repeat(np.arange(len(neighbors)), neighbors.shape[1]), column[neighbors].ravel()), 1)
    order = np.argsort(-votes, axis=1, kind="stable")
    k = np.float32(1) / np.float32(neighbors.shape[1])
    top = np.take_along_axis(votes, order[:, :2], 1).astype(np.float32) * k
    return order[:, 0], top[:, 0], order[:, 1], top[:, 1]


def transfer(neighbors, column, types, num_threads, two_best=True, module=hz):
    n = len(neighbors) if neighbors is not None else 0
    out = [np.full(n, 99, np.uint32), np.full(n, -1, np.float32), np.full(n, 99, np.uint32),
           np.full(n, -1, np.float32)]
    if not two_best:
        out[2] = None
    assert module.label_transfer(neighbors, column, types, out[0], out[1], out[2], out[3], num_threads) is None
    return out


@pytest.mark.parametrize("types", [2, 5, 50])
def test_label_transfer_matches_numpy_vote(rng, types):
    column = rng.integers(0, types, 700).astype(np.uint32)
    neighbors = rng.integers(0, 700, (500, 15)).astype(np.uint32)
    neighbors[::7] = neighbors[::7, :1]  # unanimous cells
    want = numpy_vote(neighbors, column, types)
    for t in ALL_THREADS + (1000,):
        cell_types, confidences, next_types, next_confidences = transfer(neighbors, column, types, t)
        np.testing.assert_array_equal(cell_types, want[0])
        np.testing.assert_array_equal(bits(confidences), bits(want[1]))
        np.testing.assert_array_equal(next_types, want[2])
        np.testing.assert_array_equal(bits(next_confidences), bits(want[3]))
        single = transfer(neighbors, column, types, t, two_best=False)
        np.testing.assert_array_equal(single[0], want[0])
        np.testing.assert_array_equal(bits(single[1]), bits(want[1]))
        assert (single[3] == -1).all()  # not looked at in the single-best mode


@pytest.mark.parametrize(
    "labels, types, winner, confidence, runner_up, runner_up_confidence",
    [
        ([2, 0, 2, 1], 3, 2, 0.5, 0, 0.25),
        ([0, 1, 0, 1, 0, 1, 2], 3, 0, np.float32(3) * (np.float32(1) / np.float32(7)), 1,
         np.float32(3) * (np.float32(1) / np.float32(7))),
        ([3] * 41, 4, 3, 0.99999994, 0, 0.0),
        ([1] * 3, 2, 1, 1.0, 0, 0.0),
        ([], 3, 0, np.nan, 1, np.nan),  # k = 0: 0 × ∞
    ],
    ids=["k4", "tie", "k41", "k3", "k0"],
)
def test_label_transfer_votes(labels, types, winner, confidence, runner_up, runner_up_confidence):
    column = np.array(labels, np.uint32)
    neighbors = np.tile(np.arange(len(labels), dtype=np.uint32), (3, 1))
    for t in (1, 3):
        out = transfer(neighbors, column, types, t)
        assert out[0].tolist() == [winner] * 3 and out[2].tolist() == [runner_up] * 3
        for got, want in ((out[1], confidence), (out[3], runner_up_confidence)):
            if np.isnan(want):
                assert np.isnan(got).all()
            else:
                np.testing.assert_array_equal(bits(got), bits(np.full(3, want, np.float32)))


@pytest.mark.teams
def test_label_transfer_with_a_type_count_far_above_the_labels():
    # The counters stop at the largest label the references carry: 2^32 - 1
    # types vote like 3, within an address space far smaller than 2^32 counters.
    code = f"""
        import os, resource
        if "libasan" not in os.environ.get("LD_PRELOAD", ""):  # the sanitizer's shadow memory is address space
            resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
        import numpy as np
        from sorvane.{BEST} import harmonize as hz
        column = np.array([2, 0, 2, 1, 0], np.uint32)
        neighbors = np.array([[0, 1, 2, 3], [1, 4, 1, 3], [3, 3, 3, 3]], np.uint32)
        for t in (1, 3):
            got = []
            for types in (3, 2**32 - 1):
                out = [np.zeros(3, np.uint32), np.zeros(3, np.float32), np.zeros(3, np.uint32), np.zeros(3, np.float32)]
                hz.label_transfer(neighbors, column, types, *out, t)
                got.append([a.tobytes() for a in out])
            assert got[0] == got[1], got
        print("same")
    """
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["same"]


def test_label_transfer_empty_next_best_and_no_cells():
    column = np.array([1, 1, 0], np.uint32)
    neighbors = np.array([[0, 1, 2]], np.uint32)
    kept = np.full(1, 7, np.float32)
    out = np.zeros(1, np.uint32), np.zeros(1, np.float32)
    hz.label_transfer(neighbors, column, 2, *out, np.zeros(0, np.uint32), kept, 1)
    assert out[0].tolist() == [1] and kept.tolist() == [7]
    hz.label_transfer(None, None, 2, None, None, None, None, 4)  # no query cells: writes nothing


LABEL_ERRORS = [
    (dict(types=0), NULL_ARRAY),
    (dict(types=1), "num_cell_types must be at least 2"),
    (dict(cell_types=np.zeros(5, np.uint32)), "cell_types has 5 entries; at least 6 are needed"),
    (dict(confidences=None), "confidences has 0 entries; at least 6 are needed"),
    (dict(next_best_cell_types=np.zeros(3, np.uint32)), "next_best_cell_types has 3 entries; at least 6 are needed"),
    (dict(next_best_confidences=None), "next_best_confidences has 0 entries; at least 6 are needed"),
    (dict(neighbor=(4, 1, 10)), "neighbors[9] = 10 is outside [0, 10)"),
    (dict(label=(7, 3)), "original_cell_type_column[7] = 3 is outside [0, 3)"),
]


@pytest.mark.parametrize("num_threads", [1, 3])
@pytest.mark.parametrize("change, message", LABEL_ERRORS)
def test_label_transfer_refuses_bad_input(change, message, num_threads):
    change = dict(change)
    column = (np.arange(10) % 3).astype(np.uint32)
    neighbors = (np.arange(12).reshape(6, 2) % 10).astype(np.uint32)
    args = dict(types=3, cell_types=np.zeros(6, np.uint32), confidences=np.zeros(6, np.float32),
                next_best_cell_types=np.zeros(6, np.uint32), next_best_confidences=np.zeros(6, np.float32))
    if "neighbor" in change:
        i, j, v = change.pop("neighbor")
        neighbors[i, j] = v
    if "label" in change:
        i, v = change.pop("label")
        column[i] = v
    args |= change
    with pytest.raises(ValueError) as excinfo:
        hz.label_transfer(neighbors, column, args["types"], args["cell_types"], args["confidences"],
                          args["next_best_cell_types"], args["next_best_confidences"], num_threads)
    assert str(excinfo.value) == message


@pytest.mark.parametrize("num_threads", [1, 3])
def test_label_transfer_outputs_over_the_labels_are_refused(num_threads):
    # The counters are sized by the labels the call starts with: no output may
    # be written over them.
    neighbors = np.array([[0, 1], [2, 3]], np.uint32)
    for name in ("cell_types", "confidences", "next_best_cell_types", "next_best_confidences"):
        shared = np.array([0, 1, 2, 1, 0, 0], np.uint32)
        outputs = dict(cell_types=np.zeros(2, np.uint32), confidences=np.zeros(2, np.float32),
                       next_best_cell_types=np.zeros(2, np.uint32), next_best_confidences=np.zeros(2, np.float32))
        outputs[name] = shared[3:5].view(outputs[name].dtype)
        with pytest.raises(ValueError, match=rf"^{name} shares memory with original_cell_type_column$"):
            hz.label_transfer(neighbors, shared[:4], 3, *outputs.values(), num_threads)
        assert shared.tolist() == [0, 1, 2, 1, 0, 0]


LABEL_TRANSFER_OVER = """
import test_harmonize as t
neighbors = np.array([[0, 1], [2, 3], [1, 0]], np.uint32)
a = dict(neighbors=neighbors, original_cell_type_column=np.array([0, 1, 2, 1], np.uint32), num_cell_types=3,
         cell_types=np.zeros(3, np.uint32), confidences=np.zeros(3, np.float32),
         next_best_cell_types=np.zeros(3, np.uint32), next_best_confidences=np.zeros(3, np.float32))
a["{first}"], a["{second}"] = sharing(a["{first}"], a["{second}"])
t.hz.label_transfer(**a, num_threads={threads})
"""


@pytest.mark.parametrize("first, second, message", [
    ("neighbors", "cell_types", "cell_types shares memory with neighbors"),
    ("neighbors", "next_best_confidences", "next_best_confidences shares memory with neighbors"),
    ("cell_types", "confidences", "confidences shares memory with cell_types"),
])
@pytest.mark.parametrize("threads", [1, 3])
def test_label_transfer_outputs_over_the_neighbours_are_refused(first, second, message, threads):
    # The votes read the neighbours of every cell: written over them, the
    # result would follow the thread count.
    assert error_in_child(LABEL_TRANSFER_OVER.format(first=first, second=second, threads=threads)) == \
        f"ValueError: {message}"


def vote_case():
    neighbors = np.array([[0, 1, 1], [2, 3, 2], [1, 0, 3], [3, 3, 0]], np.uint32)
    return dict(neighbors=neighbors, original_cell_type_column=np.array([0, 1, 2, 1], np.uint32))


VOTE_OUTPUTS = dict(cell_types=np.uint32, confidences=np.float32, next_best_cell_types=np.uint32,
                    next_best_confidences=np.float32)


@pytest.mark.parametrize("output, source, where", [
    ("cell_types", "neighbors", "row"),  # one row of neighbours on
    ("confidences", "neighbors", "last"),
    ("next_best_cell_types", "original_cell_type_column", "first"),
    ("next_best_confidences", "original_cell_type_column", 4),
])
@pytest.mark.parametrize("threads", [1, 3])
def test_label_transfer_outputs_over_an_end_of_an_input_are_refused(output, source, where, threads):
    args = vote_case()
    outputs = {k: np.full(4, 7, dtype) for k, dtype in VOTE_OUTPUTS.items()}
    args[source], outputs[output], buffer = laid_over(args[source], outputs[output], where)
    before, others = buffer.copy(), {k: v.copy() for k, v in outputs.items() if k != output}
    with pytest.raises(ValueError) as excinfo:
        hz.label_transfer(args["neighbors"], args["original_cell_type_column"], 3, **outputs, num_threads=threads)
    assert str(excinfo.value) == f"{output} shares memory with {source}"
    np.testing.assert_array_equal(buffer, before)
    for k, was in others.items():
        np.testing.assert_array_equal(outputs[k], was)


@pytest.mark.parametrize("layout", ["after", "before", "rows"])
def test_label_transfer_outputs_beside_the_inputs_give_the_same_bits(layout):
    for threads in (1, 2, 3, 8):
        args = vote_case()
        want = transfer(args["neighbors"], args["original_cell_type_column"], 3, threads)
        if layout == "rows":  # the labels and the runner-up as rows of one 2-D array each
            labels, shares = np.full((2, 4), 99, np.uint32), np.full((2, 4), -1, np.float32)
            outputs = [labels[0], shares[0], labels[1], shares[1]]
        else:
            args["neighbors"], cell_types, _ = laid_over(args["neighbors"], np.zeros(4, np.uint32), layout)
            args["original_cell_type_column"], confidences, _ = laid_over(
                args["original_cell_type_column"], np.zeros(4, np.float32), layout)
            outputs = [cell_types, confidences, np.zeros(4, np.uint32), np.zeros(4, np.float32)]
        hz.label_transfer(args["neighbors"], args["original_cell_type_column"], 3, *outputs, threads)
        for got, expected in zip(outputs, want):
            np.testing.assert_array_equal(got.view(np.uint32), expected.view(np.uint32))
        assert args["neighbors"].tolist() == vote_case()["neighbors"].tolist()


# ---------------------------------------------------------------- unit rows

def normalized(arr, num_threads=1, is_mac=False, extra_columns=0, module=hz):
    out = np.full((arr.shape[0], arr.shape[1] + extra_columns), 9, np.float32)
    assert module.normalize_rows(arr, out, num_threads, is_mac) is None
    return out


def test_normalize_rows_matches_numpy_on_every_path(rng, any_level):
    arr = (rng.normal(size=(301, 50)) * rng.uniform(0.01, 100, (301, 1))).astype(np.float32)
    arr[5, :3] = [3, 4, 0]
    arr[5, 3:] = 0
    want = arr / np.linalg.norm(arr.astype(np.float64), axis=1, keepdims=True)
    serial = normalized(arr)
    np.testing.assert_allclose(serial, want, rtol=4 * 2.0**-23, atol=0)
    np.testing.assert_array_equal(serial[5, :2], np.array([0.6, 0.8], np.float32))
    for t in ALL_THREADS:
        for is_mac in (False, True):
            np.testing.assert_array_equal(bits(normalized(arr, t, is_mac, module=any_level)), bits(serial))
    in_place = arr.copy()
    any_level.normalize_rows(in_place, in_place, 3, False)
    np.testing.assert_array_equal(bits(in_place), bits(serial))
    # harmony scales its starting centroids with the same arithmetic.
    labels = np.zeros(20, np.uint32)
    Z = np.tile(serial[:1], (20, 1))
    _, Y, _ = run_harmony(any_level, np.zeros((20, 50), np.float32), Z, arr[:7].copy(), labels, 1, iterations=0,
                          num_threads=2)
    np.testing.assert_array_equal(bits(Y), bits(serial[:7]))


@pytest.mark.parametrize("cols", [0, 1, 3, 4, 7, 8, 9])
def test_normalize_rows_shapes(rng, cols):
    arr = rng.normal(size=(6, cols)).astype(np.float32)
    arr[2] = 0
    for t, is_mac in ((1, False), (4, True), (0, True)):
        out = normalized(arr, t, is_mac, extra_columns=2)
        assert (out[:, cols:] == 9).all()  # a wider out keeps its other columns
        if cols:
            assert np.isnan(out[2, :cols]).all()  # a zero row has no length
            rows = np.delete(np.arange(6), 2)
            np.testing.assert_allclose(np.linalg.norm(out[rows, :cols], axis=1), 1, rtol=1e-6)
    for empty in (None, np.zeros((0, 3), np.float32)):
        hz.normalize_rows(empty, None, 4, True)


@pytest.mark.parametrize("factor", [1e20, 3e-20, 1e-40], ids=["overflow", "underflow", "subnormal"])
def test_normalize_rows_rescues_sums_of_squares_out_of_range(rng, any_level, factor):
    # A row whose sum of squares passes the floats, or falls below the normal
    # ones, is scaled by 2^∓100 first (exact): the unit row of its entries, not
    # zeros or NaN, on every path; the other rows keep their bits.
    arr = rng.normal(size=(5, 9)).astype(np.float32)
    plain = normalized(arr)
    arr[2] *= np.float32(factor)
    want = arr[2] / np.linalg.norm(arr[2].astype(np.float64))
    for t, is_mac in ((1, False), (3, False), (0, True)):
        out = normalized(arr, t, is_mac, module=any_level)
        np.testing.assert_allclose(out[2], want, rtol=4 * 2.0**-23, atol=0)
        np.testing.assert_array_equal(bits(np.delete(out, 2, 0)), bits(np.delete(plain, 2, 0)))


def test_normalize_rows_of_no_columns_cost_nothing():
    # A matrix without columns holds no bytes whatever rows it claims: 2^60 of
    # them return at once (a pass over them would not end).
    code = f"""
        import numpy as np
        from sorvane.{BEST} import harmonize as hz
        rows = np.zeros((2**60, 0), np.float32)
        for t, is_mac in ((1, False), (4, False), (0, True)):
            hz.normalize_rows(rows, rows, t, is_mac)
        print("done")
    """
    result = run_python(code, timeout=600)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["done"]


def test_normalize_rows_refuses_small_out_and_bad_truth():
    arr = np.ones((4, 3), np.float32)
    with pytest.raises(ValueError, match=r"^out has 3 rows; at least 4 are needed$"):
        hz.normalize_rows(arr, np.zeros((3, 3), np.float32), 1, False)
    with pytest.raises(ValueError, match=r"^out has 2 columns; at least 3 are needed$"):
        hz.normalize_rows(arr, np.zeros((4, 2), np.float32), 1, False)

    class Truthless:
        def __bool__(self):
            raise ZeroDivisionError("no truth")

    out = np.zeros((4, 3), np.float32)
    with pytest.raises(ZeroDivisionError):
        hz.normalize_rows(arr, out, 1, Truthless())
    assert (out == 0).all()
    hz.normalize_rows(arr, out, 1, [0])  # any object by its truth value
    assert (out != 0).all()


def shifted_rows(arr, rows):
    """A copy of `arr` and an array of its shape starting `rows` rows later (earlier, for a negative count) in one
    buffer."""
    n, cols = arr.shape
    buffer = np.full((n + abs(rows), cols), 5, np.float32)
    copy = buffer[max(0, -rows):][:n]
    copy[...] = arr
    return copy, buffer[max(0, rows):][:n], buffer


@pytest.mark.parametrize("layout", ["row on", "row back", "entry on", "last", "first", "restrided", "byte view"])
@pytest.mark.parametrize("num_threads, is_mac", [(1, False), (3, False), (0, True)])
def test_normalize_rows_refuses_out_over_arr_other_than_in_place(rng, layout, num_threads, is_mac):
    # Only the very same rows are scaled in place; out shifted over arr would
    # read rows already scaled (on one thread) or rows another thread is
    # writing.
    arr = rng.normal(size=(6, 8)).astype(np.float32)
    if layout in ("row on", "row back"):
        arr, out, buffer = shifted_rows(arr, 1 if layout == "row on" else -1)
    elif layout == "restrided":  # the same first byte, rows 10 entries apart
        buffer = np.zeros(60, np.float32)
        buffer[:48] = arr.ravel()
        arr, out = buffer[:48].reshape(6, 8), buffer.reshape(6, 10)
    elif layout == "byte view":  # out placed through the bytes of a larger array
        big = np.zeros(80, np.float32)
        big[:48] = arr.ravel()
        arr, buffer = big[:48].reshape(6, 8), big
        out = np.frombuffer(big.view(np.uint8), np.float32, 48, 4 * 4).reshape(6, 8)
    else:
        arr, out, buffer = laid_over(arr, arr, {"entry on": 4}.get(layout, layout))
    before = buffer.copy()
    with pytest.raises(ValueError, match=r"^out shares memory with arr$"):
        hz.normalize_rows(arr, out, num_threads, is_mac)
    np.testing.assert_array_equal(bits(buffer), bits(before))


@pytest.mark.parametrize("layout", ["same", "more rows", "one row wider", "after", "before", "rows apart", "empty"])
def test_normalize_rows_in_place_and_beside_arr_give_the_same_bits(rng, layout):
    # Large enough for eight shares of rows.
    arr = rng.normal(size=(2100, 70)).astype(np.float32)
    arr[7] = 0
    if layout == "one row wider":
        arr = arr[:1]
    elif layout == "empty":
        arr = arr[:0]
    for num_threads, is_mac in [(1, False), (2, False), (3, False), (8, False), (1, True), (0, True)]:
        want = normalized(arr, num_threads, is_mac)
        if layout == "same":
            x = out = arr.copy()
        elif layout == "more rows":  # out holds arr's rows where they lie, and two more it leaves alone
            out = np.full((len(arr) + 2, 70), 5, np.float32)
            out[:-2] = arr
            x = out[:-2]
        elif layout == "one row wider":
            out = np.full((1, 75), 5, np.float32)
            out[:, :70] = arr
            x = out[:, :70]
        elif layout == "rows apart":  # rows of one 2-D array
            both = np.concatenate([arr, arr])
            x, out = both[:len(arr)], both[len(arr):]
        else:
            x, out, _ = laid_over(arr, arr, where={"empty": 0}.get(layout, layout))
        tail = out[len(arr):].copy(), out[:, 70:].copy()
        hz.normalize_rows(x, out, num_threads, is_mac)
        np.testing.assert_array_equal(bits(out[:len(arr), :70]), bits(want[:, :70]),
                                      err_msg=f"{num_threads} {is_mac}")
        np.testing.assert_array_equal(bits(out[len(arr):]), bits(tail[0]))
        np.testing.assert_array_equal(bits(out[:, 70:]), bits(tail[1]))


# ---------------------------------------------------------------- bindings at import

STAND_IN = CAPSULE_API + """
def stand_in(name, change):
    real = importlib.import_module(name)
    module = types.ModuleType(name)
    module.__pyx_capi__ = dict(real.__pyx_capi__)
    change(module.__pyx_capi__)
    sys.modules[name] = module

coreops = importlib.import_module("sorvane.{level}.coreops")
{change}
hz = imported("harmonize")
if hz is not None:
    rng = np.random.default_rng(1)
    labels = rng.integers(0, 3, 400).astype(np.uint32)
    PCs = (rng.normal(size=(400, 6)) + labels[:, None]).astype(np.float32)
    Z0 = (PCs / np.linalg.norm(PCs, axis=1, keepdims=True)).astype(np.float32)
    out = []
    for t in (1, 4):
        Z, Y, R = Z0.copy(), PCs[:5].copy(), np.zeros((400, 5), np.float32)
        hz.harmony(PCs, Z, Y, R, labels, 3, 2, 3, 0.3, 1e-4, False, 1e-5, 2.0, 1.0, 0.2, 0.1, 16, 3, False, t)
        out.append(Z.tobytes() + R.tobytes())
    assert out[0] == out[1] and np.isfinite(R).all()
    print("imported")
"""

BIN_COUNT = "void (__Pyx_memviewslice, __Pyx_memviewslice, unsigned int)"
BLAS = "scipy.linalg.cython_blas"


def drop(*keys):
    return "lambda t: [t.pop(k) for k in " + repr(list(keys)) + "]"


def rename(**keys):
    return "lambda t: t.update({k: renamed(t[k], v) for k, v in " + repr(keys) + ".items()})"


@pytest.mark.parametrize(
    "change, expected",
    [
        (f"stand_in(coreops.__name__, {drop(*(f'bin_count_nogil[const {t}[::1]]' for t in ('int', 'unsigned int', 'long long', 'unsigned long long')))})",
         "imported"),
        # The bracketed keys are bound first; numbered keys are then never read.
        (f"stand_in(coreops.__name__, lambda t: [t.update({{f'__pyx_fuse_{{i}}bin_count_nogil': 3 for i in range(4)}})])",
         "imported"),
        (f"stand_in(coreops.__name__, {drop('randint')})",
         f"ImportError: sorvane.{BEST}.coreops does not export expected C function randint"),
        (f"stand_in({BLAS!r}, {rename(sgemv='void (char *)')})",
         f"TypeError: C function {BLAS}.sgemv has wrong signature (expected void (char *, int *, int *, "
         + ", ".join(["__pyx_t_5scipy_6linalg_11cython_blas_s *"] * 2) + ", int *, "
         + "__pyx_t_5scipy_6linalg_11cython_blas_s *, int *, "
         + ", ".join(["__pyx_t_5scipy_6linalg_11cython_blas_s *"] * 2) + ", int *), got void (char *))"),
        (f"stand_in({BLAS!r}, {drop('sgemm')})", f"ImportError: {BLAS} does not export expected C function sgemm"),
        # An optional key that is present must still carry the right name; the
        # bracketed keys are looked at in the order of their texts.
        (f"stand_in(coreops.__name__, {rename(**{'bin_count_nogil[const unsigned int[::1]]': 'x', 'bin_count_nogil[const long long[::1]]': 'y'})})",
         f"TypeError: C function sorvane.{BEST}.coreops.bin_count_nogil[const long long[::1]] has wrong signature "
         f"(expected {BIN_COUNT}, got y)"),
    ],
    ids=["numbered-only", "bracketed-first", "no-randint", "sgemv-signature", "no-sgemm", "bracketed-order"],
)
def test_import_binds_blas_and_coreops(change, expected):
    result = run_python(STAND_IN.format(level=BEST, change=change))
    assert result.stdout.strip().splitlines()[-1:] == [expected], result.stderr


def test_module_namespace_and_second_import():
    names = [n for n in vars(hz) if not n.startswith("__")]
    assert names == ["label_transfer", "normalize_rows", "harmony"]
    assert hz.__test__ == {}
    assert importlib.import_module(f"sorvane.{BEST}.harmonize") is hz
