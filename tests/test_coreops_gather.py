"""coreops gathers and concatenations: parallel_subset_1d_native,
parallel_subset_2d_native, csr_hstack, concatenate_indptrs_int32/int64 and
concatenate_dense, with the wake-up socket that stops a long copy on Ctrl-C."""

import threading
import types

import numpy as np
import pytest
import scipy.sparse as sp
from conftest import BEST, load, run_python, traceback_names

c = load("coreops")

ALL_THREADS = (0, 1, 2, 3, 8)
VALUES = (np.uint32, np.uint64)
INDEXES = (np.int32, np.uint32, np.int64, np.uint64)
C_NAMES = {
    np.int32: "int",
    np.uint32: "unsigned int",
    np.int64: "long long",
    np.uint64: "unsigned long long",
}
AMBIGUOUS = "Function call with ambiguous argument types"


# ---------------------------------------------------------------- gathers


@pytest.mark.parametrize("threads", ALL_THREADS)
@pytest.mark.parametrize("index", INDEXES)
@pytest.mark.parametrize("value", VALUES)
def test_subset_1d_matches_fancy_indexing(value, index, threads, rng):
    x = rng.integers(0, np.iinfo(value).max, 1000, dtype=value, endpoint=True)
    idx = rng.integers(0, len(x), 777).astype(index)
    idx[:5] = [0, 999, 3, 3, 3]  # both ends and repeats
    out = np.full(len(idx) + 5, 7, value)  # positions past len(indices) keep their values
    assert c.parallel_subset_1d_native(x, idx, out, threads) is None
    np.testing.assert_array_equal(out[: len(idx)], x[idx])
    assert (out[len(idx) :] == 7).all()


@pytest.mark.parametrize("threads", ALL_THREADS)
@pytest.mark.parametrize("index", INDEXES)
@pytest.mark.parametrize("value", VALUES)
def test_subset_2d_matches_fancy_indexing(value, index, threads, rng):
    x = rng.integers(0, 1000, (300, 5), dtype=value)
    idx = rng.integers(0, len(x), 123).astype(index)
    idx[:3] = [299, 0, 299]
    out = np.full((len(idx) + 2, 7), 9, value)  # wider and longer than needed
    assert c.parallel_subset_2d_native(x, idx, out, threads) is None
    np.testing.assert_array_equal(out[: len(idx), :5], x[idx])
    assert (out[len(idx) :] == 9).all() and (out[:, 5:] == 9).all()


@pytest.mark.parametrize("fn", ["parallel_subset_1d_native", "parallel_subset_2d_native"])
@pytest.mark.parametrize("threads", [0, 1, 8])
def test_subset_of_nothing_writes_nothing(fn, threads):
    shape = (4,) if fn.endswith("1d_native") else (4, 2)
    out = np.full(shape, 5, np.uint32)
    f = getattr(c, fn)
    x = np.zeros(shape, np.uint32)
    assert f(x, np.array([], np.int64), out, threads) is None
    assert f(x, None, out, threads) is None
    assert f(None, np.array([], np.int32), None, threads) is None  # uint32 variant, nothing to do
    assert (out == 5).all()


def test_subset_2d_zero_columns_writes_nothing():
    out = np.zeros((2, 0), np.uint64)
    c.parallel_subset_2d_native(np.zeros((3, 0), np.uint64), np.array([2, 0]), out, 2)


def test_subset_uint32_values_with_int64_indices_use_their_variant():
    f = c.parallel_subset_1d_native
    assert list(f.__signatures__)[:4] == [
        "unsigned int|int",
        "unsigned int|unsigned int",
        "unsigned int|long long",
        "unsigned int|unsigned long long",
    ]
    assert (
        f.__signatures__["unsigned int|long long"].__qualname__
        == "parallel_subset_1d_native[const unsigned int[::1],const long long[::1],unsigned int[::1]]"
    )
    assert f.__signatures__["unsigned long long|int"].__name__ == "__pyx_fuse_1_0parallel_subset_1d_native"
    assert (
        c.parallel_subset_2d_native.__signatures__["unsigned int|int"].__qualname__
        == "parallel_subset_2d_native[const unsigned int[:, ::1],const int[::1],unsigned int[:, ::1]]"
    )
    x = np.arange(10, dtype=np.uint32)
    a, b = np.zeros(3, np.uint32), np.zeros(3, np.uint32)
    f.__signatures__["unsigned int|long long"](x, np.array([9, 0, 4], np.int64), a, 2)
    f(x, np.array([9, 0, 4], np.int32), b, 2)
    np.testing.assert_array_equal(a, [9, 0, 4])
    np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize(
    "x, idx",
    [
        (np.zeros(4, np.int32), np.zeros(2, np.int32)),  # signed values
        (np.zeros(4, np.float32), np.zeros(2, np.int32)),
        (np.zeros(4, np.uint32), np.zeros(2, np.float64)),
        (np.zeros(4, np.uint16), np.zeros(2, np.int32)),
        ([1, 2, 3], np.zeros(2, np.int32)),
        (np.zeros((4, 1), np.uint32), np.zeros(2, np.int32)),  # 2-D into the 1-D function
    ],
)
def test_subset_1d_unsupported_types_are_ambiguous(x, idx):
    with pytest.raises(TypeError, match=AMBIGUOUS):
        c.parallel_subset_1d_native(x, idx, np.zeros(2, np.uint32), 1)


