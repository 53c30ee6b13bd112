"""eigenfold: irlba against a float64 NumPy SVD, thread-count independence of
the parallel path, dispatch and binding, interruption, the checks that keep
bad input from reading outside its arrays, and the binding of SciPy's LAPACK
and coreops' kernels at import."""

import array
import importlib
import pathlib

import numpy as np
import pytest
import scipy.linalg
import scipy.sparse as sp

import sorvane
from conftest import BEST, COREOPS_STAND_IN, run_python

ef = importlib.import_module(f"sorvane.{BEST}.eigenfold")
BLAS_WARNING = "OpenBLAS Warning"
FLOOR = np.float32(1e-8)
BUILT_LEVELS = [lv for lv in sorvane.supported_levels() if importlib.util.find_spec(f"sorvane.{lv}.eigenfold")]


# ---------------------------------------------------------------- fixtures and references


class Data:
    """A cells × genes count matrix in both layouts, and its float64 reference:
    Z = (X − mean)/σ with σ the ddof-1 standard deviation rounded to float32
    and floored, PCs = U_k·S_k of np.linalg.svd(Z)."""

    def __init__(self, dense, k, reference=True):
        self.dense = dense
        self.csr = sp.csr_matrix(dense)
        self.csc = self.csr.tocsc()
        self.num_cells, self.num_genes = dense.shape
        self.k = k
        if not reference:
            return
        x = dense.astype(np.float64)
        sigma = np.maximum(x.std(axis=0, ddof=1).astype(np.float32), FLOOR).astype(np.float64)
        z = (x - x.mean(axis=0)) / sigma
        if reference == "values":  # singular values only, from the genes × genes Gram matrix
            self.s = np.sqrt(np.maximum(np.linalg.eigvalsh(z.T @ z)[::-1], 0))
            return
        u, s, _ = np.linalg.svd(z, full_matrices=False)
        self.s = s
        self.pcs = u[:, :k] * s[:k]

    @classmethod
    def random(cls, num_cells=400, num_genes=60, rank=6, seed=7, k=4):
        """A few well separated components over Poisson noise, with dropouts
        and one empty gene."""
        rng = np.random.default_rng(seed)
        loadings = rng.gamma(1.0, 1.0, (num_cells, rank)) * np.geomspace(20, 1, rank)
        profiles = rng.gamma(0.5, 1.0, (rank, num_genes))
        counts = rng.poisson(loadings @ profiles).astype(np.float32)
        counts[rng.random(counts.shape) < 0.2] = 0
        counts[:, -1] = 0
        return cls(counts, k)

    def arrays(self, layout, index_dtype):
        m = self.csr if layout == "csr" else self.csc
        return m.data, m.indices.astype(index_dtype), m.indptr.astype(index_dtype)


def irlba(d, path, index_dtype=np.int32, num_threads=None, k=None, subspace_size=20, tolerance=1e-6,
          max_iterations=300, seed=3, chunk_size=64, pcs=None, fn=None):
    """Runs irlba on `d` along `path`: "serial-csr", "serial-csc" (one thread,
    both triples in that layout) or "parallel" (row-major matvec triple,
    column-major rmatvec triple; num_threads 1 means match_parallel)."""
    k = d.k if k is None else k
    pcs = np.zeros((d.num_cells, k), np.float32) if pcs is None else pcs
    fn = ef.irlba if fn is None else fn
    if path == "parallel":
        num_threads = 1 if num_threads is None else num_threads
        triples = d.arrays("csr", index_dtype) + d.arrays("csc", index_dtype)
        match_parallel, is_csr = num_threads == 1, True
    else:
        layout = path.split("-")[1]
        triples = d.arrays(layout, index_dtype) * 2
        num_threads, match_parallel, is_csr = 1, False, layout == "csr"
    flag = fn(*triples, d.num_cells, d.num_genes, k, subspace_size, tolerance, max_iterations, seed,
              match_parallel, is_csr, num_threads, chunk_size, pcs)
    return flag, pcs


def assert_matches_up_to_sign(pcs, reference, rtol):
    for i in range(reference.shape[1]):
        got, ref = pcs[:, i].astype(np.float64), reference[:, i]
        sign = 1.0 if got @ ref >= 0 else -1.0
        scale = np.abs(ref).max()
        assert np.abs(sign * got - ref).max() <= rtol * scale, f"column {i}"


def bits(a):
    return np.ascontiguousarray(a).view(np.uint32)


@pytest.fixture(scope="module")
def data():
    d = Data.random()
    gaps = d.s[: d.k] / d.s[1 : d.k + 1]
    assert gaps.min() > 1.1  # separated, so the vectors are well defined
    return d


PATHS = ["serial-csr", "serial-csc", "parallel"]


# ---------------------------------------------------------------- results against NumPy


@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
@pytest.mark.parametrize("path", PATHS)
def test_components_match_numpy(data, path, index_dtype):
    flag, pcs = irlba(data, path, index_dtype, num_threads=3 if path == "parallel" else None)
    assert flag is True
    assert_matches_up_to_sign(pcs, data.pcs, 2e-4)


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize(
    "values, num_cells, sigma",
    [
        ([1, 3], 4, np.float32(1.4142135)),
        ([1, 2, 3], 4, np.float32(1.2909944)),
        ([5], 4, np.float32(2.5)),  # one value: √(x²/n)·√(n/(n−1)) here
        ([4], 1, FLOOR),  # one cell: no deviation, the floor
        ([], 4, FLOOR),  # a gene with no stored value
    ],
    ids=["1,3", "1,2,3", "one-value", "one-cell", "empty-gene"],
)
def test_one_gene_components_are_the_scaled_centred_gene(values, num_cells, sigma, path):
    # With one gene, PCs = ±(x − x̄)/σ, so σ shows through exactly.
    dense = np.zeros((num_cells, 1), np.float32)
    dense[: len(values), 0] = values
    d = Data(dense, 1, reference=False)
    flag, pcs = irlba(d, path, subspace_size=1, tolerance=1e-5, max_iterations=5)
    x = dense[:, 0].astype(np.float64)
    expected = (x - x.mean()) / np.float64(sigma)
    assert flag is True
    assert np.isfinite(pcs).all()
    sign = -1.0 if pcs[:, 0] @ expected < 0 else 1.0
    np.testing.assert_allclose(sign * pcs[:, 0], expected, rtol=2e-6, atol=1e-6)


def clustered_counts(num_cells=2000, num_genes=200, clusters=20, per_cell=30, seed=0):
    """Cells drawing genes from one of a few cluster profiles: a handful of
    strong components over a flat bulk of nearly equal singular values, and
    large gene means, as in real count data."""
    rng = np.random.default_rng(seed)
    profiles = rng.gamma(0.6, 1.0, num_genes) * rng.gamma(2.0, 0.5, (clusters, num_genes))
    labels = rng.integers(0, clusters, num_cells)
    dense = np.zeros((num_cells, num_genes), np.float32)
    for c in range(clusters):
        rows = np.flatnonzero(labels == c)
        draws = rng.choice(num_genes, (rows.size, per_cell), p=profiles[c] / profiles[c].sum())
        np.add.at(dense, (np.repeat(rows, per_cell), draws.ravel()), rng.integers(1, 6, draws.size))
    return dense


@pytest.mark.parametrize("path", PATHS)
def test_clustered_counts_keep_components_orthogonal(path):
    # The parallel path's transposed product does not centre its input, so a
    # mean left in a new cells-side vector after its one Gram–Schmidt pass
    # (rounding, amplified at each step) would enter the genes side scaled by
    # n·μ: components then lose orthogonality (1e-3 here) and the bulk's
    # singular values drift.
    d = Data(clustered_counts(), 10, reference="values")
    flag, pcs = irlba(d, path, subspace_size=30, tolerance=1e-5, max_iterations=100, chunk_size=256)
    assert flag is True
    p = pcs.astype(np.float64)
    s = np.linalg.norm(p, axis=0)
    p /= s
    assert np.abs(p.T @ p - np.eye(d.k)).max() < 2e-5
    np.testing.assert_allclose(s, d.s[: d.k], rtol=2e-5)


def test_constant_gene_gives_finite_components():
    dense = Data.random(seed=11).dense
    dense[:, 3] = 2.0  # rounding leaves σ at 0 or a trace: the floor
    d = Data(dense, 4)
    for path in PATHS:
        flag, pcs = irlba(d, path)
        assert np.isfinite(pcs).all(), path


@pytest.mark.parametrize("path", PATHS)
def test_power_of_two_scalings_are_exact(data, path):
    # σ scales with X, so X·2^100 gives the bits of X. Every gene of X·2^-66
    # has σ at the 1e-8 floor: Z = (X − μ)·1e8 is some 1e-12 in size, and the
    # Lanczos steps' absolute floors took it for rounding noise (one component,
    # the rest 0, reported as converged). Such a Z is run as 2^e·Z, exactly,
    # so X·2^-96 gives the bits of X·2^-66 times 2^-30.
    def run(scale):
        d = Data(data.dense * np.float32(scale), data.k)
        flag, pcs = irlba(d, path, num_threads=3 if path == "parallel" else None)
        assert flag is True
        assert_matches_up_to_sign(pcs, d.pcs, 2e-4)
        return pcs

    assert np.array_equal(bits(run(2.0**100)), bits(run(1.0)))
    assert np.array_equal(bits(run(2.0**-96)), bits(run(2.0**-66) * np.float32(2.0**-30)))


# ---------------------------------------------------------------- an exhausted Krylov space


def copies(distinct, num_cells, num_genes, k, seed):
    """num_cells cells repeating `distinct` Poisson(2) count profiles in turn:
    rank distinct − 1 once centred."""
    rng = np.random.default_rng(seed)
    profiles = rng.poisson(2.0, (distinct, num_genes)).astype(np.float32)
    return Data(profiles[np.arange(num_cells) % distinct], k)


def assert_exact_decomposition(d, flag, pcs, rank):
    """True, the first `rank` components those of NumPy's SVD, the rest zero."""
    assert flag is True
    np.testing.assert_allclose(np.linalg.norm(pcs[:, :rank].astype(np.float64), axis=0), d.s[:rank], rtol=1e-4)
    assert_matches_up_to_sign(pcs[:, :rank], d.pcs[:, :rank], 1e-4)
    assert not pcs[:, rank:].any()


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize(
    "distinct, num_cells, num_genes, k, subspace_size",
    [(3, 40, 20, 2, 10), (6, 100, 20, 8, 20)],
    ids=["3-profiles", "6-profiles-k-past-rank"],
)
def test_rank_below_the_basis_gives_the_exact_decomposition(distinct, num_cells, num_genes, k, subspace_size, path):
    # Once the Krylov space has used up the rank, one float32 Gram–Schmidt
    # pass turns rounding into a "new" vector that is not orthogonal to the
    # basis: components came out 10 to 10^8 times too large, reported as
    # converged. The three profiles also share two genes of equal counts in
    # every cell, whose σ floor multiplied their constant by 1e8 before the
    # implicit centring; the six share none.
    d = copies(distinct, num_cells, num_genes, k, seed=0)
    flag, pcs = irlba(d, path, subspace_size=subspace_size, tolerance=1e-5, max_iterations=100,
                      num_threads=3 if path == "parallel" else None)
    assert_exact_decomposition(d, flag, pcs, min(k, distinct - 1))


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("num_cells, num_genes", [(30, 12), (12, 30)], ids=["few-genes", "few-cells"])
def test_basis_wider_than_the_matrix_gives_the_exact_decomposition(num_cells, num_genes, path):
    rng = np.random.default_rng(5)
    d = Data(rng.poisson(rng.gamma(1.0, 2.0, (num_cells, num_genes))).astype(np.float32), 4)
    flag, pcs = irlba(d, path, subspace_size=20, tolerance=1e-5, max_iterations=100,
                      num_threads=3 if path == "parallel" else None)
    assert_exact_decomposition(d, flag, pcs, 4)


