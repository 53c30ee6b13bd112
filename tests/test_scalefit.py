"""scalefit: TMM factors against a float64 SciPy reference of the same rules,
bit-identity across paths, thread counts, levels and element types, exact
cases, the treatment of zero and NaN counts and the refusal of counts and library
sizes outside the contract, dispatch, binding, the checks on bad input,
short teams and memory exhaustion in the region."""

import array
import ctypes
import ctypes.util
import importlib
import math
import os

import numpy as np
import pytest
from scipy.stats import rankdata

import sorvane
from conftest import BEST, laid_over, real_allocator, run_python, traceback_names

sf = importlib.import_module(f"sorvane.{BEST}.scalefit")
calc = sf.calc_scalefit

X_DTYPES = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]
LIB_DTYPES = [np.int64, np.uint64, np.float32, np.float64]
X_NAMES = ["int", "unsigned int", "long long", "unsigned long long", "float", "double"]
LIB_NAMES = ["long long", "unsigned long long", "float", "double"]
KEYS = [f"{x}|{l}" for x in X_NAMES for l in LIB_NAMES]
FAR_BELOW = -1e10  # an A_cutoff that keeps every gene with finite counts


def run(X, lib, ref=0, logratio_trim=0.3, sum_trim=0.05, A_cutoff=FAR_BELOW, threads=1, f=calc):
    out = np.full(len(X) if X is not None else 0, -7.0, np.float32)
    f(X, logratio_trim, sum_trim, A_cutoff, ref, out, lib, threads)
    return out


# ---------------------------------------------------------------- the float64 reference


def reference(X, lib, ref, logratio_trim, sum_trim, A_cutoff):
    """TMM against sample `ref` in float64: genes with both counts non-zero
    and mean log expression above the cut-off, trimmed to the ranks
    [⌊n·trim⌋ + 1, n − ⌊n·trim⌋] of log ratio and of mean log expression
    (ties sharing their average rank), weighted by 1 / variance; the factors
    scaled to geometric mean 1, times the library sizes as float32 values."""
    X = np.asarray(X, np.float64)
    L = np.asarray(lib).astype(np.float32).astype(np.float64)
    factors = np.ones(len(X))
    for k in range(len(X)):
        c, r = X[k], X[ref]
        both = (c != 0) & (r != 0)
        c, r = c[both], r[both]
        absE = (np.log2(c / L[k]) + np.log2(r / L[ref])) / 2
        keep = ~(A_cutoff >= absE)
        c, r, absE = c[keep], r[keep], absE[keep]
        logR = np.log2((c / r) * (L[ref] / L[k]))
        n = len(c)
        if not (np.abs(logR) >= 1e-6).any():
            continue
        tL = math.floor(np.float32(n) * np.float32(logratio_trim))
        tS = math.floor(np.float32(n) * np.float32(sum_trim))
        rL, rS = rankdata(logR), rankdata(absE)
        inside = (rL >= tL + 1) & (rL <= n - tL) & (rS >= tS + 1) & (rS <= n - tS)
        weight = 1 / (1 / c[inside] + 1 / r[inside] - 1 / L[k] - 1 / L[ref])
        if weight.sum() != 0:
            factors[k] = 2 ** ((weight * logR[inside]).sum() / weight.sum())
    return factors / np.exp(np.log(factors).mean()) * L


def dataset(rng, samples=9, genes=300, ref=2):
    """Counts below 250 with all-zero genes, zeros in single samples, and ties:
    equal (count, reference count) pairs tie in both rankings, proportional
    pairs in the log ratios. Pairs of different counts with equal products
    would tie only in exact arithmetic; they are zeroed, so that the float32
    and the float64 ranking see the same ties."""
    means = rng.choice([0.5, 2.0, 6.0, 20.0, 60.0], genes)
    X = rng.poisson(np.outer(rng.uniform(0.6, 1.6, samples), means)).astype(np.int64)
    X[:, rng.random(genes) < 0.05] = 0
    X[3, :30] = 2 * X[ref, :30]
    X[4, 40:60] = X[ref, 40:60]
    for k in range(samples):
        seen = {}
        for g in np.flatnonzero((X[k] != 0) & (X[ref] != 0)):
            pair = (X[k, g], X[ref, g])
            if seen.setdefault(pair[0] * pair[1], pair) != pair:
                X[k, g] = 0
    return X


def library_sizes(rng, X, dtype):
    sizes = X.sum(1) * rng.uniform(0.8, 1.25, len(X))
    return (np.round(sizes) if np.dtype(dtype).kind in "iu" else sizes).astype(dtype)


def quiet_cutoff(X, lib, ref, quantile):
    """An A_cutoff in a wide gap between the genes' mean log expressions near
    the given quantile, so float32 and float64 keep the same genes."""
    X = np.asarray(X, np.float64)
    L = np.asarray(lib).astype(np.float32).astype(np.float64)
    values = []
    for k in range(len(X)):
        both = (X[k] != 0) & (X[ref] != 0)
        values.append((np.log2(X[k, both] / L[k]) + np.log2(X[ref, both] / L[ref])) / 2)
    values = np.unique(np.concatenate(values))
    gaps = np.flatnonzero(np.diff(values) > 1e-3)
    i = gaps[np.argmin(np.abs(gaps - quantile * len(values)))]
    return float((values[i] + values[i + 1]) / 2)


CONFIGS = [(0.3, 0.05, None), (0.0, 0.0, None), (0.1, 0.25, 0.2), (0.45, 0.0, 0.5), (0.2, 0.1, 0.05)]