def test_subset_2d_unsupported_types_are_ambiguous():
    for x, idx in [(np.zeros((4, 2), np.int32), np.zeros(2, np.int32)), (np.zeros((4, 2), np.uint32), np.zeros(2))]:
        with pytest.raises(TypeError, match=AMBIGUOUS):
            c.parallel_subset_2d_native(x, idx, np.zeros((2, 2), np.uint32), 1)


def test_subset_missing_deciding_argument():
    with pytest.raises(TypeError, match=r"^Expected at least 4 arguments, got 1$"):
        c.parallel_subset_1d_native(np.zeros(3, np.uint32))
    with pytest.raises(TypeError, match=r"takes exactly 4 positional arguments \(3 given\)"):
        c.parallel_subset_2d_native(np.zeros((3, 1), np.uint32), np.zeros(1, np.int32), np.zeros((1, 1), np.uint32))


def test_subset_output_of_another_type_is_refused_before_writing():
    out = np.full(3, 5, np.uint64)
    with pytest.raises(ValueError, match="Buffer dtype mismatch"):
        c.parallel_subset_1d_native(np.arange(5, dtype=np.uint32), np.array([1, 2, 3]), out, 2)
    assert (out == 5).all()
    with pytest.raises(OverflowError, match="can't convert negative value to unsigned int"):
        c.parallel_subset_1d_native(np.arange(5, dtype=np.uint32), np.array([1]), np.zeros(1, np.uint32), -1)


@pytest.mark.parametrize("threads", [1, 3, 8])
@pytest.mark.parametrize(
    "index, bad, text",
    [
        (np.int32, -1, "-1"),
        (np.int64, 10, "10"),
        (np.uint64, 2**64 - 1, "18446744073709551615"),
        (np.uint32, 2**31, "2147483648"),  # would be a negative 32-bit position
    ],
)
def test_subset_index_outside_input_raises_before_writing(index, bad, text, threads):
    x = np.arange(10, dtype=np.uint32)
    idx = np.zeros(1_200_000, index)  # several blocks; the bad ones are late
    idx[600_001] = bad
    idx[1_100_000] = bad
    out = np.full(len(idx), 77, np.uint32)
    with pytest.raises(IndexError, match=rf"^indices\[600001\] = {text} is outside \[0, 10\)$"):
        c.parallel_subset_1d_native(x, idx, out, threads)
    assert (out == 77).all()
    out2 = np.full((len(idx), 1), 77, np.uint32)
    with pytest.raises(IndexError, match=rf"^indices\[600001\] = {text} is outside \[0, 10\)$"):
        c.parallel_subset_2d_native(x.reshape(10, 1), idx, out2, threads)
    assert (out2 == 77).all()


def test_subset_short_outputs_are_refused():
    x = np.arange(10, dtype=np.uint32)
    with pytest.raises(ValueError, match=r"^output_arr has 2 entries; at least 3 are needed$"):
        c.parallel_subset_1d_native(x, np.array([1, 2, 3]), np.zeros(2, np.uint32), 1)
    with pytest.raises(ValueError, match=r"^output_arr has 2 rows; at least 3 are needed$"):
        c.parallel_subset_2d_native(x.reshape(5, 2), np.array([1, 2, 3]), np.zeros((2, 2), np.uint32), 1)
    with pytest.raises(ValueError, match=r"^output_arr has 1 columns; at least 2 are needed$"):
        c.parallel_subset_2d_native(x.reshape(5, 2), np.array([1, 2, 3]), np.zeros((3, 1), np.uint32), 1)
    with pytest.raises(IndexError, match=r"^indices\[0\] = 0 is outside \[0, 0\)$"):
        c.parallel_subset_1d_native(None, np.array([0]), np.zeros(1, np.uint32), 1)