@pytest.mark.parametrize("path", PATHS)
def test_gene_without_variance_is_left_out(path):
    # Its column of the centred matrix is zero; divided by the σ floor, its
    # constant entered every product times 1e8 and drowned the other genes.
    d = Data.random(seed=11)
    d.dense[:, 3] = 0.1  # no float32 value of a sum of 0.1s is exact
    d = Data(d.dense, 4)
    flag, pcs = irlba(d, path, num_threads=3 if path == "parallel" else None)
    assert flag is True
    assert_matches_up_to_sign(pcs, d.pcs, 2e-4)


def near_equal_genes(seed=1284):
    """80 cells × 3 genes of sparse counts whose standardised singular values
    lie within 7 % of each other (9.112, 9.023, 8.518)."""
    rng = np.random.default_rng(seed)
    return ((rng.random((80, 3)) < 0.5) * rng.integers(1, 9, (80, 3))).astype(np.float32)


@pytest.mark.parametrize("path", PATHS)
def test_a_breakdown_goes_on_with_a_fresh_direction(path):
    # The standardised np.eye(6) has five equal singular values √6: its Krylov
    # space from any start vector ends after one step. The pass then ended
    # with one component and three zero ones, reported as converged.
    d = Data(np.eye(6, dtype=np.float32), 4)
    flag, pcs = irlba(d, path, subspace_size=6, tolerance=1e-5, max_iterations=100,
                      num_threads=3 if path == "parallel" else None)
    assert flag is True
    p = pcs.astype(np.float64)
    np.testing.assert_allclose(np.linalg.norm(p, axis=0), d.s[:4], rtol=1e-5)
    # Orthogonal columns in Z's column space (here every centred vector).
    np.testing.assert_allclose(p.T @ p, 6 * np.eye(4), atol=1e-5)
    np.testing.assert_allclose(p.sum(axis=0), 0, atol=1e-5)


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("k, subspace_size", [(1, 2), (1, 3), (2, 3), (3, 3)])
def test_near_equal_singular_values_miss_no_component(k, subspace_size, path):
    # A small but real coupling (1e-4 of the largest singular value) was taken
    # for the end of the Krylov space: the top component (9.112) went missing,
    # and 9.023 came out as the first, converged, for every max_iterations.
    d = Data(near_equal_genes(), 3)
    assert d.s[0] / d.s[2] < 1.07
    for max_iterations in (1, 5, 100):
        flag, pcs = irlba(d, path, k=k, subspace_size=subspace_size, tolerance=1e-5, max_iterations=max_iterations,
                          num_threads=3 if path == "parallel" else None)
        if max_iterations == 100:
            assert flag is True
        if flag:  # never True with a component missing
            np.testing.assert_allclose(np.linalg.norm(pcs.astype(np.float64), axis=0), d.s[:k], rtol=1e-4)
            assert_matches_up_to_sign(pcs, d.pcs[:, :k], 1e-3)


def one_count_per_gene(seed, empty_gene=True):
    """3–7 cells × 2–7 genes, each gene one count in a random cell, and one
    gene with none: standardised, genes of one cell give equal columns, and
    cells with as many genes equal singular values."""
    rng = np.random.default_rng(seed)
    num_cells, num_genes = rng.integers(3, 8), rng.integers(2, 8)
    dense = np.zeros((num_cells, num_genes), np.float32)
    dense[rng.integers(num_cells, size=num_genes), np.arange(num_genes)] = rng.integers(1, 10, num_genes)
    if empty_gene:
        dense[:, rng.integers(num_genes)] = 0
    return dense


@pytest.mark.parametrize("path, threads", [(p, None) for p in PATHS] + [("parallel", 3)])
@pytest.mark.parametrize(
    "dense",
    [
        # Two equal values (2, 2) beside a gene with no variance: the Krylov
        # space of the start vector holds one of them, the pass ended on a
        # fresh direction, and 2, 1 came back as converged for every seed.
        [[0, 1, 0, 0], [4, 0, 0, 0], [0, 0, 0, 0], [0, 0, 0, 6]],
        # Two genes in each of two cells: 2√3 twice, beside 2√2 and √3. The
        # start vector reaches one of the pair and the restarts converge,
        # with no breakdown, on 2√3 and 2√2.
        [[0, 0, 0, 0, 0, 0, 0], [4, 0, 0, 0, 7, 0, 0], [0, 0, 0, 0, 0, 8, 0], [0, 0, 0, 0, 0, 0, 0],
         [0, 0, 0, 8, 0, 0, 3], [0, 1, 5, 0, 0, 0, 0]],
    ],
    ids=["empty-gene", "no-breakdown"])
def test_every_copy_of_a_repeated_singular_value_is_found(dense, path, threads):
    d = Data(np.array(dense, np.float32), 2)
    assert d.s[0] - d.s[1] < 1e-6 * d.s[0]
    for seed in range(6):
        flag, pcs = irlba(d, path, k=2, subspace_size=3, tolerance=1e-5, max_iterations=100, seed=seed,
                          num_threads=threads)
        assert flag is True
        np.testing.assert_allclose(np.linalg.norm(pcs.astype(np.float64), axis=0), d.s[:2], rtol=1e-5)


@pytest.mark.parametrize("path, threads", [("serial-csr", None), ("serial-csc", None), ("parallel", 2)])
def test_small_matrices_of_repeated_values_are_right_when_true(path, threads):
    # Of such matrices at subspace_size k + 1, 40 of 142 came back True with
    # a component missing; without the empty gene, copies went missing too.
    runs = true = 0
    for seed in range(60):
        d = Data(one_count_per_gene(seed, empty_gene=seed % 3 != 0), 3, reference="values")
        for k in (1, 2, 3):
            for subspace_size in (k + 1, k + 2):
                flag, pcs = irlba(d, path, k=k, subspace_size=subspace_size, tolerance=1e-5, max_iterations=100,
                                  seed=seed, num_threads=threads)
                runs, true = runs + 1, true + flag
                if flag:
                    want = np.concatenate([d.s, np.zeros(k)])[:k]
                    got = np.sort(np.linalg.norm(pcs.astype(np.float64), axis=0))[::-1]
                    np.testing.assert_allclose(got, want, rtol=0, atol=1e-5 * d.s[0], err_msg=f"seed {seed}, k {k}")
    assert true >= 0.95 * runs


TIGHT_VALUES = [8, 8, 8, 7.9963, 7.9931, 7.9915, 7.9754]


def tight_cluster(seed, num_cells=30, num_genes=16):
    """Z = U·diag(values)·Hᵀ: random orthonormal centred cells U times seven
    Hadamard gene directions H, so every gene has one spread: a value
    repeated three times (8.148 once standardised) beside a cluster 0.05 % to
    0.3 % below it."""
    rng = np.random.default_rng(seed)
    g = rng.standard_normal((num_cells, len(TIGHT_VALUES)))
    u, _ = np.linalg.qr(g - g.mean(axis=0))
    h = scipy.linalg.hadamard(num_genes)[:, : len(TIGHT_VALUES)] / np.sqrt(num_genes)
    return ((u * TIGHT_VALUES) @ h.T).astype(np.float32)


def largest_principal_angle(pcs, u):
    """Degrees between the span of the components and that of the columns of u."""
    q, _ = np.linalg.qr(pcs.astype(np.float64))
    return np.degrees(np.arccos(min(1.0, np.linalg.svd(u.T @ q, compute_uv=False).min())))


@pytest.mark.parametrize("path, threads", [("serial-csr", None), ("parallel", 4)])
@pytest.mark.parametrize("subspace_size", [4, 6, 8])  # k + 1, 2k, k + 5
def test_a_copy_beside_a_tight_cluster_is_not_missed(subspace_size, path, threads):
    # The probe stopped once a step added less than 2^-17 to its largest Ritz
    # value θ. With the values outside the k components this close together,
    # a step goes to the far end of the spectrum (what rounding leaves outside
    # Z's range, near 0) and adds nothing, a step or two before θ passes the
    # missed copy: 8.148, 8.148, 8.144 came back True, a direction of the top
    # three missing (90°), on 15 of these 72 runs, on both paths at every
    # subspace_size.
    runs = true = 0
    for matrix in (7, 11, 14):
        d = Data(tight_cluster(matrix), 3)
        assert d.s[2] - d.s[3] > 4e-4 * d.s[0]  # the top three: the three copies
        for seed in range(4):
            flag, pcs = irlba(d, path, num_threads=threads, k=3, subspace_size=subspace_size, tolerance=1e-5,
                              max_iterations=100, seed=seed)
            runs, true = runs + 1, true + flag
            if flag:
                np.testing.assert_allclose(np.linalg.norm(pcs.astype(np.float64), axis=0), d.s[:3], rtol=0,
                                           atol=1e-5 * d.s[0], err_msg=f"matrix {matrix}, seed {seed}")
                u = d.pcs[:, :3] / d.s[:3]
                assert largest_principal_angle(pcs, u) < 10, (matrix, seed)
    if subspace_size == 8:
        assert true == runs


@pytest.mark.parametrize("path, threads", [("serial-csr", None), ("parallel", 4)])
def test_a_probe_start_that_barely_reaches_a_missed_copy_is_drawn_again(path, threads):
    # With k 5 the space outside the components holds the third copy of 8.148
    # and 8.123 only. The probe's start for seed 2 (serial path) lay on 8.123
    # but for 8e-4 of it: its first step found the space explored (β 3.2e-4,
    # below 2^-17 of θ), and 8.148, 8.148, 8.144, 8.141, 8.139 came back True.
    d = Data(tight_cluster(66), 5)
    for seed in range(4):
        flag, pcs = irlba(d, path, num_threads=threads, k=5, subspace_size=6, tolerance=1e-5, max_iterations=100,
                          seed=seed)
        if flag:
            np.testing.assert_allclose(np.linalg.norm(pcs.astype(np.float64), axis=0), d.s[:5], rtol=0,
                                       atol=1e-5 * d.s[0], err_msg=f"seed {seed}")


REPEATED_COPIES = [
    # One value, then 16 copies of one 6e-4 of it, the rest 0, all some 1e-22
    # (every gene's spread below the floor: run scaled). The pass ran out of
    # room with one copy not reached, and the probe's start through Z weighed
    # that copy by its size: both starts kept less than 2^-12 of themselves
    # outside the 16 found, and 16 of the 17 values came back as converged.
    pytest.param("irlba_small_repeated_71x32.npy", 23, 66, 542547872, 64, id="small-copies"),
    # 8 twice (and four times), then 30 values 8·(1 − δj) for δ 3e-3 (3e-4):
    # 20 probe steps from a random start did not lift its Ritz value above
    # the cluster to the missed copy of the largest value.
    pytest.param("irlba_repeated_top_dense_150x128.npy", 2, 7, 2, 256, id="top-twice-dense"),
    pytest.param("irlba_repeated_top4_dense_150x128.npy", 4, 24, 0, 256, id="top-four-times-dense"),
]