@pytest.mark.parametrize("x_dtype", X_DTYPES)
@pytest.mark.parametrize("lib_dtype", LIB_DTYPES)
def test_matches_reference(rng, x_dtype, lib_dtype):
    ref = 2
    counts = dataset(rng, ref=ref)
    # Floating-point matrices hold quarter counts.
    X = (counts / 4 if np.dtype(x_dtype).kind == "f" else counts).astype(x_dtype)
    lib = library_sizes(rng, X, lib_dtype)
    for logratio_trim, sum_trim, quantile in CONFIGS:
        cutoff = FAR_BELOW if quantile is None else quiet_cutoff(X, lib, ref, quantile)
        expected = reference(X, lib, ref, logratio_trim, sum_trim, cutoff)
        for t in (1, 3):
            got = run(X, lib, ref, logratio_trim, sum_trim, cutoff, t)
            np.testing.assert_allclose(got, expected, rtol=1e-5)
        # The factors before scaling have geometric mean 1.
        assert abs(np.exp(np.log(got / lib.astype(np.float32).astype(np.float64)).mean()) - 1) < 1e-6


# ---------------------------------------------------------------- bit-identity


def bits(a):
    return np.asarray(a).view(np.uint32).tolist()


@pytest.mark.parametrize("key", KEYS)
def test_thread_counts_give_the_serial_bits(rng, key):
    x_dtype = X_DTYPES[X_NAMES.index(key.split("|")[0])]
    lib_dtype = LIB_DTYPES[LIB_NAMES.index(key.split("|")[1])]
    counts = dataset(rng, samples=13, genes=500, ref=2)
    X = (counts / 3 if np.dtype(x_dtype).kind == "f" else counts).astype(x_dtype)
    lib = library_sizes(rng, X, lib_dtype)
    serial = run(X, lib, 2, threads=1)
    assert (serial != -7).all()
    for t in (0, 2, 3, 7, 8, 13, 50, 2**32 - 1):
        assert bits(run(X, lib, 2, threads=t)) == bits(serial), t


@pytest.fixture(params=sorvane.supported_levels())
def any_level(request):
    try:
        return importlib.import_module(f"sorvane.{request.param}.scalefit")
    except ModuleNotFoundError:
        pytest.skip(f"{request.param} is not built")


def test_levels_give_the_same_bits(rng, any_level):
    counts = dataset(rng, samples=11, genes=400, ref=1)
    for x_dtype, lib_dtype in [(np.int32, np.int64), (np.uint64, np.float64), (np.float32, np.float32),
                               (np.float64, np.uint64)]:
        X = (counts / 2).astype(x_dtype) if np.dtype(x_dtype).kind == "f" else counts.astype(x_dtype)
        lib = library_sizes(rng, X, lib_dtype)
        for cutoff in (FAR_BELOW, quiet_cutoff(X, lib, 1, 0.3)):
            for t in (1, 4):
                assert (bits(run(X, lib, 1, 0.3, 0.05, cutoff, t, any_level.calc_scalefit))
                        == bits(run(X, lib, 1, 0.3, 0.05, cutoff, 1))), (x_dtype, lib_dtype, cutoff, t)


# Integers of 2^31, 2^63 and beyond, and values past float32 precision, side
# by side (so that their log ratios are small and every rounding shows): each
# conversion goes straight to the nearest float32, so an integer matrix gives
# the bits of the float32 values it converts to.
WIDE = {
    np.int32: [1, 3, 7, 99, 2**24 + 1, 2**24 + 3, 2**31 - 1, 2**31 - 2**7, 2**31 - 200],
    np.uint32: [1, 3, 7, 99, 2**24 + 3, 2**31, 2**31 + 2**7 + 1, 2**32 - 1, 2**32 - 2**8],
    np.int64: [1, 3, 7, 99, 2**53 + 1, 2**60 + 2**36 + 1, 2**60 + 2**37, 2**60 + 3 * 2**36 + 1, 2**62],
    np.uint64: [1, 3, 7, 99, 2**63, 2**63 + 2**39 + 1, 2**63 + 2**40, 2**64 - 1, 2**64 - 2**40],
}


@pytest.mark.parametrize("x_dtype", list(WIDE))
def test_integer_counts_convert_once_to_float32(rng, x_dtype):
    pool = np.array(WIDE[x_dtype], dtype=x_dtype)
    X = rng.choice(pool, (6, 80))
    X[rng.random(X.shape) < 0.2] = 0
    lib = np.full(6, 2**62, np.uint64) + rng.integers(0, 2**40, 6).astype(np.uint64)
    for trims in ((0.2, 0.1), (0.0, 0.0)):
        for t in (1, 3):
            assert bits(run(X, lib, 3, *trims, threads=t)) == bits(run(X.astype(np.float32), lib, 3, *trims))