# ---------------------------------------------------------------- csr_hstack


def csr(rng, rows, cols, density, value, index):
    m = sp.random(rows, cols, density=density, format="csr", random_state=rng, dtype=np.float64)
    m.data = rng.integers(0, 1000, m.nnz).astype(value)
    m.indices = m.indices.astype(index)
    m.indptr = m.indptr.astype(index)
    return m


def hstack(mats, offsets, num_major, threads, value, index, slack=3):
    nnz = sum(int(m.indptr[num_major] - m.indptr[0]) for m in mats) if num_major else 0
    data = np.full(nnz + slack, 99, value)
    indices = np.full(nnz + slack, 99, index)
    indptr = np.full(num_major + 1 + slack, 99, index)
    assert c.csr_hstack(mats, np.asarray(offsets, index), data, indices, indptr, num_major, threads) is None
    return data, indices, indptr, nnz


@pytest.mark.parametrize("threads", ALL_THREADS)
@pytest.mark.parametrize("value", VALUES)
@pytest.mark.parametrize("index", [np.int32, np.int64])
def test_csr_hstack_matches_scipy(index, value, threads, rng):
    widths = [7, 1, 30, 0, 12]
    mats = [csr(rng, 41, w, 0.3, value, index) for w in widths]
    mats[2] = sp.csr_array(mats[2])  # csr_array and csr_matrix alike
    mats[2].indices, mats[2].indptr = mats[2].indices.astype(index), mats[2].indptr.astype(index)
    offsets = np.concatenate([[0], np.cumsum(widths)[:-1]])
    data, indices, indptr, nnz = hstack(mats, offsets, 41, threads, value, index)
    ref = sp.hstack([sp.csr_matrix(m) for m in mats], format="csr")
    np.testing.assert_array_equal(indptr[:42], ref.indptr)
    np.testing.assert_array_equal(indices[:nnz], ref.indices)
    np.testing.assert_array_equal(data[:nnz], ref.data)
    assert (data[nnz:] == 99).all() and (indices[nnz:] == 99).all() and (indptr[42:] == 99).all()


@pytest.mark.parametrize("threads", ALL_THREADS)
def test_csr_hstack_rows_in_list_order_unsorted(threads):
    # Row 0 holds column 1 of the first matrix and column 0 of the second.
    a = sp.csr_matrix(np.array([[0, 5], [0, 0]], np.uint32))
    b = sp.csr_matrix(np.array([[6, 0], [0, 7]], np.uint32))
    b.indices, b.indptr = b.indices.astype(np.int32), b.indptr.astype(np.int32)
    a.indices, a.indptr = a.indices.astype(np.int32), a.indptr.astype(np.int32)
    data, indices, indptr, _ = hstack([a, b], [0, 2], 2, threads, np.uint32, np.int32, slack=0)
    np.testing.assert_array_equal(indptr, [0, 2, 3])
    np.testing.assert_array_equal(indices, [1, 2, 3])
    np.testing.assert_array_equal(data, [5, 6, 7])


@pytest.mark.parametrize("threads", [1, 0, 3])
def test_csr_hstack_reads_absolute_offsets_and_first_rows_only(threads):
    # A matrix whose indptr starts above 0 and that has more rows than needed.
    m = types.SimpleNamespace(
        data=np.array([9, 9, 1, 2, 3, 4], np.uint64),
        indices=np.array([0, 0, 2, 0, 1, 1], np.int64),
        indptr=np.array([2, 3, 3, 5, 6], np.int64),
    )
    data, indices, indptr, _ = hstack([m], [], 2, threads, np.uint64, np.int64, slack=0)  # offsets may be empty
    np.testing.assert_array_equal(indptr, [0, 1, 1])
    np.testing.assert_array_equal(indices, [2])
    np.testing.assert_array_equal(data, [1])


@pytest.mark.parametrize("threads", [1, 2])
def test_csr_hstack_no_rows_writes_only_the_leading_zero(threads):
    m = csr(np.random.default_rng(0), 3, 3, 0.5, np.uint32, np.int32)
    data, indices, indptr, _ = hstack([m], [0], 0, threads, np.uint32, np.int32)
    assert indptr[0] == 0 and (indptr[1:] == 99).all() and (data == 99).all() and (indices == 99).all()
    with pytest.raises(AttributeError):
        c.csr_hstack([object()], np.zeros(1, np.int32), data, indices, indptr, 0, threads)