@pytest.mark.parametrize("path, threads", [("serial-csr", None), ("parallel", 1), ("parallel", 2)])
@pytest.mark.parametrize("name, k, subspace_size, seed, chunk_size", REPEATED_COPIES)
def test_a_converged_result_has_every_copy_of_a_repeated_value(name, k, subspace_size, seed, chunk_size, path,
                                                                threads):
    d = Data(np.load(pathlib.Path(__file__).parent / "data" / name), k)
    flag, pcs = irlba(d, path, num_threads=threads, k=k, subspace_size=subspace_size, tolerance=1e-5,
                      max_iterations=100, seed=seed, chunk_size=chunk_size)
    if flag:
        want = np.concatenate([d.s, np.zeros(k)])[:k]
        got = np.sort(np.linalg.norm(pcs.astype(np.float64), axis=0))[::-1]
        np.testing.assert_allclose(got, want, rtol=0, atol=1e-5 * d.s[0])


def top_dense(seed, num_cells=150, num_genes=128):
    """8 repeated 2–4 times, then 30 values 8·(1 − δj), δ 3e-4 to 1e-2, then
    6 down to 0.3, on random orthonormal centred cells and Hadamard gene
    directions."""
    rng = np.random.default_rng(seed)
    copies, delta = rng.integers(2, 5), 10.0 ** rng.uniform(np.log10(3e-4), -2)
    values = [8.0] * copies + [8.0 * (1 - delta * j) for j in range(1, 31)]
    values += list(np.geomspace(6.0, 0.3, num_genes - len(values)))
    g = np.random.default_rng(seed).standard_normal((num_cells, len(values)))
    u, _ = np.linalg.qr(g - g.mean(axis=0))
    h = scipy.linalg.hadamard(num_genes)[:, : len(values)] / np.sqrt(num_genes)
    return ((u * np.array(values)) @ h.T).astype(np.float32)


@pytest.mark.parametrize("path, threads", [("serial-csr", None), ("parallel", 1), ("parallel", 2)])
@pytest.mark.parametrize("matrix", [1000, 1001, 1002, 1003])
def test_every_copy_of_a_repeated_largest_value_above_a_dense_run_is_found(matrix, path, threads):
    # Matrices and seeds other than the bench's: converged means every copy
    # found. A missed copy puts a value off by δ ≥ 3e-4 of the largest;
    # values within the cluster may converge to twice the margin.
    d = Data(top_dense(matrix), 5)
    for k in range(2, 6):
        for subspace_size in (k + 5, k + 20):
            for seed in range(2):
                flag, pcs = irlba(d, path, num_threads=threads, k=k, subspace_size=subspace_size, tolerance=1e-5,
                                  max_iterations=100, seed=seed + 7)
                if flag:
                    got = np.sort(np.linalg.norm(pcs.astype(np.float64), axis=0))[::-1]
                    np.testing.assert_allclose(got, d.s[:k], rtol=0, atol=2 * 2.0**-16 * d.s[0],
                                               err_msg=f"k {k}, subspace {subspace_size}, seed {seed + 7}")


def small_copies(seed, num_cells=71, num_genes=32):
    """One value, then 13–16 copies of one 1e-4 to 6e-4 of it, the rest 0,
    on random orthonormal centred cells and Hadamard gene directions (every
    gene of one spread); every other matrix at 1e-20 of that size."""
    rng = np.random.default_rng(seed)
    copies, level = rng.integers(13, 17), rng.uniform(1e-4, 6e-4)
    values = np.array([1.0] + [level] * copies) * (1e-20 if seed % 2 else 1.0)
    g = np.random.default_rng(seed).standard_normal((num_cells, len(values)))
    u, _ = np.linalg.qr(g - g.mean(axis=0))
    h = scipy.linalg.hadamard(num_genes)[:, : len(values)] / np.sqrt(num_genes)
    return ((u * values) @ h.T).astype(np.float32)


@pytest.mark.parametrize("path, threads", [("serial-csr", None), ("parallel", 1), ("parallel", 2)])
@pytest.mark.parametrize("matrix, seed", [(10, 5), (25, 0), (31, 3)])
def test_every_copy_of_a_small_repeated_value_is_found(matrix, seed, path, threads):
    # For these seeds a copy went missing (1.0e-4, 1.3e-4 and 2.0e-4 of the
    # largest value) at k from the rank up, at subspace_size k + 1, 2k and 66.
    d = Data(small_copies(matrix), 1)
    rank = int(np.sum(d.s > 1e-6 * d.s[0]))
    for k in (rank, rank + 6):
        flag, pcs = irlba(d, path, num_threads=threads, k=k, subspace_size=2 * k, tolerance=1e-5,
                          max_iterations=100, seed=seed)
        assert flag is True
        want = np.concatenate([d.s, np.zeros(k)])[:k]
        got = np.sort(np.linalg.norm(pcs.astype(np.float64), axis=0))[::-1]
        np.testing.assert_allclose(got, want, rtol=0, atol=1e-5 * d.s[0], err_msg=f"k {k}")


# ---------------------------------------------------------------- genes whose mean is far above their spread


def offset_genes(offset, num_cells=2000, num_genes=50, seed=0):
    """Gaussian genes of spread 1 around `offset`, all stored."""
    rng = np.random.default_rng(seed)
    return (offset + rng.standard_normal((num_cells, num_genes))).astype(np.float32)


# The worst singular-value error relative to the largest, as documented, for
# offset / spread (2,000 cells × 50 genes, k = 10).
OFFSET_PRECISION = [(10, 1e-5), (100, 1e-5), (1000, 5e-5), (1e4, 5e-4), (1e5, 5e-3)]


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("offset, precision", OFFSET_PRECISION, ids=[f"{o:g}" for o, _ in OFFSET_PRECISION])
def test_precision_as_the_mean_grows_above_the_spread(offset, precision, path):
    # A float32 sum over the cells of such a product keeps the rounding of its
    # mean. The parallel path took its Gram–Schmidt coefficients from the
    # uncentred column and centred the first column once (its transposed
    # product does not centre its input): 4.5e-3 at 1,000 where the serial
    # path lost 3e-5, and the serial path left the mean's rounding in every
    # cell: 1.2 at 1e5, both reported as converged.
    d = Data(offset_genes(offset), 10, reference="values")
    flag, pcs = irlba(d, path, subspace_size=30, tolerance=1e-5, max_iterations=100,
                      num_threads=3 if path == "parallel" else None)
    assert flag is True
    s = np.linalg.norm(pcs.astype(np.float64), axis=0)
    assert np.abs(s - d.s[: d.k]).max() <= precision * d.s[0]


def far_from_zero(seed, num_cells=1500, num_genes=24):
    """Eight components over noise, every gene shifted to a mean 20–100 times
    its spread (log-uniform), the spreads 0.03–0.3."""
    rng = np.random.default_rng(seed)
    scores = rng.standard_normal((num_cells, 8)) * np.geomspace(6, 1, 8)
    z = scores @ rng.standard_normal((8, num_genes)) + rng.standard_normal((num_cells, num_genes))
    z /= z.std(axis=0)
    spread = np.exp(rng.uniform(np.log(0.03), np.log(0.3), num_genes))
    ratio = np.exp(rng.uniform(np.log(20), np.log(100), num_genes))
    return ((z + ratio) * spread).astype(np.float32)


@pytest.mark.parametrize("chunk_size", [1, 3, 4, 16, 64, 1024])
@pytest.mark.parametrize("seed", [0, 5, 7])
def test_genes_far_from_zero_are_as_exact_on_the_parallel_path_at_every_chunk_size(seed, chunk_size):
    # Means 20–100 times the spread, below where a column counts as dominated
    # by its mean: Gram–Schmidt coefficients taken from the uncentred product
    # rounded at the scale of its mean, and block partials added in float32
    # rounded more the more blocks there were; a column sum's rounding then
    # enters the transposed product times n·μ/σ. These seeds came back True
    # up to 1.9e-4 of the largest value off (14 of the 18 cases past 2e-5),
    # the serial paths 1e-6.
    d = Data(far_from_zero(seed), 5, reference="values")
    flag, pcs = irlba(d, "parallel", num_threads=2, subspace_size=12, tolerance=1e-5, max_iterations=100,
                      seed=seed, chunk_size=chunk_size)
    assert flag is True
    s = np.sort(np.linalg.norm(pcs.astype(np.float64), axis=0))[::-1]
    assert np.abs(s - d.s[: d.k]).max() <= 2e-5 * d.s[0]


def frobenius_and_rank(dense):
    """‖Z‖_F and min(num_cells − 1, genes with variance), from float64."""
    x = dense.astype(np.float64)
    sigma = np.maximum(x.std(axis=0, ddof=1).astype(np.float32), FLOOR).astype(np.float64)
    varies = x.std(axis=0) > 0
    z = (x[:, varies] - x[:, varies].mean(axis=0)) / sigma[varies]
    return np.linalg.norm(z), min(x.shape[0] - 1, int(varies.sum()))


def two_cells():
    """2 cells × 3 genes near 1.3e4–1.7e4 differing by 1, 0.04 and 0.008: Z
    has rank 1 and singular value √3 = ‖Z‖_F, and its products lose nearly all
    precision (the means are some 10^6 times the spreads)."""
    base = np.array([15426.543, 15917.986, 15174.5], np.float32)
    return np.stack([base, base + np.array([1.0, -0.008, 0.04], np.float32)])


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("case", ["two-cells", "offset-1e7"])
def test_a_result_beyond_the_matrix_is_not_converged(case, path):
    # Two cells: a PC norm of 62,339 where ‖Z‖_F is 1.732 came back as
    # converged. At an offset of 1e7 the float64 sums of every gene cannot
    # tell its variance from their rounding, though the values differ: every
    # gene was left out and zero components came back as converged.
    dense = two_cells() if case == "two-cells" else offset_genes(1e7)
    k = 1 if case == "two-cells" else 10
    d = Data(dense, k, reference=False)
    flag, pcs = irlba(d, path, k=k, subspace_size=2 if case == "two-cells" else 30, tolerance=1e-5,
                      max_iterations=100, seed=7086922176243010798, num_threads=2 if path == "parallel" else None)
    frobenius, rank = frobenius_and_rank(dense)
    s = np.linalg.norm(pcs.astype(np.float64), axis=0)
    if flag:
        assert np.sum(s**2) <= (frobenius * (1 + 1e-5)) ** 2
        assert s[0] >= frobenius / np.sqrt(rank) * (1 - 1e-5)
    if case == "offset-1e7":
        assert flag is False  # the variances cannot be resolved


# ---------------------------------------------------------------- flat spectra