@pytest.mark.parametrize("x_dtype, exact, near", [
    (np.uint32, 2**31 + 2**8, 2**31 + 2**7 + 1),
    (np.int64, 2**60 + 2**37, 2**60 + 2**36 + 1),       # through double: 2^60
    (np.uint64, 2**63 + 2**40, 2**63 + 2**39 + 1),      # through double: 2^63
    (np.uint64, 2**64 - 2**40, 2**64 - 2**39 - 1),
])
def test_counts_round_once(x_dtype, exact, near):
    # `near` rounds to `exact`: the sample's genes have the log ratios of equal
    # counts, and the factors are those of the float32 matrix.
    X = np.array([[exact, exact, exact, exact], [near, near, exact // 2, exact // 4], [exact, near, near, exact // 2]],
                 dtype=x_dtype)
    lib = np.array([4.0, 3.0, 5.0]) * exact
    assert np.array_equal(X.astype(np.float32)[0], X.astype(np.float32)[1, :1].repeat(4))
    for t in (1, 3):
        assert bits(run(X, lib, 0, 0.0, 0.0, threads=t)) == bits(run(X.astype(np.float32), lib, 0, 0.0, 0.0))


def test_library_sizes_convert_once_to_float32(rng):
    X = dataset(rng, samples=6, genes=200, ref=0)
    for lib in (np.array([2**60 + 2**36 + 1, 2**60, 2**59 + 1, 3 * 2**58, 2**61 - 1, 2**60 + 5], np.int64),
                np.array([2**64 - 1, 2**63 + 2**39 + 1, 2**63, 2**62 + 7, 2**63 - 1, 2**64 - 2**40], np.uint64),
                np.array([1e5 + 0.1, 2e5 / 3, 3.3e5, 123456.789, 2e5, 1.5e5], np.float64)):
        expected = bits(run(X, lib.astype(np.float32)))
        for t in (1, 4):
            assert bits(run(X, lib, threads=t)) == expected, lib.dtype


def test_types_of_equal_values_agree(rng):
    counts = dataset(rng, samples=7, genes=300, ref=0)
    lib = library_sizes(rng, counts, np.int64)
    # int64 and uint64 library sizes below 2^63; whole-number float64 counts
    # and int64 counts; float32-exact float64 counts and float32 counts.
    assert bits(run(counts, lib)) == bits(run(counts, lib.astype(np.uint64)))
    assert bits(run(counts.astype(np.float64), lib)) == bits(run(counts, lib))
    assert bits(run(counts.astype(np.float64) * 2**40, lib, threads=3)) == bits(run(counts * 2**40, lib))
    exact = (counts / 7).astype(np.float32)
    assert bits(run(exact.astype(np.float64), lib, threads=2)) == bits(run(exact, lib))
    # Counts that differ only past float32 precision give the same factors.
    assert bits(run(exact.astype(np.float64) * (1 + 2.0**-40), lib)) == bits(run(exact, lib))


# ---------------------------------------------------------------- exact cases


@pytest.mark.parametrize("lib, expected", [
    (np.array([2**60 + 2**36 + 1], np.int64), 2.0**60 + 2.0**37),
    (np.array([2**64 - 1], np.uint64), 2.0**64),
    (np.array([1e39]), "library_size[0] = 1e+39 is outside [1.4013e-45, 3.40282e+38]"),  # inf as float32
    (np.array([16777217], np.int64), 16777216.0),
    (np.array([0.1]), float(np.float32(0.1))),
])
def test_one_sample_gives_its_library_size(lib, expected):
    X = np.array([[3, 0, 5, 8]], np.int32)
    for t in (0, 1, 8):
        if isinstance(expected, str):
            with pytest.raises(ValueError) as excinfo:
                run(X, lib, threads=t)
            assert str(excinfo.value) == expected
        else:
            assert run(X, lib, threads=t)[0] == expected


@pytest.mark.parametrize("multiples", [[1, 2, 4, 0.5, 8], [1, 3, 5, 7, 1.5]])
def test_proportional_samples_give_their_library_sizes(multiples):
    # Rows that are multiples of the reference with library sizes in the same
    # ratios: every log ratio is 0 within rounding, every factor exactly 1.
    base = np.array([2, 4, 0, 6, 10, 30, 8, 12, 2, 4], np.float64)
    X = np.outer(multiples, base)
    lib = np.array(multiples) * 1000
    for x_dtype in (np.float64, np.float32):
        for t in (1, 3):
            assert bits(run(X.astype(x_dtype), lib, threads=t)) == bits(lib.astype(np.float32))


def test_worked_example():
    # Positions 1 and 3 tie in log ratio (both quotients are the float32 of
    # 0.9); the trims keep positions 0 and 2.
    X = np.array([[10, 20, 0, 40, 50, 60], [12, 18, 5, 50, 45, 90]], np.int64)
    lib = np.array([180, 220], np.int64)
    out = run(X, lib, 0, 0.3, 0.05)
    factor = (out[1] / 220) / (out[0] / 180)
    assert abs(factor - 1.01575) < 5e-6
    # With equal library sizes a sample of four times the reference gets 4:
    # the scale is exp(−ln 4 / 2).
    out = run(np.array([[3, 5, 7], [12, 20, 28]], np.int32), np.array([50.0, 50.0]))
    np.testing.assert_allclose(out, [25, 100], rtol=1e-6)


LIBM = ctypes.CDLL(ctypes.util.find_library("m"))
for _name in ("logf", "expf"):
    getattr(LIBM, _name).restype = ctypes.c_float
    getattr(LIBM, _name).argtypes = [ctypes.c_float]


def scaled(factors, lib):
    """The final scaling in float32 with the C library's logf and expf: four
    partial sums over whole groups of four, combined as (p0 + p2) + (p1 + p3),
    then the rest one by one; a plain sum for three samples or fewer."""
    f32 = np.float32
    logs = [f32(LIBM.logf(float(f))) for f in factors]
    n, total = len(factors), f32(0)
    whole = n - n % 4 if n >= 4 else 0
    if whole:
        parts = [f32(0)] * 4
        for i in range(whole):
            parts[i % 4] = f32(parts[i % 4] + logs[i])
        total = f32(f32(parts[0] + parts[2]) + f32(parts[1] + parts[3]))
    for i in range(whole, n):
        total = f32(total + logs[i])
    scale = f32(LIBM.expf(float(f32(-total / f32(n)))))
    return np.array([f32(f32(f * scale) * f32(size)) for f, size in zip(factors, lib)], np.float32)


@pytest.mark.parametrize("samples", range(1, 14))
def test_final_scaling_order(rng, samples):
    # Samples 2^a times the reference with equal library sizes have the exact
    # factors 2^a when a is a power of two (or 0): every log ratio is a, and
    # a × weight is exact, so the weighted mean is a.
    for _ in range(4):
        powers = rng.choice([0, 1, -1, 2, -2, 4, -4, 8, -8, 16, -16, 32, -32], samples)
        powers[0] = 0
        base = rng.integers(1, 30, 25)
        X = np.array([base * 2.0**a for a in powers])
        lib = np.full(samples, rng.uniform(1e3, 1e6), np.float32)
        expected = scaled([2.0**a for a in powers], lib)
        for t in (1, 3):
            assert bits(run(X, lib, threads=t)) == bits(expected), powers


# ---------------------------------------------------------------- trims and cut-off


def two_samples(rng):
    X = rng.integers(1, 60, (2, 40)).astype(np.float64)
    X[1, :5] = X[0, :5] * 2
    return X, np.array([1500.0, 1700.0])


@pytest.mark.parametrize("logratio_trim, sum_trim, A_cutoff, same_as", [
    (np.nan, 0.0, FAR_BELOW, "untrimmed"),           # a NaN product keeps every rank
    (0.0, np.nan, FAR_BELOW, "untrimmed"),
    (1e30, 0.0, FAR_BELOW, "untrimmed"),             # a product beyond 2^63 too
    (-np.inf, 0.0, FAR_BELOW, "untrimmed"),
    (-0.02, -0.02, FAR_BELOW, "untrimmed"),          # truncates to 0
    (-1.5 / 40, 0.0, FAR_BELOW, "untrimmed"),        # to −1: bounds 0 and n + 1
    (-2.5 / 40, 0.0, FAR_BELOW, "one"),              # to −2: the lower bound wraps past every rank
    (0.5, 0.0, FAR_BELOW, "one"),                    # n = 40: bounds 21 and 20 cross
    (0.0, 1.2, FAR_BELOW, "one"),
    (0.0, 0.0, np.nan, "untrimmed"),                 # a NaN cut-off keeps every gene
    (0.0, 0.0, -np.inf, "untrimmed"),
    (0.0, 0.0, 1e30, "one"),                         # no gene above it
])
def test_trim_and_cutoff_edges(rng, logratio_trim, sum_trim, A_cutoff, same_as):
    X, lib = two_samples(rng)
    expected = run(X, lib, 0, 0.0, 0.0) if same_as == "untrimmed" else lib.astype(np.float32)
    assert run(X, lib, 0, 0.0, 0.0)[0] != lib[0]
    for t in (1, 2):
        assert bits(run(X, lib, 0, logratio_trim, sum_trim, A_cutoff, t)) == bits(expected)


def test_cutoff_is_strict(rng):
    # Powers of two: the gene with both counts 4 of 1024 has a mean log
    # expression of exactly −8.
    X = rng.integers(1, 60, (2, 30)).astype(np.int64)
    X[:, 7] = 4
    lib = np.array([1024, 1024], np.int64)
    without = X.copy()
    without[1, 7] = 0
    assert bits(run(X, lib, A_cutoff=-8.0)) == bits(run(without, lib, A_cutoff=-8.0))
    assert bits(run(X, lib, A_cutoff=-8.000001)) != bits(run(without, lib, A_cutoff=-8.000001))


# ---------------------------------------------------------------- counts that are no counts


@pytest.mark.parametrize("x_dtype", [np.float32, np.float64])
@pytest.mark.parametrize("where", ["sample", "reference", "both"])
@pytest.mark.parametrize("value", [-0.0, 1e-50, np.nan])
def test_nan_signed_zero_and_tiny_counts_skip_their_gene(rng, x_dtype, where, value):
    # 1e-50 is no zero in float64 but 0 in float32: its mean log expression
    # is −∞, and the cut-off drops it. A NaN counts as zero (it was refused).
    X = rng.integers(1, 50, (4, 30)).astype(x_dtype)
    lib = np.array([900.0, 1000.0, 1100.0, 800.0])
    rows = {"sample": [2], "reference": [1], "both": [1, 2]}[where]
    zeroed, odd = X.copy(), X.copy()
    zeroed[rows, 5] = 0
    odd[rows, 5] = value
    for t in (1, 2, 3, 8):
        assert bits(run(odd, lib, 1, threads=t)) == bits(run(zeroed, lib, 1)), t


BOUNDS = {np.int32: "[0, 2147483648)", np.int64: "[0, 9223372036854775808)", np.float32: "[0, 3.40282e+38]",
          np.float64: "[0, 3.40282e+38]"}
LIBRARY_BOUNDS = "[1.4013e-45, 3.40282e+38]"


@pytest.mark.parametrize("x_dtype", [np.int32, np.int64, np.float64])
@pytest.mark.parametrize("genes", [60, 400])
def test_negative_counts_are_refused_at_the_first_read(rng, x_dtype, genes):
    # Before: NaN log ratios, ranked after every number, and NaN in every
    # sample when two of them stayed inside the trims.
    X = rng.integers(1, 50, (3, genes)).astype(x_dtype)
    lib = np.array([3000, 2500, 2800], np.int64)
    negative = X.copy()
    negative[2, 10] = -5
    expected = f"X[{2 * genes + 10}] = -5 is outside {BOUNDS[x_dtype]}"
    for trims in ((0.1, 0.1), (1.5 / genes, 0.0)):
        for t in (1, 3):
            with pytest.raises(ValueError) as excinfo:
                run(negative, lib, 0, *trims, threads=t)
            assert str(excinfo.value) == expected
        negative[2, 11] = -7


def outside_the_contract(rng, case):
    """X (9 × 200 float64, some genes without reference counts), library
    sizes, the reference sample and the expected message of each case."""
    X = rng.integers(0, 40, (9, 200)).astype(np.float64)
    lib, ref = rng.uniform(3000, 5000, 9), 0
    if case == "negative counts":
        X[rng.random(X.shape) < 0.2] *= -1
        pos = np.flatnonzero((X < 0) & (X[ref] != 0))[0]
        return X, lib, ref, f"X[{pos}] = {X.flat[pos]:g} is outside {{bounds}}"
    if case == "infinite counts":
        X[3, :50] = np.inf
        pos = 600 + np.flatnonzero(X[ref] != 0)[0]
        return X, lib, ref, f"X[{pos}] = inf is not finite (sample 3, gene {pos - 600})"
    if case == "negative count below float32":  # −0 as float32
        X[6, 20:] = -1e-50
        pos = 1200 + 20 + np.flatnonzero(X[ref, 20:] != 0)[0]
        return X, lib, ref, f"X[{pos}] = -1e-50 is outside {{bounds}}"
    if case == "-inf count, float32":
        X[4, 9], X[0, 9] = -np.inf, 7
        return X.astype(np.float32), lib, ref, "X[809] = -inf is not finite (sample 4, gene 9)"
    if case == "negative reference count after a NaN one":
        ref = 5
        X[ref, [7, 8]] = [np.nan, -3]
        X[2, [7, 8]] = [-1, 5]  # not read: the reference's NaN is a zero
        return X, lib, ref, "X[1008] = -3 is outside {bounds}"
    if case == "zero library size":
        lib[4] = 0
        return X, lib, ref, f"library_size[4] = 0 is outside {LIBRARY_BOUNDS}"
    if case == "zero reference library size":
        lib[0] = 0
        return X, lib, ref, f"library_size[0] = 0 is outside {LIBRARY_BOUNDS}"
    if case == "negative library size":
        lib[5] = -lib[5]
        return X, lib, ref, f"library_size[5] = {lib[5]:g} is outside {LIBRARY_BOUNDS}"
    if case == "NaN library size":
        lib[7] = np.nan
        return X, lib, ref, "library_size[7] = nan is not finite"
    assert case == "library size below float32"  # 0 as float32
    lib[3] = 1e-50
    return X, lib, ref, f"library_size[3] = 1e-50 is outside {LIBRARY_BOUNDS}"


@pytest.mark.parametrize("case", ["negative counts", "zero library size", "zero reference library size",
                                  "negative library size", "infinite counts", "negative count below float32",
                                  "-inf count, float32", "negative reference count after a NaN one",
                                  "NaN library size",
                                  "library size below float32"])
def test_outside_the_contract_is_refused_the_same_everywhere(rng, case):
    # Counts the call reads (the reference row, and each sample's counts
    # where the reference's is non-zero) must be 0 (NaN counts as 0) or
    # positive and finite as float32, library sizes positive and finite as
    # float32: the first position outside is named whatever the thread count.
    # Before: NaN, 0, negative or infinite factors as success. Library sizes
    # and the reference row are refused before anything is written.
    X, lib, ref, message = outside_the_contract(rng, case)
    early = "library" in case or "reference count" in case
    for x_dtype in (X.dtype, np.int64) if case == "negative counts" or "library" in case else (X.dtype,):
        Xt = X.astype(x_dtype)
        expected = message.format(bounds=BOUNDS[Xt.dtype.type])
        for t in (1, 2, 5, 9):
            out = np.full(9, -7, np.float32)
            with pytest.raises(ValueError) as excinfo:
                calc(Xt, 0.3, 0.05, FAR_BELOW, ref, out, lib, t)
            assert str(excinfo.value) == expected, t
            assert not early or (out == -7).all()


@pytest.mark.parametrize("case, expected", [
    ("counts far below 1", None),            # subnormal in float32: 1 / count overflows
    ("one sample far below", None),
    ("reference far below, another far above", None),  # count ratios beyond float32
    ("float64 count below float32, NaN cut-off", None),  # zero in float32, as its reference treats it
    ("float64 count beyond float32", "X[105] = 1e+39 is outside [0, 3.40282e+38]"),
    ("result beyond float32", "scalefit[1] = 4.7622e+38 is outside [0, 3.40282e+38]"),
])
def test_magnitudes_beyond_float32_are_computed_or_refused(case, expected):
    # Positive finite counts and library sizes: float64 where float32 would
    # over- or underflow (before: NaN everywhere, or factors of 1), refused
    # where the count or the result has no float32 value.
    X = np.random.default_rng(11).integers(1, 60, (4, 50)).astype(np.float64)
    lib, settings = X.sum(1), (0.3, 0.05, FAR_BELOW)
    if case == "counts far below 1":
        X = (X * 2.0**-135).astype(np.float32)
    elif case == "one sample far below":
        X = X.astype(np.float32)
        X[1] *= np.float32(1e-40)
    elif case == "reference far below, another far above":
        X[0] *= 2.0**-140
        X[1] *= 2.0**100
        X = X.astype(np.float32)
    elif case.startswith("float64 count"):
        X[2, 5] = 1e-50 if "below" in case else 1e39
        settings = (0.0, 0.0, np.nan if "below" in case else FAR_BELOW)
    else:
        X, lib = np.array([X[0], 2 * X[0], X[0]]), np.full(3, 3e38)
    if case not in ("float64 count beyond float32", "result beyond float32"):
        lib = X.sum(1, dtype=np.float64)
    if expected:
        with pytest.raises(ValueError) as excinfo:
            run(X, lib, 0, *settings)
        assert str(excinfo.value) == expected
        return
    out = run(X, lib, 0, *settings)
    np.testing.assert_allclose(out, reference(np.where(X < 1e-45, 0, X), lib, 0, *settings), rtol=1e-5)
    assert bits(run(X, lib, 0, *settings, threads=3)) == bits(out)


# ---------------------------------------------------------------- dispatch and binding


def test_module_table_and_names():
    assert [n for n in vars(sf) if not n.startswith("_")] == ["calc_scalefit"]
    assert list(calc.__signatures__) == KEYS
    with pytest.raises(TypeError):
        calc.__signatures__["int|double"] = None
    assert calc["unsigned int|double"].__qualname__ == "calc_scalefit[const unsigned int[:, ::1],double[::1]]"
    assert calc["long long|float"].__qualname__ == "calc_scalefit[const long long[:, ::1],float[::1]]"
    assert calc["unsigned int", "double"] is calc.__signatures__["unsigned int|double"]
    assert calc[float, float] is calc.__signatures__["float|float"]
    assert calc.__module__ == calc["double|double"].__module__ == f"sorvane.{BEST}.scalefit"
    with pytest.raises(KeyError):
        calc["int|int"]


def test_import_binds_nothing():
    # The module stands alone: importing it loads neither NumPy nor coreops.
    result = run_python(f"""
        import sys
        import sorvane.{BEST}.scalefit
        print('numpy' in sys.modules, sorted(m for m in sys.modules if m.startswith('sorvane.x86_')))
        """)
    assert result.stdout.strip() == f"False ['sorvane.{BEST}', 'sorvane.{BEST}.scalefit']", result.stderr


def test_dispatch_names_types_from_dtypes_buffers_and_none():
    X = np.array([[4, 5, 0, 8], [8, 10, 3, 15]], np.uint32)
    lib = np.array([100.0, 150.0])
    expected = run(X, lib, f=calc["unsigned int|double"])
    # Keywords, memoryviews and array.array name the same variant.
    out = np.zeros(2, np.float32)
    calc(X, 0.3, 0.05, FAR_BELOW, 0, out, library_size=lib, num_threads=1)
    assert bits(out) == bits(expected)
    out = np.zeros(2, np.float32)
    calc(library_size=array.array("d", lib), X=memoryview(X), logratio_trim=0.3, sum_trim=0.05, A_cutoff=FAR_BELOW,
         ref_sample=0, scalefit=out, num_threads=2)
    assert bits(out) == bits(expected)
    # int64 as the platform's long, read-only X.
    Xl = X.astype("l")
    Xl.flags.writeable = False
    assert bits(run(Xl, lib)) == bits(run(X.astype(np.int64), lib, f=calc["long long|double"]))
    # A transposed X is named by its dtype, then refused by the variant.
    with pytest.raises(ValueError):
        run(np.ascontiguousarray(X.T).T, lib)


def args(X=None, lib=None):
    return X, 0.3, 0.05, 0.0, 0, np.zeros(2, np.float32), lib


X2 = np.ones((2, 3), np.int32)
LIB2 = np.ones(2)
RO = np.ones(2)
RO.flags.writeable = False
RO_OUT = np.zeros(2, np.float32)
RO_OUT.flags.writeable = False


@pytest.mark.parametrize("call, error, message", [
    (lambda: calc(X2), TypeError, "Expected at least 8 arguments, got 1"),
    (lambda: calc(*args(X2)[:6]), TypeError, "Expected at least 8 arguments, got 6"),
    (lambda: calc(library_size=LIB2), TypeError, "Expected at least 8 arguments, got 0"),
    (lambda: calc([[1, 2]], *args(lib=LIB2)[1:], 1), TypeError, "Function call with ambiguous argument types"),
    (lambda: calc(np.ones((2, 3), np.int16), *args(lib=LIB2)[1:], 1), TypeError,
     "Function call with ambiguous argument types"),
    (lambda: calc(np.ones(3, np.int32), *args(lib=LIB2)[1:], 1), TypeError,
     "Function call with ambiguous argument types"),
    (lambda: calc(*args(X2, np.ones(2, np.int32)), 1), TypeError, "Function call with ambiguous argument types"),
    (lambda: calc(*args(X2, np.ones(2, np.float16)), 1), TypeError, "Function call with ambiguous argument types"),
    (lambda: calc(*args(X2, LIB2)), TypeError, "calc_scalefit() takes exactly 8 positional arguments (7 given)"),
    (lambda: calc(*args(X2, LIB2), 1, 1), TypeError, "calc_scalefit() takes exactly 8 positional arguments (9 given)"),
    (lambda: calc["int|double"](*args(X2)[:6], num_threads=1), TypeError,
     "calc_scalefit() takes exactly 8 positional arguments (6 given)"),
    (lambda: calc(*args(X2, LIB2), 1, bogus=1), TypeError,
     "calc_scalefit() got an unexpected keyword argument 'bogus'"),
    (lambda: calc(*args(X2, LIB2), 1, X=X2), TypeError,
     "calc_scalefit() got multiple values for keyword argument 'X'"),
    (lambda: calc(X2, 0.3, 0.05, 0.0, -1, np.zeros(2, np.float32), LIB2, 1), OverflowError,
     "can't convert negative value to unsigned int"),
    (lambda: calc(X2, 0.3, 0.05, 0.0, 2**32, np.zeros(2, np.float32), LIB2, 1), OverflowError,
     "value too large to convert to unsigned int"),
    (lambda: calc(*args(X2, LIB2), -1.5), OverflowError, "can't convert negative value to unsigned int"),
    (lambda: calc(*args(X2, LIB2), "2"), TypeError, "an integer is required"),
    (lambda: calc["int|double"](np.ones((2, 3)), *args(lib=LIB2)[1:], 1), ValueError,
     "Buffer dtype mismatch, expected 'const int' but got 'double'"),
    (lambda: calc["int|double"](*args(X2, np.ones(2, np.int64)), 1), ValueError,
     "Buffer dtype mismatch, expected 'double' but got 'long'"),
    (lambda: calc(X2, 0.3, 0.05, 0.0, 0, np.zeros(2), LIB2, 1), ValueError,
     "Buffer dtype mismatch, expected 'float' but got 'double'"),
    (lambda: calc["int|double"](np.ones(3, np.int32), *args(lib=LIB2)[1:], 1), ValueError,
     "Buffer has wrong number of dimensions (expected 2, got 1)"),
    (lambda: calc(np.ones((2, 3), ">i4"), *args(lib=LIB2)[1:], 1), ValueError,
     "Big-endian buffer not supported on little-endian compiler"),
    # The first failure in argument order is the one reported.
    (lambda: calc["int|double"](np.ones((2, 3)), *args(lib=LIB2)[1:], -1), ValueError,
     "Buffer dtype mismatch, expected 'const int' but got 'double'"),
])
def test_dispatch_and_binding_errors(call, error, message):
    with pytest.raises(error) as excinfo:
        call()
    assert str(excinfo.value) == message


def test_argument_conversions():
    X = np.array([[4, 5, 9, 8], [8, 10, 3, 15], [1, 2, 3, 4]], np.int32)
    lib = np.array([100.0, 150.0, 90.0])
    expected = run(X, lib, 1, 0.0, 0.0, 0.0)
    # Integers as floats, floats truncated toward zero as integers.
    assert bits(run(X, lib, 1.9, 0, 0, 0, threads=2.7)) == bits(expected)
    with pytest.raises(TypeError):
        run(X, lib, 1, "0.3")
    # Read-only outputs and library sizes are refused; scalefit is untouched.
    with pytest.raises(ValueError):
        calc(X, 0.3, 0.05, 0.0, 0, RO_OUT, lib, 1)
    out = np.full(3, 5.0, np.float32)
    ro = lib.copy()
    ro.flags.writeable = False
    with pytest.raises(ValueError):
        calc(X, 0.3, 0.05, 0.0, 0, out, ro, 1)
    assert (out == 5).all()


@pytest.mark.parametrize("X, ref, out_len, lib, message", [
    (None, 0, 2, LIB2, "Cannot create native.array from NULL pointer"),
    (np.zeros((0, 3), np.int32), 0, 2, LIB2, "Cannot create native.array from NULL pointer"),
    (np.zeros((2, 0), np.int32), 0, 2, LIB2, "Cannot create native.array from NULL pointer"),
    (np.zeros((0, 3), np.int32), 7, 0, None, "Cannot create native.array from NULL pointer"),
    (X2, 2, 2, LIB2, "ref_sample = 2 is outside [0, 1]"),
    (X2, 4294967295, 2, LIB2, "ref_sample = 4294967295 is outside [0, 1]"),
    (X2, 0, 1, LIB2, "scalefit has 1 entries; at least 2 are needed"),
    (X2, 0, 0, LIB2, "scalefit has 0 entries; at least 2 are needed"),
    (X2, 0, 2, np.ones(1), "library_size has 1 entries; at least 2 are needed"),
    (X2, 0, 2, None, "library_size has 0 entries; at least 2 are needed"),
])
def test_empty_matrices_and_bad_sizes_are_refused_before_anything_is_written(X, ref, out_len, lib, message):
    out = np.full(out_len, 5.0, np.float32) if out_len else None
    for t in (1, 4):
        with pytest.raises(ValueError) as excinfo:
            calc(X, 0.3, 0.05, 0.0, ref, out, lib, t)
        assert str(excinfo.value) == message
        assert f"sorvane.{BEST}.scalefit.calc_scalefit" in traceback_names(excinfo)
        if out is not None:
            assert (out == 5).all()


def test_outputs_beyond_the_samples_are_untouched():
    X = np.array([[4, 5, 9, 8], [8, 10, 3, 15]], np.int64)
    out = np.full(4, 5.0, np.float32)
    calc(X, 0.3, 0.05, 0.0, 1, out, np.array([100, 120, -1, -1], np.int64), 2)
    assert out[2:].tolist() == [5.0, 5.0] and (out[:2] != 5).all()


def over_case(rng, x_dtype, lib_dtype):
    """Six samples of float counts (some floats are read as counts below) and
    their library sizes."""
    X = rng.negative_binomial(5, 0.05, size=(6, 40)).astype(x_dtype)
    return X, X.sum(1, dtype=np.float64).astype(lib_dtype)


@pytest.mark.parametrize("x_dtype, lib_dtype, source, where", [
    (np.float32, np.float32, "library_size", "same"),  # factors scaled by themselves
    (np.float32, np.int64, "library_size", 0),
    (np.float32, np.float64, "library_size", "last"),
    (np.float32, np.float32, "library_size", "first"),
    (np.float32, np.float32, "X", 0),  # the first sample's counts
    (np.int32, np.int64, "X", "row"),
    (np.float64, np.float64, "X", "last"),
    (np.uint32, np.float32, "X", "first"),
])
@pytest.mark.parametrize("threads", [1, 3])
def test_scalefit_over_an_input_is_refused_before_anything_is_written(rng, x_dtype, lib_dtype, source, where, threads):
    # The factors are written while other samples' counts are read, and the
    # scaling reads the library sizes after every factor: unscaled factors
    # (≈ 1 for a library size in the tens of thousands) would come back.
    X, lib = over_case(rng, x_dtype, lib_dtype)
    args = dict(X=X, library_size=lib)
    if where == "same":
        args["scalefit"], buffer = lib, lib.view(np.uint8)
    else:
        args[source], args["scalefit"], buffer = laid_over(args[source], np.zeros(len(X), np.float32), where)
    before = buffer.copy()
    with pytest.raises(ValueError) as excinfo:
        calc(args["X"], 0.3, 0.05, FAR_BELOW, 0, args["scalefit"], args["library_size"], threads)
    assert str(excinfo.value) == f"scalefit shares memory with {source}"
    np.testing.assert_array_equal(buffer, before)


@pytest.mark.parametrize("source, where, length", [
    ("library_size", "after", 6), ("library_size", "before", 6), ("X", "after", 6), ("X", "before", 6),
    ("library_size", -24, 10),  # its last four entries, over the sizes, are not written
])
def test_scalefit_beside_an_input_gives_the_same_bits(rng, source, where, length):
    X, lib = over_case(rng, np.float32, np.float32)
    for threads in (1, 2, 3, 8):
        want = run(X, lib, threads=threads)
        args = dict(X=X.copy(), library_size=lib.copy())
        args[source], out, buffer = laid_over(args[source], np.zeros(length, np.float32), where)
        calc(args["X"], 0.3, 0.05, FAR_BELOW, 0, out, args["library_size"], threads)
        np.testing.assert_array_equal(bits(out[:6]), bits(want))
        np.testing.assert_array_equal(args["X"], X)
        np.testing.assert_array_equal(args["library_size"], lib)


# ---------------------------------------------------------------- short teams and memory exhaustion


@pytest.mark.teams
def test_short_team_gives_the_serial_result():
    result = run_python(
        f"""
        import numpy as np
        from sorvane.{BEST} import scalefit as sf
        rng = np.random.default_rng(3)
        X = rng.poisson(5, (37, 300)).astype(np.int32)
        lib = X.sum(1).astype(np.float64) * rng.uniform(0.9, 1.1, 37)
        outs = []
        for t in (1, 8, 37):
            out = np.full(37, -7, np.float32)
            sf.calc_scalefit(X, 0.3, 0.05, -1e10, 5, out, lib, t)
            outs.append(out.tobytes())
        print(outs[0] == outs[1] == outs[2], (np.frombuffer(outs[0], np.float32) != -7).all())
        """,
        env={"OMP_THREAD_LIMIT": "2"},
    )
    assert result.stdout.split() == ["True", "True"], result.stderr


MEMORY = """
import os, resource, traceback
os.sched_setaffinity(0, {cpus})  # before OpenMP counts the processors
import numpy as np
from sorvane.{level} import scalefit as sf

def size():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize"))

samples, genes = 8, 4_000_000
X = np.ones((samples, genes), np.int32)
lib = np.full(samples, 3, np.int64)
scratch = genes * 40                       # one scratch set: 160 MB, in arrays of 16 and 32 MB
sf.calc_scalefit(np.ones((2, 4), np.int32), 0.3, 0.05, 0.0, 0, np.zeros(2, np.float32), lib, 2)
base = size() + 4 * (samples + genes) + (8 << 20)
resource.setrlimit(resource.RLIMIT_AS, ({limit}, resource.RLIM_INFINITY))
out = np.full(samples, -7, np.float32)
try:
    sf.calc_scalefit(X, 0.3, 0.05, 0.0, 0, out, lib, {threads})
except MemoryError as e:
    names = [frame.name for frame in traceback.extract_tb(e.__traceback__)]
    print("MemoryError", names[-1], sorted(set(out.tolist())), out[:4].tolist() == [out[0]] * 4)
else:
    print("no error", sorted(set(out.tolist())))
"""


@real_allocator
@pytest.mark.teams
@pytest.mark.parametrize("cpus", ["one", "all"])
def test_memory_exhaustion_in_the_region_skips_the_scaling(cpus):
    # Room for one scratch set (and a quarter, less than the second thread
    # needs even with its malloc arena's reserve), and each thread keeps its
    # set until the region ends: the thread that sizes its set first writes
    # the unscaled factors of its block (1: every row equals the reference),
    # the other computes nothing. Should both fail half-way, no block is
    # written. The error is raised after the region, without the scaling
    # (which would give 3).
    # A team of one thread keeps one set for both blocks: then the room
    # suffices and the call succeeds. On one CPU that is the only team; on
    # more, other work may leave this call one CPU, so either outcome is right.
    prefix = f"MemoryError sorvane.{BEST}.scalefit.calc_scalefit"
    one_thread = "no error [3.0]"
    two_threads = (f"{prefix} [-7.0, 1.0] True", f"{prefix} [-7.0] True")
    allowed = sorted(os.sched_getaffinity(0))
    result = run_python(MEMORY.format(level=BEST, limit="base + scratch + scratch // 4", threads=2,
                                      cpus=set(allowed[:1] if cpus == "one" else allowed)))
    if cpus == "one" or len(allowed) < 2:
        assert result.stdout.strip() == one_thread, result.stderr
    else:
        assert result.stdout.strip() in (one_thread, *two_threads), result.stderr


@pytest.mark.teams
@real_allocator
def test_memory_exhaustion_on_the_serial_path_leaves_scalefit_unchanged():
    result = run_python(MEMORY.format(level=BEST, limit="base + scratch // 2", threads=1,
                                      cpus=set(os.sched_getaffinity(0))))
    assert result.stdout.strip() == f"MemoryError sorvane.{BEST}.scalefit.calc_scalefit [-7.0] True", result.stderr