@pytest.mark.parametrize("threads", [1, 4])
def test_csr_hstack_of_no_matrices_has_empty_rows(threads):
    indptr = np.full(4, 9, np.int64)
    c.csr_hstack([], np.zeros(0, np.int64), None, None, indptr, 3, threads)
    np.testing.assert_array_equal(indptr, [0, 0, 0, 0])


def test_csr_hstack_argument_types():
    out = (np.zeros(1, np.int32), np.zeros(1, np.uint32), np.zeros(1, np.int32), np.zeros(2, np.int32))
    with pytest.raises(TypeError, match=r"^Argument 'arrays' has incorrect type \(expected list, got tuple\)$"):
        c.csr_hstack((), *out, 1, 1)

    class MyList(list):
        pass

    with pytest.raises(TypeError, match=r"expected list, got MyList"):
        c.csr_hstack(MyList(), *out, 1, 1)
    with pytest.raises(TypeError, match=r"^object of type 'NoneType' has no len\(\)$"):
        c.csr_hstack(None, *out, 1, 1)
    with pytest.raises(TypeError, match=AMBIGUOUS):
        c.csr_hstack([], np.zeros(1, np.int32), np.zeros(1, np.float32), *out[2:], 1, 1)
    with pytest.raises(OverflowError, match="value too large to convert to unsigned int"):
        c.csr_hstack([], *out, 2**32, 1)
    assert list(c.csr_hstack.__signatures__) == [
        "int|unsigned int",
        "int|unsigned long long",
        "long long|unsigned int",
        "long long|unsigned long long",
    ]
    assert (
        c.csr_hstack.__signatures__["int|unsigned int"].__qualname__
        == "csr_hstack[const int[::1],unsigned int[::1],int[::1],int[::1]]"
    )


def matrix(data, indices, indptr):
    return types.SimpleNamespace(data=data, indices=indices, indptr=indptr)


GOOD = dict(
    data=np.array([1, 2, 3], np.uint32), indices=np.array([0, 1, 0], np.int32), indptr=np.array([0, 2, 3], np.int32)
)


@pytest.mark.parametrize(
    "change, error, message",
    [
        (dict(indices=[0, 1, 0]), TypeError, r"^Cannot convert list to numpy.ndarray$"),
        (dict(indptr=np.array([0, 2, 3], np.int64)), ValueError, r"^Buffer dtype mismatch"),
        (dict(data=np.array([1, 2, 3], np.uint64)), ValueError, r"^Buffer dtype mismatch"),
        (dict(indices=np.array([[0, 1, 0]], np.int32)), ValueError, r"wrong number of dimensions"),
        (dict(indptr=np.array([0, 2], np.int32)), ValueError, r"^arrays\[1\]\.indptr has 2 entries; at least 3 are needed$"),
        (dict(indptr=None), ValueError, r"^arrays\[1\]\.indptr has 0 entries; at least 3 are needed$"),
        (dict(indptr=np.array([0, 3, 2], np.int32)), ValueError, r"^arrays\[1\]\.indptr\[2\] = 2 is below the entry before it \(3\)$"),
        (dict(indptr=np.array([-1, 2, 3], np.int32)), ValueError, r"^arrays\[1\]\.indptr\[0\] = -1 is outside \[0, 4\)$"),
        (dict(indptr=np.array([0, 2, 4], np.int32)), ValueError, r"^arrays\[1\]\.data has 3 entries; at least 4 are needed$"),
        (dict(indices=np.array([0, 1], np.int32)), ValueError, r"^arrays\[1\]\.indices has 2 entries; at least 3 are needed$"),
        (dict(data=np.arange(6, dtype=np.uint32)[::2]), ValueError, r"contiguous"),
    ],
)
@pytest.mark.parametrize("threads", [1, 3])
def test_csr_hstack_bad_matrix_is_refused_before_writing(change, error, message, threads):
    bad = matrix(**{**GOOD, **change})
    data, indices, indptr = np.full(9, 7, np.uint32), np.full(9, 7, np.int32), np.full(3, 7, np.int32)
    with pytest.raises(error, match=message) as info:
        c.csr_hstack([matrix(**GOOD), bad], np.array([0, 2], np.int32), data, indices, indptr, 2, threads)
    if message.startswith("^Buffer") or "dimensions" in message:
        assert any("arrays[1]" in note for note in info.value.__notes__)
    assert (data == 7).all() and (indices == 7).all() and (indptr == 7).all()