def achieved_values(dense, pcs):
    """Per non-zero column p_i of PCs, its norm ‖p_i‖ and ‖Zᵀ·p_i‖/‖p_i‖, what
    its direction achieves, with Z as irlba scales it; and 2^-24·‖X·D⁻¹‖_F,
    the rounding of one float32 product with X. All in float64."""
    x = dense.astype(np.float64)
    spread = x.std(axis=0, ddof=1)
    sigma = np.maximum(spread.astype(np.float32), FLOOR).astype(np.float64)
    sigma[spread == 0] = np.inf
    p = pcs.astype(np.float64)
    p = p[:, np.linalg.norm(p, axis=0) > 0]
    values = np.linalg.norm(p, axis=0)
    z = (x - x.mean(axis=0)) / sigma
    return values, np.linalg.norm(z.T @ p, axis=0) / values, 2.0**-24 * np.linalg.norm(x / sigma)


# Every singular value of Z within 3 % of the others (within 0.3 % but the
# last), k large against the genes: the small SVD's values came out up to
# 3.5e-5 (926 × 51) and 3.1e-5 (718 × 63) of the largest above what their
# directions achieve, and above Z's, the directions right to 2e-6; reported as
# converged on the parallel path at every thread count, and on the serial CSC
# path of the first.
FLAT = [
    pytest.param("irlba_flat_926x51.npy", 14, 2855214267, 256, id="926x51"),
    pytest.param("irlba_flat_718x63.npy", 16, 3135742048, 64, id="718x63"),
]
FLAT_RUNS = [("serial-csr", None), ("serial-csc", None), ("parallel", 1), ("parallel", 2), ("parallel", 8)]
# The worst singular-value error of a True result on flat spectra at tolerance
# 1e-5, relative to the largest: the docs give 1.6e-5 as measured over 16,000
# calls; 2e-5 leaves room for other matrices.
FLAT_PRECISION = 2e-5


def flat_run(name, k, seed, chunk_size, path, threads, index_dtype=np.int32):
    d = Data(np.load(pathlib.Path(__file__).parent / "data" / name), k, reference="values")
    flag, pcs = irlba(d, path, index_dtype, num_threads=threads, k=k, subspace_size=2 * k, tolerance=1e-5,
                      max_iterations=100, seed=seed, chunk_size=chunk_size)
    return d, flag, pcs


@pytest.mark.parametrize("path, threads", FLAT_RUNS)
@pytest.mark.parametrize("name, k, seed, chunk_size", FLAT)
def test_a_converged_result_on_a_flat_spectrum_has_the_values_of_z(name, k, seed, chunk_size, path, threads):
    d, flag, pcs = flat_run(name, k, seed, chunk_size, path, threads)
    if flag:
        values, achieved, rounding = achieved_values(d.dense, pcs)
        largest = max(d.s[0], values.max())
        assert np.abs(values - achieved).max() <= 2.0**-16 * largest + rounding
        got = np.sort(values)[::-1]
        np.testing.assert_allclose(got, d.s[:k], rtol=0, atol=FLAT_PRECISION * d.s[0])


# Matrices whose calls converge, for the guarantee of a True result: near zero,
# and with genes far from zero, where the float32 products round at the scale
# of the means.
ACHIEVED = {
    "random": lambda: (Data.random().dense, 4, 20),
    "clustered": lambda: (clustered_counts(num_cells=600, num_genes=80), 8, 16),
    "offset-1e3": lambda: (offset_genes(1e3), 10, 30),
    "offset-1e5": lambda: (offset_genes(1e5), 10, 30),
}


@pytest.mark.parametrize("path, threads",
                         [("serial-csr", None), ("serial-csc", None), ("parallel", 1), ("parallel", 3)])
@pytest.mark.parametrize("case", list(ACHIEVED))
def test_a_converged_result_has_the_values_its_directions_achieve(case, path, threads):
    dense, k, subspace_size = ACHIEVED[case]()
    d = Data(dense, k, reference=False)
    flag, pcs = irlba(d, path, num_threads=threads, k=k, subspace_size=subspace_size, tolerance=1e-5,
                      max_iterations=100)
    assert flag is True
    values, achieved, rounding = achieved_values(dense, pcs)
    assert np.abs(values - achieved).max() <= 2.0**-16 * values.max() + rounding


@pytest.mark.parametrize("name, k, seed, chunk_size", FLAT)
def test_a_flat_spectrum_gives_the_parallel_bits_at_every_thread_count_and_index_width(name, k, seed, chunk_size):
    # The check of a converged result sums in a fixed order: its flag, like
    # PCs, depends on neither the team nor the index width.
    _, flag, pcs = flat_run(name, k, seed, chunk_size, "parallel", 1)
    for threads, index_dtype in [(2, np.int32), (3, np.int64), (8, np.int32)]:
        _, flag_t, pcs_t = flat_run(name, k, seed, chunk_size, "parallel", threads, index_dtype)
        assert flag_t is flag
        np.testing.assert_array_equal(bits(pcs_t), bits(pcs))


# ---------------------------------------------------------------- what freed memory held


HEAP_MATRIX = pathlib.Path(__file__).parent / "data" / "irlba_heap_44x34.npy"
# 44 cells × 34 genes of values near 1e-21 whose Z has 12 values above
# rounding, at k 34, subspace_size 70: passes end where the space runs out.
HEAP_RUNS = [("serial-csr", None), ("parallel", 1), ("parallel", 2), ("parallel", 3), ("parallel", 8)]
HEAP_CHILD = """
import sys
sys.path.insert(0, {tests!r})
import numpy as np
import test_eigenfold as t
d = t.Data(np.load(t.HEAP_MATRIX), 34, reference=False)
n = 70
junk = {junk}
for path, threads in t.HEAP_RUNS * 2:
    if junk is not None:
        # Freed arrays of the sizes of the call's buffers: the next
        # allocations of those sizes get this memory back as it is.
        held = [np.full(size, junk, np.float32) for size in
                (d.num_cells * n, d.num_genes * n, n * (n + 1), n * n, 4 * n * n, d.num_genes, d.num_cells)
                for _ in range(2)]
        del held
    flag, pcs = t.irlba(d, path, num_threads=threads, k=34, subspace_size=n, tolerance=1e-5, max_iterations=100,
                        seed=1565132195, chunk_size=7)
    print(flag, pcs.tobytes().hex())
"""


def heap_child(junk="None", env=None):
    result = run_python(HEAP_CHILD.format(tests=str(pathlib.Path(__file__).parent), junk=junk), env=env)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.split()
    return [(flag == "True", np.frombuffer(bytes.fromhex(data), np.float32).reshape(44, 34))
            for flag, data in zip(lines[::2], lines[1::2])]


def test_bits_do_not_depend_on_what_freed_memory_held():
    # A pass that ends where the space runs out left V's later columns as the
    # heap held them, and the restart and the probe multiplied all n columns
    # by Vbt's zeros: freed NaN made the probe give up, and the call returned
    # True 5.7e-4 off (other bits on either path, alternating from one call to
    # the next). Each call here is the first after its own poisoning, in a
    # fresh process: NaN, zeros, or glibc's fill of new and freed blocks.
    clean = heap_child()
    d = Data(np.load(HEAP_MATRIX), 34)
    for flag, pcs in clean:
        assert flag is True
        np.testing.assert_allclose(np.linalg.norm(pcs.astype(np.float64), axis=0), d.s[:34], rtol=0,
                                   atol=1e-5 * d.s[0])
    serial, parallel = clean[0][1], clean[1][1]
    for i, (path, _) in enumerate(HEAP_RUNS * 2):
        assert np.array_equal(bits(clean[i][1]), bits(serial if path == "serial-csr" else parallel)), i
    for runs in (heap_child("np.nan"), heap_child("0.0"), heap_child(env={"MALLOC_PERTURB_": "128"})):
        for (flag, pcs), (clean_flag, clean_pcs) in zip(runs, clean, strict=True):
            assert flag is clean_flag
            assert np.array_equal(bits(pcs), bits(clean_pcs))


# ---------------------------------------------------------------- the parallel path is thread-independent


@pytest.mark.parametrize("chunk_size", [1, 37, 10_000])  # one cell per block, a short last block, one block
def test_parallel_bits_do_not_depend_on_threads(data, chunk_size, capfd):
    runs = [(np.int32, t) for t in (1, 2, 3, 8)] + [(np.int64, 1), (np.int64, 8)]
    results = {run: irlba(data, "parallel", run[0], num_threads=run[1], chunk_size=chunk_size) for run in runs}
    flag, first = results[np.int32, 1]
    for (index_dtype, t), (f, pcs) in results.items():
        assert f is flag
        assert np.array_equal(bits(pcs), bits(first)), (index_dtype, t)
    assert_matches_up_to_sign(first, data.pcs, 2e-4)
    assert BLAS_WARNING not in capfd.readouterr().err


@pytest.mark.parametrize("case", ["breakdowns", "mean-above-spread"])
def test_parallel_bits_do_not_depend_on_threads_or_level_past_the_plain_steps(case):
    # Fresh directions after breakdowns draw from the call's one stream in the
    # calling thread; a column whose mean dominates is centred first, decided
    # from block sums: the same bits for every team and level.
    if case == "breakdowns":
        d = copies(6, 300, 20, 8, seed=0)
    else:
        d = Data(offset_genes(1000, num_cells=600, num_genes=40), 5, reference=False)
    runs = [irlba(d, "parallel", num_threads=t, subspace_size=20, tolerance=1e-5, max_iterations=50, chunk_size=16,
                  fn=importlib.import_module(f"sorvane.{lv}.eigenfold").irlba)
            for t in (1, 2, 3, 8) for lv in BUILT_LEVELS]
    for flag, pcs in runs[1:]:
        assert flag is runs[0][0] is True
        assert np.array_equal(bits(pcs), bits(runs[0][1]))


def test_parallel_bits_with_is_csr_false_and_longer_offsets(data):
    # is_csr swaps the clamps only; longer offset arrays of the call's own
    # layout (CSC here) split as their rows. The CSR matvec triple of a CSC
    # call must count exactly its cells.
    _, expected = irlba(data, "parallel", num_threads=1)
    pad = lambda a: np.concatenate([a, np.full(5, a[-1], a.dtype)])
    for t in (1, 4, 64):
        pcs = np.zeros((data.num_cells, data.k), np.float32)
        d, i, p = data.arrays("csr", np.int64)
        cd, ci, cp = data.arrays("csc", np.int64)
        ef.irlba(d, i, p, cd, ci, pad(cp), data.num_cells, data.num_genes, data.k, 20, 1e-6, 300, 3,
                 t == 1, False, t, 64, pcs)
        assert np.array_equal(bits(pcs), bits(expected)), t


def test_parallel_bits_on_every_level(data):
    expected = irlba(data, "parallel", num_threads=1)[1]
    for lv in BUILT_LEVELS:
        mod = importlib.import_module(f"sorvane.{lv}.eigenfold")
        for t in (1, 5):
            assert np.array_equal(bits(irlba(data, "parallel", num_threads=t, fn=mod.irlba)[1]), bits(expected)), lv


@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
@pytest.mark.parametrize("path", PATHS)
def test_each_path_has_the_same_bits_on_every_level(data, path, index_dtype):
    # The sparse rows are summed in sixteen lanes, by gathers where the level
    # has them and one by one where not: the same grouping everywhere.
    runs = [irlba(data, path, index_dtype, fn=importlib.import_module(f"sorvane.{lv}.eigenfold").irlba)
            for lv in BUILT_LEVELS]
    for flag, pcs in runs[1:]:
        assert flag is runs[0][0]
        assert np.array_equal(bits(pcs), bits(runs[0][1]))


def test_many_genes_split_the_genes_side_without_changing_bits():
    # Past one block of genes the genes-side Gram–Schmidt runs on the call's
    # threads; its blocks are added in block order whatever the team.
    m = sp.random(300, 9000, density=0.02, format="csr", dtype=np.float32, random_state=1)
    d = Data(m.toarray(), 3, reference=False)
    results = [irlba(d, "parallel", num_threads=t, subspace_size=8, tolerance=1e-4, max_iterations=20) for t in (1, 2, 3)]
    for flag, pcs in results[1:]:
        assert flag is results[0][0]
        assert np.array_equal(bits(pcs), bits(results[0][1]))


@pytest.mark.teams
def test_short_team_equals_one_thread():
    result = run_python(
        f"""
        import sys
        sys.path.insert(0, {str(__file__.rsplit('/', 1)[0])!r})
        import numpy as np
        import test_eigenfold as t
        d = t.Data.random()
        a = t.irlba(d, "parallel", num_threads=8)
        b = t.irlba(d, "parallel", num_threads=1)
        print(a[0] == b[0] and np.array_equal(t.bits(a[1]), t.bits(b[1])))
        """,
        env={"OMP_THREAD_LIMIT": "2"},
    )
    assert result.stdout.strip() == "True", result.stderr
    assert BLAS_WARNING not in result.stderr


TEAM_CHILD = """
import os, sys
allowed = sorted(os.sched_getaffinity(0))
os.sched_setaffinity(0, set(allowed[:{cpus}]))  # before the OpenMP runtime counts the processors
sys.path.insert(0, {tests!r})
import numpy as np
import test_eigenfold as t
# Large enough that a region's work is worth more than one thread.
d = t.Data.random(num_cells=3000)
m = __import__("scipy.sparse").sparse.random(300, 9000, density=0.02, format="csr", dtype=np.float32, random_state=1)
wide = t.Data(m.toarray(), 3, reference=False)
for threads in (1, 8):
    for chunk_size in (7, 1024, 10_000):
        flag, pcs = t.irlba(d, "parallel", num_threads=threads, chunk_size=chunk_size)
        print(flag, pcs.tobytes().hex())
    flag, pcs = t.irlba(wide, "parallel", num_threads=threads, subspace_size=8, tolerance=1e-4, max_iterations=20)
    print(flag, pcs.tobytes().hex())
"""


def test_teams_of_one_two_and_all_cpus_give_the_bits_of_match_parallel():
    # The parallel path cuts its work by the team the call gets, not by the
    # thread count: one CPU runs every region as one share, and where blocks
    # are fewer than the team can use, their dot products are cut by column
    # groups. Teams depend on the CPUs the load leaves free, so each child
    # compares num_threads 8 with match_parallel on whatever team it gets.
    runs = {}
    for cpus in (1, 2, 64):
        result = run_python(TEAM_CHILD.format(cpus=cpus, tests=str(pathlib.Path(__file__).parent)))
        assert result.returncode == 0, result.stderr
        assert BLAS_WARNING not in result.stderr
        lines = result.stdout.split()
        runs[cpus] = list(zip(lines[::2], lines[1::2]))
    expected = runs[1][:4]  # match_parallel, one CPU
    assert all(flag == "True" for flag, _ in expected[:3])
    for cpus, lines in runs.items():
        assert lines[:4] == expected and lines[4:] == expected, cpus


def test_serial_and_parallel_agree_to_rounding(data):
    _, serial = irlba(data, "serial-csr")
    _, parallel = irlba(data, "parallel", num_threads=4)
    assert_matches_up_to_sign(serial, parallel.astype(np.float64), 2e-4)


# ---------------------------------------------------------------- iteration limits and flags


def test_k_zero_returns_true_and_writes_nothing(data, capfd):
    for path in PATHS:
        for pcs in (None, np.zeros((data.num_cells, 0), np.float32)):
            assert irlba(data, path, k=0, pcs=pcs, num_threads=4 if path == "parallel" else None)[0] is True
    assert BLAS_WARNING not in capfd.readouterr().err


def test_no_iterations_leave_components_untouched(data):
    for path in PATHS:
        pcs = np.full((data.num_cells, data.k), 7, np.float32)
        assert irlba(data, path, max_iterations=0, pcs=pcs)[0] is False
        assert (pcs == 7).all()


@pytest.mark.parametrize("path", PATHS)
def test_zero_tolerance_never_converges_but_writes_the_last_svd(data, path):
    flag, pcs = irlba(data, path, tolerance=0.0, max_iterations=40)
    assert flag is False
    assert_matches_up_to_sign(pcs, data.pcs, 2e-4)


@pytest.mark.parametrize("path", PATHS)
def test_exhausted_iterations_use_the_basis_of_the_last_svd(data, path):
    # One iteration with a subspace too small to converge: PCs still come from
    # that SVD's own basis, so each column is close to a true component.
    flag, pcs = irlba(data, path, subspace_size=8, max_iterations=1, k=3)
    assert flag is False
    for i in range(3):
        c = np.corrcoef(pcs[:, i], data.pcs[:, i])[0, 1]
        assert abs(c) > 0.99, i


@pytest.mark.parametrize("path", PATHS)
def test_rank_deficient_input_stays_finite(path):
    # A rank-2 matrix in a larger subspace: the remainder vanishes; with a zero
    # tolerance the call ends at that SVD, never with NaN components.
    rng = np.random.default_rng(4)
    dense = (rng.integers(1, 4, (50, 1)) * np.array([[1, 0, 2, 0, 1, 3]]) +
             rng.integers(0, 2, (50, 1)) * np.array([[0, 3, 0, 1, 0, 0]])).astype(np.float32)
    d = Data(dense, 2)
    for tolerance in (1e-5, 0.0):
        flag, pcs = irlba(d, path, subspace_size=5, tolerance=tolerance, max_iterations=10)
        assert np.isfinite(pcs).all()
        assert flag is (tolerance > 0)


@pytest.mark.teams
@pytest.mark.parametrize("path", ["serial", "parallel"])
def test_ctrl_c_interrupts_and_leaves_components(path):
    result = run_python(
        f"""
        import signal
        import numpy as np
        import scipy.sparse as sp
        from sorvane.{BEST} import eigenfold as ef
        m = sp.random(30000, 400, density=0.05, format="csr", dtype=np.float32, random_state=0)
        c = m.tocsc()
        rmatvec = (m.data, m.indices, m.indptr) if {path!r} == "serial" else (c.data, c.indices, c.indptr)
        pcs = np.full((30000, 5), 7, np.float32)
        def interrupt(*_):
            raise KeyboardInterrupt
        signal.signal(signal.SIGALRM, interrupt)
        try:  # the alarm may come before the call on a busy machine
            signal.setitimer(signal.ITIMER_REAL, 0.3)
            ef.irlba(m.data, m.indices, m.indptr, *rmatvec, 30000, 400, 5, 30, 0.0, 10**6, 0, False, True,
                     1 if {path!r} == "serial" else 4, 256, pcs)
        except KeyboardInterrupt:
            print("interrupted", bool((pcs == 7).all()))
        """,
        timeout=600,
    )
    assert result.stdout.strip() == "interrupted True", result.stderr


@pytest.mark.parametrize("path", PATHS)
def test_non_finite_data_are_refused_before_any_product(path):
    # Non-finite data once reached sgesdd ("sgesdd returned info = -4"). The
    # first non-finite value of the triple σ reads is named, by its position
    # in that layout.
    dense = Data.random(seed=2).dense
    dense[4, np.flatnonzero(dense[4])[0]] = np.nan
    dense[2, np.flatnonzero(dense[2])[-1]] = -np.inf  # first in cells-major order, not in genes-major order
    d = Data(dense, 4, reference=False)
    m = d.csr if path == "serial-csr" else d.csc
    k = np.flatnonzero(~np.isfinite(m.data))[0]
    row = np.searchsorted(m.indptr, k, side="right") - 1
    cell, gene = (row, m.indices[k]) if path == "serial-csr" else (m.indices[k], row)
    name = "data_matvec" if path == "serial-csr" else "data_rmatvec"
    pcs = np.full((d.num_cells, d.k), 7, np.float32)
    with pytest.raises(ValueError) as excinfo:
        irlba(d, path, pcs=pcs, num_threads=2 if path == "parallel" else None)
    assert str(excinfo.value) == f"{name}[{k}] = {str(m.data[k])} is not finite (cell {cell}, gene {gene})"
    assert (pcs == 7).all()


def split_entries(m, every=7):
    """m (csr or csc) with the first stored entry of every `every`-th row
    stored as two halves, at the start and the end of the row: the same matrix
    for toarray(), with repeated indices."""
    data, indices, indptr = [], [], [0]
    for r in range(m.shape[0] if m.format == "csr" else m.shape[1]):
        d, i = m.data[m.indptr[r] : m.indptr[r + 1]], m.indices[m.indptr[r] : m.indptr[r + 1]]
        if r % every == 0 and len(d):
            d, i = np.concatenate([[d[0] / 2], d[1:], [d[0] / 2]]), np.concatenate([i, [i[0]]])
        data += list(d)
        indices += list(i)
        indptr.append(len(data))
    cls = sp.csr_matrix if m.format == "csr" else sp.csc_matrix
    return cls((np.array(data, np.float32), np.array(indices), np.array(indptr)), shape=m.shape)


def shuffled_rows(m, seed=0):
    """m with the indices of every row in a random order: distinct, unsorted."""
    rng = np.random.default_rng(seed)
    m = m.copy()
    for r in range(len(m.indptr) - 1):
        order = m.indptr[r] + rng.permutation(m.indptr[r + 1] - m.indptr[r])
        m.data[m.indptr[r] : m.indptr[r + 1]] = m.data[order]
        m.indices[m.indptr[r] : m.indptr[r + 1]] = m.indices[order]
    return m


REPEATED = r"^indices_r?matvec\[\d+\] = \d+ repeats an earlier entry of (cell|gene) \d+$"


@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
@pytest.mark.parametrize("path", PATHS)
def test_repeated_indices_in_a_row_are_refused_unsorted_rows_are_not(data, path, index_dtype):
    # A cell storing a gene twice is a valid SciPy matrix (toarray() sums
    # them), but σ added the squares of the parts while the products summed
    # them: wrong singular values, reported as converged. Unsorted rows of
    # distinct indices are fine.
    def run(csr, csc, pcs):
        t, c = ((m.data, m.indices.astype(index_dtype), m.indptr.astype(index_dtype)) for m in (csr, csc))
        triples = {"serial-csr": t * 2, "serial-csc": c * 2, "parallel": t + c}[path]
        return ef.irlba(*triples, data.num_cells, data.num_genes, data.k, 20, 1e-6, 300, 3, False,
                        path != "serial-csc", 3 if path == "parallel" else 1, 64, pcs)

    pcs = np.zeros((data.num_cells, data.k), np.float32)
    assert run(shuffled_rows(data.csr), shuffled_rows(data.csc), pcs) is True
    assert_matches_up_to_sign(pcs, data.pcs, 2e-4)

    csr, csc = split_entries(shuffled_rows(data.csr)), split_entries(data.csc)
    assert np.array_equal(csr.toarray(), data.dense) and np.array_equal(csc.toarray(), data.dense)
    # The serial paths read one layout; the parallel path refuses repeats in
    # either triple, so every path answers the same for the same matrix.
    cases = {"serial-csr": [(csr, data.csc)], "serial-csc": [(data.csr, csc)],
             "parallel": [(csr, csc), (csr, data.csc), (data.csr, csc)]}[path]
    for parts in cases:
        pcs = np.full((data.num_cells, data.k), 7, np.float32)
        with pytest.raises(ValueError, match=REPEATED):
            run(*parts, pcs)
        assert (pcs == 7).all()