@pytest.mark.parametrize(
    "outputs, offsets, message",
    [
        ((5, 6, 3), [0, 2], r"^data has 5 entries; at least 6 are needed$"),
        ((6, 5, 3), [0, 2], r"^indices has 5 entries; at least 6 are needed$"),
        ((6, 6, 2), [0, 2], r"^indptr has 2 entries; at least 3 are needed$"),
        ((6, 6, 3), [0], r"^offsets has 1 entries; at least 2 are needed$"),
    ],
)
def test_csr_hstack_short_outputs_are_refused_before_writing(outputs, offsets, message):
    data, indices, indptr = (np.full(n, 7, t) for n, t in zip(outputs, (np.uint32, np.int32, np.int32)))
    with pytest.raises(ValueError, match=message):
        c.csr_hstack([matrix(**GOOD)] * 2, np.array(offsets, np.int32), data, indices, indptr, 2, 2)
    assert (data == 7).all() and (indices == 7).all() and (indptr == 7).all()


def test_csr_hstack_total_beyond_int32_is_refused(tmp_path):
    # Two matrices of 2^30 entries each, mapped from a sparse file: the check
    # reads only their offsets, so no memory is touched.
    path = tmp_path / "zeros"
    with open(path, "wb") as f:
        f.truncate(4 << 30)
    data = np.memmap(path, np.uint32, mode="r")
    indices = np.memmap(path, np.int32, mode="r")
    m = matrix(data, indices, np.array([0, 2**30], np.int32))
    out = np.full(2, 7, np.int32)
    with pytest.raises(ValueError, match=r"^arrays hold 2147483648 stored entries; int offsets address at most 2147483647$"):
        c.csr_hstack([m, m], np.zeros(2, np.int32), None, None, out, 1, 2)
    assert (out == 7).all()


# ---------------------------------------------------------------- concatenate_indptrs


def indptrs_reference(parts, dtype):
    shift, out = 0, [np.zeros(1, dtype)]
    for p in parts:
        out.append((p[1:].astype(np.int64) + shift).astype(dtype))
        shift += int(p[-1])
    return np.concatenate(out)


@pytest.mark.parametrize("bits", [32, 64])
@pytest.mark.parametrize(
    "parts, expected",
    [
        ([[0, 2, 5]], [0, 2, 5]),
        ([[0, 2, 5], [0, 1, 4]], [0, 2, 5, 6, 9]),
        ([[0, 3], [0], [0, 2]], [0, 3, 5]),
        ([[0, 3], [2, 4]], [0, 3, 7]),  # entry 0 is dropped, not subtracted
        ([[0], [0]], [0]),
    ],
)
@pytest.mark.parametrize("threads", [1, 2, 3, 8])
def test_concatenate_indptrs_examples(bits, parts, expected, threads):
    dtype = np.int32 if bits == 32 else np.int64
    f = getattr(c, f"concatenate_indptrs_int{bits}")
    result = f([np.array(p, dtype) for p in parts], threads)
    assert result.dtype == dtype and result.flags.c_contiguous
    np.testing.assert_array_equal(result, expected)


@pytest.mark.parametrize("bits", [32, 64])
@pytest.mark.parametrize("threads", [1, 2, 3, 8, 1000])
def test_concatenate_indptrs_matches_cumsum(bits, threads, rng):
    dtype = np.int32 if bits == 32 else np.int64
    # Contributed lengths around the chunk sizes (16 and 8 entries) and empty inputs.
    sizes = [16, 17, 1, 0, 8, 9, 7, 15, 33, 0, 0, 250, 3, 64, 65]
    parts = [np.concatenate([[0], np.cumsum(rng.integers(0, 9, n))]).astype(dtype) for n in sizes]
    f = getattr(c, f"concatenate_indptrs_int{bits}")
    result = f(parts, threads)
    np.testing.assert_array_equal(result, indptrs_reference(parts, dtype))
    np.testing.assert_array_equal(result, f(parts, 1))