@pytest.mark.parametrize(
    "spare_data, spare_indices",
    [([100.0, 100.0], [0, 1]), ([np.nan], [2]), ([1.0], [10**6]), ([], [5]), ([3.0, 3.0], [0, 0])],
    ids=["values", "nan", "index-outside", "no-data", "repeated"],
)
def test_serial_csr_reads_only_the_stored_entries_of_its_rows(data, spare_data, spare_indices):
    # Entries past indptr[num_cells] belong to no row: the products never read
    # them, and σ read them too.
    _, expected = irlba(data, "serial-csr")
    d, i, p = data.arrays("csr", np.int32)
    d = np.concatenate([d, np.array(spare_data, np.float32)])
    i = np.concatenate([i, np.array(spare_indices, np.int32)])
    pcs = np.zeros_like(expected)
    assert ef.irlba(d, i, p, d, i, p, data.num_cells, data.num_genes, data.k, 20, 1e-6, 300, 3, False, True, 1, 64,
                    pcs) is True
    assert np.array_equal(bits(pcs), bits(expected))


# ---------------------------------------------------------------- dispatch and binding


def args18(index_dtype=np.int32, indptr_matvec=None, **changes):
    d = np.ones(4, np.float32)
    i = np.array([0, 1, 0, 1], index_dtype)
    p = np.array([0, 2, 4], index_dtype) if indptr_matvec is None else indptr_matvec
    values = dict(data_matvec=d, indices_matvec=i, indptr_matvec=p, data_rmatvec=d, indices_rmatvec=i,
                  indptr_rmatvec=np.array([0, 2, 4], index_dtype), num_cells=2, num_genes=2, k=1, subspace_size=2,
                  tolerance=1e-5, max_iterations=3, seed=0, match_parallel=False, is_csr=True, num_threads=1,
                  chunk_size=8, PCs=np.zeros((2, 1), np.float32))
    values.update(changes)
    return values


def test_functions_tables_and_names():
    assert [n for n in vars(ef) if not n.startswith("_")] == ["irlba"]
    assert list(ef.irlba.__signatures__) == ["int", "long long"]
    variant = ef.irlba["long long"]
    assert variant is ef.irlba.__signatures__["long long"]
    assert variant.__qualname__ == "irlba[const long long[::1],const long long[::1],const long long[::1],const long long[::1]]"
    assert ef.irlba["int"].__qualname__ == "irlba[const int[::1],const int[::1],const int[::1],const int[::1]]"
    assert variant.__module__ == f"sorvane.{BEST}.eigenfold"
    with pytest.raises(TypeError):
        ef.irlba.__signatures__["x"] = None


# Each deciding argument, then an int16 indptr_matvec: the conversion error
# names the variant that was chosen.
@pytest.mark.parametrize(
    "deciding, expected",
    [
        (np.zeros(2, np.int32), "int"),
        (np.zeros(2, np.int64), "long long"),
        (None, "int"),
        (np.zeros(4, np.int64)[::2], "long long"),  # chosen by dtype; its conversion then fails first
        (array.array("i", [0, 1]), "int"),
        (array.array("q", [0, 1]), "long long"),
        (memoryview(np.zeros(2, np.int64)), "long long"),
        (np.zeros(2, np.uint32), None),
        (np.zeros(2, np.uint64), None),
        (np.zeros(2, np.int16), None),
        (np.zeros(2, np.float32), None),
        (np.zeros(2, np.float64), None),
        (np.zeros((2, 2), np.int32), None),
        ([0, 1], None),
        (np.int32(3), None),
        (array.array("I", [0, 1]), None),
    ],
)
def test_dispatch_routing(deciding, expected):
    args = list(args18(indptr_matvec=np.zeros(3, np.int16)).values())
    args[1] = deciding
    with pytest.raises((TypeError, ValueError)) as excinfo:
        ef.irlba(*args)
    if expected is None:
        assert excinfo.type is TypeError and str(excinfo.value) == "No matching signature found"
    elif isinstance(deciding, np.ndarray) and not deciding.flags.c_contiguous:
        assert excinfo.type is ValueError and "contiguous" in str(excinfo.value)
    else:
        assert str(excinfo.value) == f"Buffer dtype mismatch, expected 'const {expected}' but got 'short'"
    # By keyword, with fewer than two positional arguments, the same choice.
    kwargs = args18(indptr_matvec=np.zeros(3, np.int16), indices_matvec=deciding)
    with pytest.raises(excinfo.type) as again:
        ef.irlba(**kwargs)
    assert str(again.value) == str(excinfo.value)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: ef.irlba(), TypeError, "Expected at least 18 arguments, got 0"),
        (lambda: ef.irlba(None), TypeError, "Expected at least 18 arguments, got 1"),
        (lambda: ef.irlba(None, num_cells=1), TypeError, "Expected at least 18 arguments, got 1"),
        (lambda: ef.irlba(*list(args18().values())[:17]), TypeError,
         "irlba() takes exactly 18 positional arguments (17 given)"),
        (lambda: ef.irlba(*args18().values(), 1), TypeError,
         "irlba() takes exactly 18 positional arguments (19 given)"),
        # Missing arguments are reported before bad keywords.
        (lambda: ef.irlba(*list(args18().values())[:5], indptr_rmatvec=None, nope=1), TypeError,
         "irlba() takes exactly 18 positional arguments (6 given)"),
        (lambda: ef.irlba(*args18().values(), nope=1), TypeError, "irlba() got an unexpected keyword argument 'nope'"),
        (lambda: ef.irlba(*args18().values(), seed=1), TypeError,
         "irlba() got multiple values for keyword argument 'seed'"),
        (lambda: ef.irlba(**args18(num_threads=-1)), OverflowError, "can't convert negative value to unsigned int"),
        (lambda: ef.irlba(**args18(k=2**32)), OverflowError, "value too large to convert to unsigned int"),
        (lambda: ef.irlba(**args18(seed=-1)), OverflowError, "can't convert negative value to unsigned PY_LONG_LONG"),
        (lambda: ef.irlba(**args18(chunk_size=-2)), OverflowError,
         "can't convert negative value to unsigned PY_LONG_LONG"),
        (lambda: ef.irlba(**args18(num_genes="2")), TypeError, "an integer is required"),
        (lambda: ef.irlba(**args18(tolerance="x")), TypeError, None),
        (lambda: ef.irlba(**args18(indices_rmatvec=np.zeros(4, np.int64))), ValueError,
         "Buffer dtype mismatch, expected 'const int' but got 'long'"),
        (lambda: ef.irlba(**args18(data_matvec=np.ones(4))), ValueError,
         "Buffer dtype mismatch, expected 'const float' but got 'double'"),
        (lambda: ef.irlba(**args18(PCs=np.zeros(2, np.float32))), ValueError,
         "Buffer has wrong number of dimensions (expected 2, got 1)"),
    ],
)
def test_binding_errors(call, error, message):
    with pytest.raises(error) as excinfo:
        call()
    if message:
        assert str(excinfo.value) == message


def test_keywords_in_any_order_and_positions_agree(data):
    flag, expected = irlba(data, "serial-csr")
    d, i, p = data.arrays("csr", np.int32)
    values = dict(data_matvec=d, indices_matvec=i, indptr_matvec=p, data_rmatvec=d, indices_rmatvec=i,
                  indptr_rmatvec=p, num_cells=data.num_cells, num_genes=data.num_genes, k=data.k, subspace_size=20,
                  tolerance=1e-6, max_iterations=300, seed=3, match_parallel=None, is_csr=np.bool_(True),
                  num_threads=1, chunk_size=64, PCs=np.zeros((data.num_cells, data.k), np.float32))
    keys = list(values)[::-1]
    assert ef.irlba(**{key: values[key] for key in keys}) is flag
    assert np.array_equal(bits(values["PCs"]), bits(expected))
    # The same through the variant, half by position.
    values["PCs"] = np.zeros_like(expected)
    args = list(values.values())
    assert ef.irlba["int"](*args[:9], **dict(list(values.items())[9:])) is flag
    assert np.array_equal(bits(values["PCs"]), bits(expected))


def test_truth_values_and_read_only_arrays(data):
    _, expected = irlba(data, "serial-csr")
    d, i, p = (a.copy() for a in data.arrays("csr", np.int32))
    for a in (d, i, p):
        a.flags.writeable = False

    class Truth:
        def __init__(self, value):
            self.value = value

        def __bool__(self):
            if self.value is None:
                raise ZeroDivisionError("no truth")
            return self.value

    def call(match_parallel, is_csr, pcs):
        return ef.irlba(d, i, p, d, i, p, data.num_cells, data.num_genes, data.k, 20, 1e-6, 300, 3, match_parallel,
                        is_csr, 1, 64, pcs)

    for match_parallel, is_csr in ((None, 1), (0, Truth(True)), ([], "yes")):
        pcs = np.zeros_like(expected)
        call(match_parallel, is_csr, pcs)
        assert np.array_equal(bits(pcs), bits(expected))
    with pytest.raises(ZeroDivisionError, match="no truth"):
        call(Truth(None), True, np.zeros_like(expected))
    read_only = np.zeros_like(expected)
    read_only.flags.writeable = False
    with pytest.raises(ValueError):
        call(False, True, read_only)


def test_failures_carry_the_irlba_traceback_entry():
    with pytest.raises(ValueError) as excinfo:
        ef.irlba(**args18(chunk_size=0))
    tb = excinfo.tb
    names = []
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    assert f"sorvane.{BEST}.eigenfold.irlba" in names


# ---------------------------------------------------------------- bad input is refused, never overrun


def small():
    """4 cells × 3 genes in both layouts, int64 indices."""
    dense = np.array([[1, 0, 2], [0, 3, 0], [4, 0, 0], [0, 5, 6]], np.float32)
    r, c = sp.csr_matrix(dense), sp.csc_matrix(dense)
    as64 = lambda m: [m.data.copy(), m.indices.astype(np.int64), m.indptr.astype(np.int64)]
    return as64(r), as64(c)


def call_small(csr, csc, path="parallel", **changes):
    """Keyword arguments for irlba on `small()`, for one path, with changes."""
    if path == "parallel":
        triples, threads, is_csr = csr + csc, 3, True
    elif path == "serial-csr":
        triples, threads, is_csr = csr + [a.copy() for a in csr], 1, True
    else:
        triples, threads, is_csr = csc + [a.copy() for a in csc], 1, False
    names = ["data_matvec", "indices_matvec", "indptr_matvec", "data_rmatvec", "indices_rmatvec", "indptr_rmatvec"]
    values = dict(zip(names, triples))
    values.update(num_cells=4, num_genes=3, k=2, subspace_size=3, tolerance=1e-5, max_iterations=5, seed=1,
                  match_parallel=False, is_csr=is_csr, num_threads=threads, chunk_size=2,
                  PCs=np.full((4, 2), 7, np.float32))
    for key, change in changes.items():
        values[key] = change(values[key]) if callable(change) else change
    return values