def test_concatenate_indptrs_bad_arguments():
    f = c.concatenate_indptrs_int32
    cases = [
        ([], ValueError, r"^Cannot create native.array from NULL pointer$"),
        (None, TypeError, r"^object of type 'NoneType' has no len\(\)$"),
        ((np.zeros(1, np.int32),), TypeError, r"^Argument 'arrays' has incorrect type \(expected list, got tuple\)$"),
        ([np.zeros(1, np.int32), np.zeros(0, np.int32)], IndexError, r"^arrays\[1\] has 0 entries; at least 1 are needed$"),
        ([None], TypeError, r"^Cannot convert NoneType to numpy.ndarray$"),
        ([[0, 1]], TypeError, r"^Cannot convert list to numpy.ndarray$"),
        ([np.zeros(2, np.int64)], ValueError, r"^Buffer dtype mismatch, expected 'const int' but got 'long'\nin arrays\[0\]$"),
        ([np.zeros((2, 2), np.int32)], ValueError, r"wrong number of dimensions"),
        ([np.zeros(4, np.int32)[::2]], ValueError, r"contiguous"),
    ]
    for arrays, error, message in cases:
        for threads in (1, 2):
            with pytest.raises(error, match=message):
                f(arrays, threads)
    with pytest.raises(ValueError, match=r"^Buffer dtype mismatch, expected 'const long long' but got 'int'\nin arrays\[1\]$"):
        c.concatenate_indptrs_int64([np.zeros(2, np.int64), np.zeros(2, np.int32)], 2)
    for g in (c.concatenate_indptrs_int32, c.concatenate_indptrs_int64, c.concatenate_dense):
        with pytest.raises(ValueError, match=r"^num_threads must be at least 1$"):
            g([np.zeros(1, np.int32)], 0)


@pytest.mark.filterwarnings("ignore:overflow encountered")
def test_concatenate_indptrs_shift_beyond_the_type_raises():
    big = [np.array([0, 2**31 - 1], np.int32), np.array([0, 5], np.int32)]
    with pytest.raises(OverflowError, match=r"^can't convert negative value to unsigned int$"):
        c.concatenate_indptrs_int32(big, 2)
    big = [np.array([0, 2**63 - 1], np.int64), np.array([0, 5], np.int64)]
    with pytest.raises(OverflowError, match=r"^can't convert negative value to unsigned PY_LONG_LONG$"):
        c.concatenate_indptrs_int64(big, 1)


# ---------------------------------------------------------------- concatenate_dense


@pytest.mark.parametrize("threads", [1, 2, 3, 8, 10_000])
@pytest.mark.parametrize("dtype", [np.int8, np.int32, np.float32, np.float64, np.complex128, "U3", "i2,f8"])
@pytest.mark.parametrize("cols", [None, 3])
def test_concatenate_dense_matches_numpy(dtype, cols, threads, rng):
    # Sizes around 64-byte chunks, inputs smaller than a chunk, empty inputs.
    rows = [0, 1, 5, 8, 13, 0, 64, 100, 1, 0]
    shape = (lambda n: (n,)) if cols is None else (lambda n: (n, cols))
    arrays = [np.asarray(rng.integers(0, 100, shape(n))).astype(dtype) for n in rows]
    result = c.concatenate_dense(arrays, threads)
    expected = np.concatenate(arrays)
    assert result.dtype == expected.dtype and result.shape == expected.shape and result.flags.c_contiguous
    assert result.tobytes() == expected.tobytes()


def test_concatenate_dense_examples():
    r = c.concatenate_dense([np.array([1, 2], np.int32), np.array([3], np.int32)], 2)
    assert r.dtype == np.int32 and r.tolist() == [1, 2, 3]
    a, b = np.arange(6, dtype=np.float32).reshape(2, 3), np.full((1, 3), 9, np.float32)
    np.testing.assert_array_equal(c.concatenate_dense([a, b], 1), [[0, 1, 2], [3, 4, 5], [9, 9, 9]])


@pytest.mark.parametrize("threads", [1, 2, 7])
def test_concatenate_dense_of_empty_inputs(threads):
    r = c.concatenate_dense([np.zeros((0, 4), np.float32)] * 3, threads)
    assert r.shape == (0, 4) and r.dtype == np.float32
    r = c.concatenate_dense([np.zeros(0, np.uint8)], threads)
    assert r.shape == (0,)


def test_concatenate_dense_many_pieces_across_poll_blocks():
    # 33 MiB + a few odd bytes in uneven inputs: pieces cut at 32 MiB blocks.
    sizes = [3, (16 << 20) + 7, 1, (17 << 20) + 11, 0, 5]
    arrays = [np.full(n, i + 1, np.uint8) for i, n in enumerate(sizes)]
    expected = np.concatenate(arrays)
    for threads in (2, 3, 8):
        assert np.array_equal(c.concatenate_dense(arrays, threads), expected)


@pytest.mark.parametrize(
    "arrays, error, message",
    [
        ([], ValueError, r"^Cannot create native.array from NULL pointer$"),
        (None, TypeError, r"^'NoneType' object is not subscriptable$"),
        ((np.zeros(1),), TypeError, r"^Argument 'arrays' has incorrect type \(expected list, got tuple\)$"),
        ([np.zeros(1), None], TypeError, r"^Cannot convert NoneType to numpy.ndarray$"),
        ([np.zeros(2, np.int32), np.zeros(2, np.int64)], TypeError, r"^arrays\[1\] has dtype int64; arrays\[0\] has int32$"),
        ([np.zeros((2, 3)), np.zeros((2, 4))], ValueError, r"^arrays\[1\] has 4 columns; arrays\[0\] has 3$"),
        ([np.zeros((2, 3)), np.zeros(3)], ValueError, r"^arrays\[1\] has 1 dimension; arrays\[0\] has 2$"),
        ([np.zeros(4), np.zeros(8)[::2]], ValueError, r"^arrays\[1\] is not C-contiguous$"),
        ([np.zeros((2, 2)).T], ValueError, r"^arrays\[0\] is not C-contiguous$"),
        ([np.zeros((1, 1, 1))], ValueError, r"^arrays\[0\] has 3 dimensions; 1 or 2 are supported$"),
        ([np.array([None, 1])], TypeError, r"^arrays\[0\] has dtype object, which holds Python objects$"),
    ],
)
@pytest.mark.parametrize("threads", [1, 2])
def test_concatenate_dense_refuses_inputs_that_do_not_fit(arrays, error, message, threads):
    with pytest.raises(error, match=message) as info:
        c.concatenate_dense(arrays, threads)
    assert f"sorvane.{BEST}.coreops.concatenate_dense" in traceback_names(info)


def test_concatenate_dense_uses_the_modules_np(monkeypatch):
    fake = types.SimpleNamespace(empty=lambda shape, dtype: [shape, dtype])
    monkeypatch.setattr(c, "np", fake)
    with pytest.raises(TypeError, match=r"^Cannot convert list to numpy.ndarray$"):
        c.concatenate_dense([np.zeros(3)], 2)
    fake.empty = lambda shape, dtype: np.zeros(2, dtype)  # too small for the copy
    with pytest.raises(ValueError, match=r"^the array from np.empty has 16 bytes; at least 24 are needed$"):
        c.concatenate_dense([np.zeros(3)], 2)


def test_huge_thread_counts_give_the_same_results(rng):
    most = 2**32 - 1
    x = rng.integers(0, 100, (50, 2), dtype=np.uint64)
    idx = rng.integers(0, 50, 30)
    out = np.zeros((30, 2), np.uint64)
    c.parallel_subset_2d_native(x, idx, out, most)
    np.testing.assert_array_equal(out, x[idx])
    arrays = [rng.random(n) for n in (3, 1000, 17)]
    np.testing.assert_array_equal(c.concatenate_dense(arrays, most), np.concatenate(arrays))
    parts = [np.array([0, 4, 9]), np.arange(300)]
    np.testing.assert_array_equal(c.concatenate_indptrs_int64(parts, most), indptrs_reference(parts, np.int64))
    m = csr(rng, 20, 6, 0.4, np.uint32, np.int32)
    data, indices, indptr, nnz = hstack([m, m], [0, 6], 20, most, np.uint32, np.int32, slack=0)
    np.testing.assert_array_equal(indptr, sp.hstack([m, m], format="csr").indptr)


# ---------------------------------------------------------------- interruption


def test_wakeup_socket_is_installed_only_around_a_main_thread_parallel_copy(monkeypatch):
    calls = []
    real = c.set_wakeup_fd

    def record(fd):
        previous = real(fd)
        calls.append((fd, previous))
        return previous

    monkeypatch.setattr(c, "set_wakeup_fd", record)
    arrays = [np.zeros(100), np.ones(50)]
    c.concatenate_dense(arrays, 2)
    assert len(calls) == 2 and calls[1][0] == calls[0][1]  # the previous descriptor is put back
    calls.clear()
    c.concatenate_dense(arrays, 1)  # the serial copy checks signals itself
    results = []
    worker = threading.Thread(target=lambda: results.append(c.concatenate_dense(arrays, 2)))
    worker.start()
    worker.join()
    assert calls == [] and np.array_equal(results[0], np.concatenate(arrays))