def as_both(layout):
    """Changes that pass the `small()` triple of one layout as both triples."""
    triple = small()[0 if layout == "csr" else 1]
    names = ("data", "indices", "indptr")
    return {f"{name}_{side}": a for side in ("matvec", "rmatvec") for name, a in zip(names, triple)}


def as_pair(side, layout):
    """Changes that pass the `small()` triple of `layout` as the `side` triple."""
    triple = small()[0 if layout == "csr" else 1]
    return {f"{name}_{side}": a for name, a in zip(("data", "indices", "indptr"), triple)}


SERIAL = "the serial path (num_threads 1, match_parallel False)"
SERIAL_DIFFERS = ("the matvec and rmatvec triples hold different matrices; " + SERIAL +
                  " reads both {}: pass the {} triple twice, or set match_parallel")
PARALLEL_DIFFERS = ("the matvec and rmatvec triples hold different matrices; the parallel path (num_threads above 1, "
                    "or match_parallel True) reads the matvec triple cells-major and the rmatvec triple genes-major: "
                    "pass the CSR triple, then the CSC triple of one matrix")
LARGEST = "2.59615e+33"  # 2^111, the largest |value| of the data


def put(position, value):
    def change(a):
        a = a.copy()
        a[position] = value
        return a
    return change


def times(factor):
    return lambda a: a * np.float32(factor)


@pytest.mark.parametrize(
    "path, changes, message",
    [
        ("parallel", dict(num_threads=0), "num_threads must be at least 1"),
        ("serial-csr", dict(num_threads=0), "num_threads must be at least 1"),
        ("parallel", dict(chunk_size=0), "chunk_size must be at least 1"),
        ("serial-csc", dict(chunk_size=0), "chunk_size must be at least 1"),
        ("parallel", dict(num_genes=0), "Cannot create native.array from NULL pointer"),
        ("parallel", dict(num_cells=0), "Cannot create native.array from NULL pointer"),
        ("serial-csr", dict(subspace_size=0), "Cannot create native.array from NULL pointer"),
        ("parallel", dict(k=4), "k = 4 is outside [0, 3]"),
        ("parallel", dict(num_cells=2**31), "num_cells = 2147483648 is outside [1, 2147483647]"),
        ("serial-csc", dict(num_genes=2**31), "num_genes = 2147483648 is outside [1, 2147483647]"),
        ("parallel", dict(PCs=np.zeros((3, 2), np.float32)), "PCs has shape (3, 2); (4, 2) is needed"),
        ("serial-csr", dict(PCs=np.zeros((4, 3), np.float32)), "PCs has shape (4, 3); (4, 2) is needed"),
        ("serial-csc", dict(PCs=None), "PCs has shape (0, 0); (4, 2) is needed"),
        ("parallel", dict(subspace_size=30000, k=1, PCs=np.zeros((4, 1), np.float32)),
         "subspace_size = 30000 needs a workspace of 3607890256 floats; at most 2147483647 are possible"),
        # Offsets, in the layout each path reads.
        ("parallel", dict(indptr_matvec=lambda a: a[:4]), "indptr_matvec has 4 entries; at least 5 are needed"),
        ("parallel", dict(indptr_rmatvec=lambda a: a[:3]), "indptr_rmatvec has 3 entries; 4 are needed for the genes"),
        # One layout passed as both triples, which only the serial path reads
        # so: the parallel path read the CSR triple as CSC, and converged on
        # components 80° off.
        ("parallel", as_both("csr"), "indptr_rmatvec has 5 entries; 4 are needed for the genes"),
        ("parallel", dict(as_both("csr"), num_threads=1, match_parallel=True),
         "indptr_rmatvec has 5 entries; 4 are needed for the genes"),
        ("parallel", dict(as_both("csc"), is_csr=False), "indptr_matvec has 4 entries; 5 are needed for the cells"),
        # The serial path reads both triples in the layout is_csr names, with
        # exactly its rows: the (CSR, CSC) pair of the parallel path read the
        # CSC triple as CSR, and returned True with wrong components.
        ("serial-csr", as_pair("rmatvec", "csc"),
         f"indptr_rmatvec has 4 entries; {SERIAL} reads it cells-major and needs 5: pass the CSR triple twice, "
         f"or set match_parallel"),
        ("serial-csc", as_pair("matvec", "csr"),
         f"indptr_matvec has 5 entries; {SERIAL} reads it genes-major and needs 4: pass the CSC triple twice, "
         f"or set match_parallel"),
        ("serial-csc", dict(indptr_matvec=lambda a: a[:3]),
         f"indptr_matvec has 3 entries; {SERIAL} reads it genes-major and needs 4: pass the CSC triple twice, "
         f"or set match_parallel"),
        ("serial-csr", dict(indptr_rmatvec=lambda a: np.append(a, a[-1])),
         f"indptr_rmatvec has 6 entries; {SERIAL} reads it cells-major and needs 5: pass the CSR triple twice, "
         f"or set match_parallel"),
        ("serial-csr", dict(indptr_rmatvec=None),
         f"indptr_rmatvec has 0 entries; {SERIAL} reads it cells-major and needs 5: pass the CSR triple twice, "
         f"or set match_parallel"),
        ("parallel", dict(indptr_matvec=put(0, -1)), "indptr_matvec[0] = -1 is outside [0, 7)"),
        ("parallel", dict(indptr_rmatvec=put(2, 1)), "indptr_rmatvec[2] = 1 is below the entry before it (2)"),
        ("parallel", dict(indices_rmatvec=lambda a: a[:5]), "indices_rmatvec has 5 entries; at least 6 are needed"),
        ("serial-csc", dict(data_matvec=lambda a: a[:5]), "data_matvec has 5 entries; at least 6 are needed"),
        ("serial-csr", dict(data_matvec=lambda a: a[:5]), "data_matvec has 5 entries; at least 6 are needed"),
        # A cell that stores a gene twice (CSR), a gene that stores a cell twice
        # (CSC).
        ("parallel", dict(indices_matvec=put(1, 0)), "indices_matvec[1] = 0 repeats an earlier entry of cell 0"),
        ("serial-csr", dict(indices_matvec=put(5, 1)), "indices_matvec[5] = 1 repeats an earlier entry of cell 3"),
        ("parallel", dict(indices_rmatvec=put(1, 0)), "indices_rmatvec[1] = 0 repeats an earlier entry of gene 0"),
        ("serial-csc", dict(indices_matvec=put(3, 1)), "indices_matvec[3] = 1 repeats an earlier entry of gene 1"),
        ("serial-csc", dict(indices_rmatvec=put(5, 0)), "indices_rmatvec[5] = 0 repeats an earlier entry of gene 2"),
        # Indices address genes (row-major) or cells (column-major).
        ("parallel", dict(indices_matvec=put(4, 3)), "indices_matvec[4] = 3 is outside [0, 3)"),
        ("parallel", dict(indices_rmatvec=put(1, -1)), "indices_rmatvec[1] = -1 is outside [0, 4)"),
        ("parallel", dict(indices_rmatvec=put(5, 4)), "indices_rmatvec[5] = 4 is outside [0, 4)"),
        ("serial-csc", dict(indices_rmatvec=put(0, 9)), "indices_rmatvec[0] = 9 is outside [0, 4)"),
        ("serial-csr", dict(indices_rmatvec=put(2, 2**40)), "indices_rmatvec[2] = 1099511627776 is outside [0, 3)"),
        # Values beyond 2^111 in the triple σ reads (Xᵀ·y overflowed: "sgesdd
        # returned info = -4").
        ("parallel", dict(data_rmatvec=put(3, 3e38)), f"data_rmatvec[3] = 3e+38 is outside [-{LARGEST}, {LARGEST}]"),
        # The float next to the bound, with the digits that tell them apart.
        ("parallel", dict(data_rmatvec=put(3, np.nextafter(np.float32(2.0**111), np.float32(np.inf)))),
         "data_rmatvec[3] = 2.596149e+33 is outside [-2.596148e+33, 2.596148e+33]"),
        ("serial-csr", dict(data_matvec=put(4, -1e34)), f"data_matvec[4] = -1e+34 is outside [-{LARGEST}, {LARGEST}]"),
        # A value that is not finite in the triple σ does not read: named from
        # the first product that shows it.
        ("parallel", dict(data_matvec=put(4, np.nan)), "data_matvec[4] = nan is not finite (cell 3, gene 1)"),
        ("serial-csr", dict(data_rmatvec=put(1, np.inf)), "data_rmatvec[1] = inf is not finite (cell 0, gene 2)"),
        ("serial-csc", dict(data_matvec=put(3, -np.inf)), "data_matvec[3] = -inf is not finite (cell 3, gene 1)"),
        # Triples of different matrices whose products overflow: σ at the
        # floor, values far above it.
        ("parallel", dict(data_matvec=put(4, 3e38), data_rmatvec=times(2.0**-40)),
         f"data_matvec[4] = 3e+38 is outside [-{LARGEST}, {LARGEST}]"),
        ("parallel", dict(data_matvec=times(2.0**100), data_rmatvec=times(2.0**-40)), PARALLEL_DIFFERS),
        ("serial-csc", dict(data_rmatvec=times(2.0)), SERIAL_DIFFERS.format("genes-major", "CSC")),
        # Deviations too small for float32 once Z is scaled up (σ at the floor).
        ("parallel", dict(data_matvec=times(2.0**-140), data_rmatvec=times(2.0**-140)),
         f"data_rmatvec varies too little: the largest root sum of squared deviations of a gene from its mean is "
         f"{np.sqrt(24) * 2.0**-140:g}; at least 1.17549e-38 is needed"),
        # A tolerance that is not finite once rounded to float32 (NaN never
        # converged, as a success of max_iterations passes).
        ("parallel", dict(tolerance=np.nan), "tolerance must be finite, not nan"),
        ("serial-csr", dict(tolerance=1e39), "tolerance must be finite, not inf"),
    ],
)
def test_bad_input_is_refused(path, changes, message):
    csr, csc = small()
    kwargs = call_small(csr, csc, path, **changes)
    pcs = kwargs["PCs"]
    with pytest.raises(ValueError) as excinfo:
        ef.irlba(**kwargs)
    assert str(excinfo.value) == message
    if isinstance(pcs, np.ndarray) and pcs.shape == (4, 2):
        assert (pcs == 7).all()


TRIPLES = ["data_matvec", "indices_matvec", "indptr_matvec", "data_rmatvec", "indices_rmatvec", "indptr_rmatvec"]