@pytest.mark.parametrize(
    "pair, message",
    [((1, 2, 3), r"^too many values to unpack \(expected 2\)$"), ((1,), r"^need more than 1 value to unpack$")],
)
def test_wakeup_socket_set_up_failure_propagates(monkeypatch, pair, message):
    monkeypatch.setattr(c, "socketpair", lambda: pair)
    monkeypatch.setattr(c, "set_wakeup_fd", None)  # never reached
    with pytest.raises(ValueError, match=message):
        c.concatenate_dense([np.zeros(10)], 2)

INTERRUPT_SETUP = """
    import os, signal, socket, subprocess, threading, traceback
    import numpy as np
    from sorvane.{level} import coreops as c

    def fds():
        return len(os.listdir("/proc/self/fd"))

    arrays = [np.full(n, i, np.float32) for i, n in enumerate([(12 << 20) + 3, 5, (12 << 20) + 1, 0, 17])]
    expected = np.concatenate(arrays)
"""


def run_script(body):
    code = INTERRUPT_SETUP.format(level=BEST) + body
    result = run_python(code, timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout.split()


@pytest.mark.parametrize("threads", [8, 1])
def test_sigint_during_a_copy_raises_and_restores_the_wakeup_fd(threads):
    out = run_script(
        f"""
    r, w = socket.socketpair()
    w.setblocking(False)
    signal.set_wakeup_fd(w.fileno())
    c.concatenate_dense(arrays, {threads})  # warm-up
    before = fds()
    landed = False
    for attempt in range(50):
        # Another process sends the signal: the serial copy never lets a
        # thread of ours take the interpreter lock to do it.
        delay = 0.005 + 0.005 * (attempt % 8)
        killer = subprocess.Popen(["sh", "-c", f"sleep {{delay}}; kill -INT {{os.getpid()}}"])
        try:
            while True:
                c.concatenate_dense(arrays, {threads})
        except KeyboardInterrupt as e:
            killer.wait()
            names = [f.name for f in traceback.extract_tb(e.__traceback__)]
            if names[-1].endswith("coreops.concatenate_dense"):
                landed = True
                break
    print(landed, signal.set_wakeup_fd(-1) == w.fileno(), fds() == before)
    """
    )
    assert out == ["True", "True", "True"]


def test_sigint_with_a_handler_that_returns_completes_the_copy():
    out = run_script(
        """
    ran_inside = []

    def handler(signum, frame):
        # Inside the call the wake-up descriptor is the call's own socket.
        current = signal.set_wakeup_fd(-1)
        signal.set_wakeup_fd(current)
        ran_inside.append(current != -1)

    signal.signal(signal.SIGINT, handler)
    c.concatenate_dense(arrays, 8)
    before = fds()
    complete = True
    for attempt in range(100):
        timer = threading.Timer(0.001 + 0.002 * (attempt % 10), os.kill, (os.getpid(), signal.SIGINT))
        timer.start()
        result = c.concatenate_dense(arrays, 8)
        timer.join()
        complete = complete and result is not None and np.array_equal(result, expected)
        if any(ran_inside):
            break
    print(any(ran_inside), complete, signal.set_wakeup_fd(-1) == -1, fds() == before)
    """
    )
    assert out == ["True", "True", "True", "True"]


def test_sigint_off_the_main_thread_lets_the_copy_finish():
    out = run_script(
        """
    r, w = socket.socketpair()
    w.setblocking(False)
    signal.set_wakeup_fd(w.fileno())
    caught = []
    signal.signal(signal.SIGINT, lambda *a: caught.append(1))
    results = []

    def work():
        for _ in range(8):
            results.append(c.concatenate_dense(arrays, 8))

    worker = threading.Thread(target=work)
    worker.start()
    for _ in range(20):
        os.kill(os.getpid(), signal.SIGINT)
        worker.join(0.005)
    worker.join()
    ok = len(results) == 8 and all(x is not None and np.array_equal(x, expected) for x in results)
    print(ok, len(caught) > 0, signal.set_wakeup_fd(-1) == w.fileno())
    """
    )
    assert out == ["True", "True", "True"]