def share_bytes(kwargs, name, where):
    """Puts the array `name` and PCs in one byte buffer, `name` as a view of
    its bytes and PCs as a float32 view starting where `where` says: on the
    same bytes, from its last entry, up to its first four bytes (overlapping),
    just after or just before it (apart), or over entries of `data_*` past its
    last row, which the call does not read. Returns the buffer."""
    a, pcs_bytes = kwargs[name], kwargs["PCs"].nbytes
    length = a.nbytes + (pcs_bytes if where == "past the rows" else 0)
    buffer = np.zeros(pcs_bytes + length + pcs_bytes, np.uint8)
    start = pcs_bytes  # a multiple of 8: aligned for every dtype
    view = buffer[start:start + length].view(a.dtype)
    view[: a.size] = a
    kwargs[name] = view
    shift = {"same bytes": 0, "last entry": a.nbytes - a.itemsize, "first bytes": 4 - pcs_bytes,
             "just after": a.nbytes, "just before": -pcs_bytes, "past the rows": a.nbytes}[where]
    kwargs["PCs"] = buffer[start + shift:start + shift + pcs_bytes].view(np.float32).reshape(kwargs["PCs"].shape)
    return buffer


@pytest.mark.parametrize("where", ["same bytes", "last entry", "first bytes"])
@pytest.mark.parametrize("name", TRIPLES)
@pytest.mark.parametrize("path", PATHS)
def test_pcs_over_an_array_the_call_reads_is_refused(path, name, where):
    # PCs is written after the last read of the triples, so the components
    # came out right, but over the caller's matrix.
    kwargs = call_small(*small(), path)
    buffer = share_bytes(kwargs, name, where)
    before = buffer.copy()
    with pytest.raises(ValueError) as excinfo:
        ef.irlba(**kwargs)
    assert str(excinfo.value) == f"PCs shares memory with {name}"
    assert np.array_equal(buffer, before)


@pytest.mark.parametrize("name, where", [(name, where) for name in TRIPLES for where in ("just after", "just before")]
                         + [("data_matvec", "past the rows"), ("data_rmatvec", "past the rows")])
@pytest.mark.parametrize("path", PATHS)
def test_pcs_beside_the_arrays_the_call_reads_gives_the_same_bits(path, name, where):
    expected = call_small(*small(), path)
    flag = ef.irlba(**expected)
    kwargs = call_small(*small(), path)
    share_bytes(kwargs, name, where)
    assert ef.irlba(**kwargs) is flag
    assert np.array_equal(bits(kwargs["PCs"]), bits(expected["PCs"]))


@pytest.mark.parametrize("path", PATHS)
def test_a_spread_just_below_its_bound_is_named_with_the_digits_that_tell_them_apart(path):
    # Two cells, one gene: its root sum of squared deviations is x/√2; the
    # largest float32 x that puts it below 2^-126.
    x = np.float32(np.sqrt(2) * 2.0**-126)
    while x / np.sqrt(2) >= 2.0**-126:
        x = np.nextafter(x, np.float32(0))
    d = Data(np.array([[x], [0]], np.float32), 1, reference=False)
    with pytest.raises(ValueError) as excinfo:
        irlba(d, path, subspace_size=1)
    name = "data_matvec" if path == "serial-csr" else "data_rmatvec"
    assert str(excinfo.value) == (f"{name} varies too little: the largest root sum of squared deviations of a gene "
                                  f"from its mean is 1.1754943e-38; at least 1.1754944e-38 is needed")


@pytest.mark.parametrize("path", PATHS)
def test_small_valid_input_runs(path):
    # The fixture of the table above is itself accepted on every path.
    csr, csc = small()
    kwargs = call_small(csr, csc, path)
    assert ef.irlba(**kwargs) in (True, False)
    assert np.isfinite(kwargs["PCs"]).all()


def square_triples(dense):
    r, c = sp.csr_matrix(dense), sp.csc_matrix(dense)
    return {"csr": (r.data, r.indices, r.indptr), "csc": (c.data, c.indices, c.indptr)}


@pytest.mark.parametrize(
    "dense",
    [np.array([[1, 0, 2], [0, 3, 0], [4, 0, 0]], np.float32),
     np.log1p(np.random.default_rng(0).poisson(0.6, (60, 60))).astype(np.float32)],
    ids=["3x3", "60x60"])
@pytest.mark.parametrize(
    "threads, match_parallel, is_csr, layouts, message",
    [
        # Cells and genes as many: lengths cannot tell a layout passed twice
        # to the parallel path (True with 2.086 where 1.866 is right), or the
        # parallel path's pair passed to the serial one.
        (3, False, True, ("csr", "csr"), PARALLEL_DIFFERS),
        (1, True, True, ("csr", "csr"), PARALLEL_DIFFERS),
        (3, False, False, ("csc", "csc"), PARALLEL_DIFFERS),
        (1, False, True, ("csr", "csc"), SERIAL_DIFFERS.format("cells-major", "CSR")),
        (1, False, False, ("csr", "csc"), SERIAL_DIFFERS.format("genes-major", "CSC")),
    ])
def test_square_matrix_in_the_wrong_layout_is_refused(dense, threads, match_parallel, is_csr, layouts, message):
    triples = square_triples(dense)
    n = dense.shape[0]
    pcs = np.full((n, 1), 7, np.float32)
    with pytest.raises(ValueError) as excinfo:
        ef.irlba(*triples[layouts[0]], *triples[layouts[1]], n, n, 1, 2, 1e-5, 50, 0, match_parallel, is_csr,
                 threads, 16, pcs)
    assert str(excinfo.value) == message
    assert (pcs == 7).all()


@pytest.mark.parametrize("threads, match_parallel, is_csr, layouts",
                         [(1, False, True, ("csr", "csc")), (1, False, False, ("csc", "csr")),
                          (3, False, True, ("csr", "csr")), (1, True, True, ("csr", "csr"))])
def test_one_matrix_in_any_form_is_accepted(threads, match_parallel, is_csr, layouts):
    # A symmetric matrix is its own transpose, so each layout holds the same
    # matrix; a stored zero in one triple only changes nothing either.
    dense = np.array([[1, 0, 2, 0], [0, 0, 0, 1], [2, 0, 0, 5], [0, 1, 5, 4]], np.float32)
    marked = dense + 3 * np.diag(np.diag(dense) == 0).astype(np.float32)  # 3 only where a zero will be stored
    stored = (sp.csr_matrix if layouts[0] == "csr" else sp.csc_matrix)(marked)
    stored.data[stored.data == 3] = 0
    first = (stored.data, stored.indices, stored.indptr)
    pcs = np.zeros((4, 2), np.float32)
    flag = ef.irlba(*first, *square_triples(dense)[layouts[1]], 4, 4, 2, 3, 1e-5, 100, 0, match_parallel, is_csr,
                    threads, 2, pcs)
    assert flag is True
    np.testing.assert_allclose(np.linalg.norm(pcs, axis=0), Data(dense, 2).s[:2], rtol=1e-5)


@pytest.mark.parametrize("repeat_gene, expected", [
    (None, "indices_rmatvec[100000] = 4000 is outside [0, 4000)"),
    (70, "indices_rmatvec[100000] = 4000 is outside [0, 4000)"),  # a repeated cell above it
    (45, "indices_rmatvec[{k}] = {v} repeats an earlier entry of gene 45"),  # and below it
])
def test_lowest_bad_index_is_reported_whatever_the_threads(repeat_gene, expected):
    # Long enough for a parallel scan in three shares; bad cells in the last
    # two shares: the lower one is reported.
    m = sp.random(4000, 100, density=0.5, format="csr", dtype=np.float32, random_state=0)
    c = m.tocsc()
    cells = c.indices.copy()
    cells[[150000, 100000]] = [-7, 4000]
    k = v = None
    if repeat_gene is not None:
        k = c.indptr[repeat_gene] + 10
        cells[k] = v = cells[k - 3]
    for t in (1, 3, 8):
        with pytest.raises(ValueError) as excinfo:
            ef.irlba(m.data, m.indices, m.indptr, c.data, cells, c.indptr, 4000, 100, 2, 4, 1e-5, 3, 0, t == 1, True,
                     t, 100, np.zeros((4000, 2), np.float32))
        assert str(excinfo.value) == expected.format(k=k, v=v)


# ---------------------------------------------------------------- binding SciPy's LAPACK and coreops at import

STAND_IN = COREOPS_STAND_IN + """
table = {{key: capsule(key) for key in ("norm", "random_normal", "srand", "sgemm", "sgemv")}}
{edit}
stand_in.__pyx_capi__ = table
ef = imported("eigenfold")
if ef is not None:
    import scipy.sparse as sp
    m = sp.random(200, 30, density=0.2, format="csr", dtype=np.float32, random_state=0)
    c = m.tocsc()
    out = []
    for idx in (np.int32, np.int64):
        pcs = np.zeros((200, 3), np.float32)
        ef.irlba(m.data, m.indices.astype(idx), m.indptr.astype(idx), c.data, c.indices.astype(idx),
                 c.indptr.astype(idx), 200, 30, 3, 10, 1e-5, 50, 0, False, True, 4, 32, pcs)
        out.append(pcs)
    assert np.array_equal(out[0], out[1]) and np.abs(out[0]).max() > 0
    print("imported")
"""

OFFSETS = "get_thread_offsets[const {}[::1]]"


@pytest.mark.parametrize(
    "edit, expected",
    [
        # Only the numbered keys: the second pass binds them.
        ("table['__pyx_fuse_0get_thread_offsets'] = capsule(OFFSETS.format('int'))\n"
         "table['__pyx_fuse_1get_thread_offsets'] = capsule(OFFSETS.format('long long'))", "imported"),
        # Bracketed keys win; the numbered ones are never read.
        ("table[OFFSETS.format('int')] = capsule(OFFSETS.format('int'))\n"
         "table[OFFSETS.format('long long')] = capsule(OFFSETS.format('long long'))\n"
         "table['__pyx_fuse_0get_thread_offsets'] = 3", "imported"),
        ("table[OFFSETS.format('int')] = capsule(OFFSETS.format('int'))\n"
         "table[OFFSETS.format('long long')] = capsule(OFFSETS.format('long long'))\n"
         "del table['sgemv']",
         "ImportError: sorvane.{level}.coreops does not export expected C function sgemv"),
        ("table[OFFSETS.format('int')] = capsule(OFFSETS.format('int'))",
         "ImportError: sorvane.{level}.coreops does not export expected C function __pyx_fuse_1get_thread_offsets"),
        ("table[OFFSETS.format('int')] = capsule(OFFSETS.format('int'))\n"
         "table[OFFSETS.format('long long')] = capsule(OFFSETS.format('long long'))\n"
         "table['norm'] = capsule('norm', 'float (float *)')",
         "TypeError: C function sorvane.{level}.coreops.norm has wrong signature "
         "(expected float (__Pyx_memviewslice), got float (float *))"),
    ],
    ids=["numbered-only", "bracketed-first", "no-sgemv", "no-64-bit-split", "wrong-norm"],
)
def test_import_binds_coreops_kernels(edit, expected):
    code = STAND_IN.format(level=BEST, edit=f"OFFSETS = {OFFSETS!r}\n{edit}")
    result = run_python(code)
    assert result.stdout.strip().splitlines()[-1:] == [expected.format(level=BEST)], result.stderr


def test_import_needs_scipys_sgesdd():
    result = run_python(
        f"""
        import scipy.linalg.cython_lapack as lapack
        lapack.__pyx_capi__.pop("sgesdd")
        try:
            import sorvane.{BEST}.eigenfold
        except ImportError as e:
            print(e)
        """
    )
    assert result.stdout.strip() == "scipy.linalg.cython_lapack does not export expected C function sgesdd"
