"""condensed_utils.rank_rows, as a user of the wheel calls it.

The references are SciPy's rankdata (minus one) for every method, as the
plain ranks of references.py restate it (checked against SciPy where it is
installed), on the numbers of a row, with the NaNs after them as the docstring puts them: each
its own rank, in the order of their cells, from the count of the numbers
(for "dense", of the distinct numbers). float32 ordinal ranks are the
`utils` kernel's, whose ties come in column order for rows of at most 16
ranked columns (NaN tied with every other NaN) and in any order beyond: there
each row must hold every rank once and the values taken in rank order must
be the sorted row."""
import inspect
import os
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import utils
from inputs import misaligned, unchanged
from references import plain_ranks

from condensed_utils import rank_rows

METHODS = ["ordinal", "average", "min", "max", "dense"]


def reference(m, columns=None):
    """Ordinal ranks in column order, NaN above every number."""
    if columns is not None:
        m = m[:, list(columns)]
    return np.argsort(np.argsort(m, axis=1, kind="stable"), axis=1, kind="stable")


def expected(m, method, columns=None):
    """SciPy's ranks of each row's numbers, 0-based, and the NaNs after
    them in cell order; float64 (exact for every count here)."""
    if columns is not None:
        m = m[:, list(columns)]
    out = np.empty(m.shape, dtype=np.float64)
    for r, row in enumerate(m):
        nan = np.isnan(row) if row.dtype.kind == "f" else np.zeros(row.shape, bool)
        numbers = row[~nan]
        if numbers.size:
            out[r, ~nan] = plain_ranks(numbers, method)
        first = len(np.unique(numbers)) if method == "dense" else numbers.size
        out[r, nan] = first + np.arange(nan.sum())
    return out


def rank_dtype(values_dtype):
    return np.float32 if np.dtype(values_dtype) == np.float32 else np.float64


def check_valid(m, ranks):
    """What holds whatever the tie order: every rank once per row, and the
    values in rank order sorted (NaN last)."""
    n = m.shape[1]
    r = ranks.astype(np.int64)
    assert (np.sort(r, axis=1) == np.arange(n)).all()
    in_order = np.take_along_axis(m, np.argsort(r, axis=1), axis=1)
    expected_order = np.sort(m, axis=1)
    # No equal_nan in NumPy 1.17's array_equal.
    assert ((in_order == expected_order) | (np.isnan(in_order) & np.isnan(expected_order))).all()


def check_ranks(m, method, ranks, columns=None):
    """ranks against the references above, by dtype and method."""
    picked = m if columns is None else m[:, list(columns)]
    assert ranks.dtype == rank_dtype(m.dtype) and ranks.shape == picked.shape
    assert ranks.flags.c_contiguous and ranks.flags.owndata
    if m.dtype == np.float32 and method == "ordinal":
        check_valid(picked, ranks)
        if picked.shape[1] <= 16:
            assert np.array_equal(ranks, reference(picked))
    else:
        assert np.array_equal(ranks, expected(picked, method))


shapes = st.tuples(st.integers(0, 12), st.integers(0, 40))
small_values = st.sampled_from([0.0, -0.0, 1.0, -1.0, 2.5, np.inf, -np.inf, np.nan])


@st.composite
def matrices(draw, ties=True, dtype=np.float32, shape=shapes):
    rows, cols = draw(shape)
    width = 32 if dtype == np.float32 else 64
    if ties:
        elements = st.one_of(small_values, st.floats(-1e3, 1e3, width=width))
        return draw(hnp.arrays(dtype, (rows, cols), elements=elements))
    # Distinct values per row: a permutation of distinct floats for each row.
    pool = draw(st.lists(st.floats(-1e6, 1e6, width=width), min_size=cols, max_size=cols,
                         unique_by=lambda x: float(dtype(x)) or 0.0))
    m = np.array([draw(st.permutations(pool)) for _ in range(rows)], dtype=dtype)
    return m.reshape(rows, cols)


@st.composite
def with_columns(draw, ties=True, dtype=np.float32, shape=shapes):
    m = draw(matrices(ties, dtype, shape))
    columns = draw(st.lists(st.integers(0, max(m.shape[1] - 1, 0)), unique=True,
                            max_size=m.shape[1]))
    if m.shape[1] == 0:
        columns = []
    return m, columns


# ---- results -------------------------------------------------------------------------

FLOATS = [np.float32, np.float64]


@pytest.mark.parametrize("dtype", FLOATS)
@settings(max_examples=100, deadline=None)
@given(data=st.data(), threads=st.integers(1, 6), method=st.sampled_from(METHODS))
def test_rows_of_distinct_values_rank_as_numpy(dtype, data, threads, method):
    """Without ties every method gives the one order there is."""
    m = data.draw(matrices(ties=False, dtype=dtype))
    ranks = rank_rows(m, threads=threads, method=method)
    assert ranks.dtype == dtype and ranks.shape == m.shape
    assert ranks.flags.c_contiguous and ranks.flags.owndata
    assert np.array_equal(ranks, reference(m))


@pytest.mark.parametrize("dtype", FLOATS)
@settings(max_examples=100, deadline=None)
@given(data=st.data())
def test_listed_columns_rank_in_the_order_listed(dtype, data):
    m, columns = data.draw(with_columns(ties=False, dtype=dtype))
    ranks = rank_rows(m, columns)
    assert ranks.shape == (m.shape[0], len(columns))
    assert np.array_equal(ranks, reference(m, columns))
    # The same whatever the list is: a list, a tuple, an int64 or uint8 array.
    for form in (tuple(columns), np.array(columns, dtype=np.int64),
                 np.array(columns, dtype=np.uint16)):
        assert np.array_equal(rank_rows(m, form), ranks)


@pytest.mark.parametrize("dtype", FLOATS)
@settings(max_examples=150, deadline=None)
@given(data=st.data(), method=st.sampled_from(METHODS), threads=st.integers(1, 4))
def test_ties_signed_zeros_infinities_and_nan_rank_as_scipy(dtype, data, method, threads):
    m, columns = data.draw(with_columns(ties=True, dtype=dtype))
    for cols in (None, columns):
        check_ranks(m, method, rank_rows(m, cols, method=method, threads=threads), cols)


# Rows longer than the counting's reach go to buckets and, where crowded,
# to the radix sort: values of one scale, clustered ones with outliers (one
# crowded bucket), few distinct values (ties in every bucket) and NaNs.
LONG_ROWS = st.tuples(st.integers(1, 4), st.integers(97, 700))


@st.composite
def long_rows(draw, dtype):
    rows, cols = draw(LONG_ROWS)
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    kind = draw(st.sampled_from(["uniform", "clustered", "few", "wide"]))
    if kind == "uniform":
        m = rng.random((rows, cols))
    elif kind == "clustered":
        m = 1.0 + rng.integers(0, 50, (rows, cols)) * 2.0**-40
        m[:, rng.integers(0, cols)] = 1e300 if dtype == np.float64 else 1e30
    elif kind == "few":
        m = rng.integers(-3, 4, (rows, cols)) * 0.5
    else:
        m = rng.standard_normal((rows, cols)) * 10.0 ** rng.integers(-30, 30, (rows, cols))
    m = m.astype(dtype)
    specials = rng.random(m.shape)
    m[specials < 0.05] = np.nan
    m[(specials >= 0.05) & (specials < 0.07)] = -0.0
    m[(specials >= 0.07) & (specials < 0.08)] = np.inf
    m[(specials >= 0.08) & (specials < 0.09)] = -np.inf
    return m


@pytest.mark.parametrize("dtype", FLOATS)
@settings(max_examples=60, deadline=None)
@given(data=st.data(), method=st.sampled_from(METHODS))
def test_long_rows_rank_as_scipy(dtype, data, method):
    m = data.draw(long_rows(dtype))
    check_ranks(m, method, rank_rows(m, method=method))
    columns = data.draw(st.permutations(range(m.shape[1])))[: m.shape[1] - 1]
    check_ranks(m, method, rank_rows(m, columns, method=method), columns)


@pytest.mark.parametrize("row, ranks", [
    ([np.nan, 5.0, np.nan, -1.0], [2, 1, 3, 0]),
    ([2.0, np.nan, 1.0, 0.0], [2, 3, 1, 0]),
    ([np.nan, np.nan, np.nan], [0, 1, 2]),
    ([-0.0, 0.0, -0.0], [0, 1, 2]),
    ([np.inf, np.nan, -np.inf, 3.0], [2, 3, 0, 1]),
    ([7.0], [0]),
], ids=["nan-first", "nan-inside", "all-nan", "signed-zeros", "infinities", "one-column"])
@pytest.mark.parametrize("dtype", FLOATS)
def test_table_of_rows(row, ranks, dtype):
    m = np.array([row, row[::-1]], dtype=dtype)
    assert rank_rows(m).tolist() == [ranks, reference(m[1:])[0].tolist()]


INTEGERS = [
    (np.int32, [-2**31, 2**31 - 1, 0, -1, 2**31 - 1]),
    (np.uint32, [0, 2**32 - 1, 2**31, 2**31, 7]),
    # Beyond 2^53, where float64 would round neighbours to one value.
    (np.int64, [2**53 + 1, 2**53, -2**63, 2**63 - 1, 2**53 + 1]),
    (np.uint64, [2**64 - 1, 2**64 - 2, 0, 2**63, 2**64 - 1]),
]


@pytest.mark.parametrize("dtype, values", INTEGERS, ids=[d.__name__ for d, _ in INTEGERS])
@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("cols", [5, 40, 300], ids=lambda c: f"{c}-columns")
def test_integers_rank_exactly_as_scipy(dtype, values, method, cols):
    rng = np.random.default_rng(cols)
    m = np.array(values, dtype=dtype)[rng.integers(0, len(values), (6, cols))]
    m[:3] = rng.integers(0, 4, (3, cols)).astype(dtype)  # small values, ties
    ranks = rank_rows(m, method=method, threads=2)
    assert ranks.dtype == np.float64
    assert np.array_equal(ranks, np.array([plain_ranks(row, method) for row in m]))
    assert np.array_equal(rank_rows(m, [cols - 1, 0], method=method),
                          np.array([plain_ranks(row, method) for row in m[:, [cols - 1, 0]]]))


def test_float32_average_ranks_hold_their_halves():
    """At the bound of 2^23 columns the largest average, 2^23 - 1.5, is
    still a float32."""
    m = np.zeros((1, 2**23), np.float32)
    m[0, :2] = 1.0
    ranks = rank_rows(m, method="average")
    assert ranks.dtype == np.float32
    assert ranks[0, 0] == ranks[0, 1] == 2**23 - 1.5 and ranks[0, 2] == (2**23 - 3) / 2


@settings(max_examples=60, deadline=None)
@given(st.integers(1, 300), st.integers(0, 200), st.integers(2, 16), st.data())
def test_threads_give_the_single_thread_result(rows, cols, threads, data):
    rng = np.random.default_rng(data.draw(st.integers(0, 2**32 - 1)))
    dtype = data.draw(st.sampled_from(FLOATS))
    method = data.draw(st.sampled_from(METHODS))
    m = rng.integers(0, 5, (rows, cols)).astype(dtype)  # ties everywhere
    m[rng.random(m.shape) < 0.05] = np.nan
    one = rank_rows(m, threads=1, method=method)
    assert np.array_equal(rank_rows(m, threads=threads, method=method), one)
    assert np.array_equal(rank_rows(m, method=method), one)
    columns = rng.permutation(cols)[: cols // 2]
    assert np.array_equal(rank_rows(m, columns, threads=threads, method=method),
                          rank_rows(m, columns, threads=1, method=method))


# Empty in, empty out, whatever the size of the other dimension: the limits
# on rows and ranked columns are the kernel's, which ranks nothing here.
@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int64])
@pytest.mark.parametrize("shape, columns, result_shape", [
    ((0, 5), None, (0, 5)),
    ((0, 5), [4, 1], (0, 2)),
    ((0, 0), None, (0, 0)),
    ((3, 0), None, (3, 0)),
    ((3, 0), [], (3, 0)),
    ((3, 4), [], (3, 0)),
    ((0, 0), [], (0, 0)),
    ((0, 2**25), None, (0, 2**25)),
    ((0, 2**25), [2**25 - 1, 0], (0, 2)),
    ((2**31 + 1, 0), None, (2**31 + 1, 0)),
    ((2**31 + 1, 0), [], (2**31 + 1, 0)),
])
def test_empty_matrices(shape, columns, result_shape, dtype):
    m = np.zeros(shape, dtype=dtype)
    with unchanged(m, columns):
        ranks = rank_rows(m, columns, threads=4, method="dense")
    assert type(ranks) is np.ndarray and ranks.shape == result_shape
    assert ranks.dtype == rank_dtype(dtype)


# ---- conversion of the matrix -----------------------------------------------------------

MATRIX = np.array([[3, 1, 2, 9, 1], [5, 25, 75, 0, 0]], dtype=np.float64)

# (how the matrix is given, the dtype it is ranked as)
CONVERTING = [
    ("float32", lambda m: m.astype(np.float32), np.float32),
    ("float16", lambda m: m.astype(np.float16), np.float32),
    ("int8", lambda m: m.astype(np.int8), np.float32),
    ("int16", lambda m: m.astype(np.int16), np.float32),
    ("uint8", lambda m: m.astype(np.uint8), np.float32),
    ("uint16", lambda m: m.astype(np.uint16), np.float32),
    ("float64", lambda m: m, np.float64),
    ("int32", lambda m: m.astype(np.int32), np.int32),
    ("uint32", lambda m: m.astype(np.uint32), np.uint32),
    ("int64", lambda m: m.astype(np.int64), np.int64),
    ("uint64", lambda m: m.astype(np.uint64), np.uint64),
    ("list of floats", lambda m: m.tolist(), np.float64),
    ("list of ints", lambda m: m.astype(int).tolist(), np.int64),
    ("fortran float64", np.asfortranarray, np.float64),
    ("fortran float32", lambda m: np.asfortranarray(m.astype(np.float32)), np.float32),
    ("strided float64", lambda m: np.repeat(m, 2, axis=1)[:, ::2], np.float64),
    ("big-endian float64", lambda m: m.astype(">f8"), np.float64),
    ("big-endian float32", lambda m: m.astype(">f4"), np.float32),
    ("big-endian int64", lambda m: m.astype(">i8"), np.int64),
    ("misaligned float64", misaligned, np.float64),
    ("misaligned float32", lambda m: misaligned(m.astype(np.float32)), np.float32),
]


@pytest.mark.parametrize("make, ranked_as", [c[1:] for c in CONVERTING],
                         ids=[c[0] for c in CONVERTING])
@pytest.mark.parametrize("method", METHODS)
def test_matrices_that_convert(make, ranked_as, method):
    given_matrix = make(MATRIX)
    with unchanged(given_matrix):
        ranks = rank_rows(given_matrix, method=method)
        # The listed columns are gathered from the matrix before the ranking.
        listed = rank_rows(given_matrix, [3, 0, 4, 2], method=method)
    values = MATRIX.astype(ranked_as)
    check_ranks(values, method, ranks)
    check_ranks(values, method, listed, [3, 0, 4, 2])


def test_the_dtypes_that_the_module_converts_rank_as_float32():
    """rank_rows and the module's converting parameters agree on which
    arrays become float32 (the cond parameter of utils._quadrate); float64
    and the integers that the module refuses rank as they are, into
    float64 ranks."""
    rows = np.array([0], dtype=np.int32)
    for dtype in (np.float64, np.int32, np.int64, np.uint32, np.uint64, np.float16, np.int16,
                  np.uint8, np.uint16, np.bool_, np.float32):
        a = np.zeros(3, dtype=dtype)
        try:
            utils._quadrate(a, rows, 3)
            module_takes = True
        except TypeError:
            module_takes = False
        ranks = rank_rows(a.reshape(1, 3))
        assert (ranks.dtype == np.float32) == module_takes, dtype


def _peak_bytes(call):
    """Bytes that NumPy allocates at most during call (its arrays' data is
    traced by tracemalloc; PyPy has none, Python 3.8 no reset_peak)."""
    tracemalloc = pytest.importorskip("tracemalloc", reason="no tracemalloc here")
    if not hasattr(tracemalloc, "reset_peak"):
        pytest.skip("tracemalloc.reset_peak needs Python 3.9")
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        before = tracemalloc.get_traced_memory()[0]
        result = call()
        return tracemalloc.get_traced_memory()[1] - before, result
    finally:
        tracemalloc.stop()


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int64])
@pytest.mark.parametrize("method", ["ordinal", "average"])
def test_an_aligned_c_contiguous_matrix_is_ranked_where_it_is(dtype, method):
    """No copy, of the matrix's dtype or another: the call allocates the
    result and little else."""
    m = np.random.default_rng(3).integers(0, 1000, (500, 400)).astype(dtype)
    peak, ranks = _peak_bytes(lambda: rank_rows(m, method=method, threads=2))
    assert ranks.nbytes <= peak < ranks.nbytes + m.nbytes // 4
    # A Fortran-ordered matrix is copied, which the measure sees.
    fortran = np.asfortranarray(m)
    peak, _ = _peak_bytes(lambda: rank_rows(fortran, method=method, threads=2))
    assert peak >= ranks.nbytes + m.nbytes


# ---- bad arguments: a clear exception, nothing changed -----------------------------------

M = np.array([[3, 1, 2], [0, 5, 4]], dtype=np.float32)
M64 = M.astype(np.float64)
WIDE = np.zeros((1, 2**24 + 1), np.float32)
HALF_WIDE = WIDE[:, : 2**23 + 1]
FIX = "pass real numbers as float32 or float64 (for instance matrix.astype(numpy.float64))"
WIDE_FIX = "pass the matrix as float64 (matrix.astype(numpy.float64)) for float64 ranks"
ALLOWED = "'ordinal', 'average', 'min', 'max' or 'dense'"

BAD = [
    # (matrix, columns, method, threads, exception, words of the message)
    (M[0], None, "ordinal", None, ValueError, "matrix must be two-dimensional, not of shape (3,)"),
    (M64[None], None, "ordinal", None, ValueError, "not of shape (1, 2, 3)"),
    (np.float64(1.0), None, "ordinal", None, ValueError, "not of shape ()"),
    (M.astype(np.complex64), None, "ordinal", None, TypeError,
     "rank_rows: matrix has dtype complex64, which has no rank order here; " + FIX),
    (M.astype(np.longdouble), None, "average", None, TypeError,
     "rank_rows: matrix has dtype float128, which has no rank order here"),
    (M.astype(object), None, "ordinal", None, TypeError, "matrix has dtype object"),
    (M.astype("datetime64[s]"), None, "min", None, TypeError, "matrix has dtype datetime64[s]"),
    ([["a", "b"]], None, "ordinal", None, TypeError, "rank_rows: matrix has dtype <U1"),
    # NumPy before 1.24 makes a ragged list an object array of its rows.
    ([[1.0, 2.0], [3.0]], None, "ordinal", None, ValueError,
     "rank_rows: matrix:" if np.lib.NumpyVersion(np.__version__) >= "1.24.0"
     else "rank_rows: matrix must be two-dimensional, not of shape (2,)"),
    (M64, None, 1, None, TypeError, "rank_rows: method must be a str, " + ALLOWED + ", not int"),
    (M64, None, None, None, TypeError, "method must be a str, " + ALLOWED + ", not NoneType"),
    (M, None, b"min", None, TypeError, "method must be a str, " + ALLOWED + ", not bytes"),
    (M, None, "first", None, ValueError, "rank_rows: method must be " + ALLOWED + ", not 'first'"),
    (M64, None, "Average", None, ValueError, "method must be " + ALLOWED + ", not 'Average'"),
    (M64, None, "", None, ValueError, "method must be " + ALLOWED + ", not ''"),
    (M, [0, -1], "ordinal", None, ValueError,
     "columns[1] = -1 is not a column of the matrix (0 .. 2)"),
    (M64, [3], "dense", None, ValueError, "columns[0] = 3 is not a column of the matrix (0 .. 2)"),
    (M, [2**70], "ordinal", None, ValueError, "columns[0] = 1180591620717411303424 is not a column"),
    (M64, np.array([1, 2, 1], dtype=np.int32), "max", None, ValueError,
     "column 1 is listed twice, as columns[0] and columns[2]"),
    (M, [[0, 1]], "ordinal", None, ValueError,
     "columns must be one-dimensional, not of shape (1, 2)"),
    (M64, [0.0, 1.0], "average", None, TypeError, "columns must hold integers, not float64"),
    (M, np.array([True, False]), "ordinal", None, TypeError,
     "columns must hold integers, not bool"),
    (M, [True, 2], "ordinal", None, TypeError,
     "rank_rows: columns[0] = True is a bool, not a column number"),
    (M64, (0, False), "min", None, TypeError, "rank_rows: columns[1] = False is a bool, not a column"),
    (M, [2, np.True_], "ordinal", None, TypeError, "is a bool, not a column number"),
    (M, np.array([True, 2], dtype=object), "ordinal", None, TypeError,
     "rank_rows: columns[0] = True is a bool, not a column number"),
    (M, ["0", "1"], "ordinal", None, TypeError, "columns must hold integers, not <U1"),
    (M, np.array([1, 1.5, 2**70], dtype=object), "ordinal", None, TypeError,
     "columns[1] = 1.5 is not an integer"),
    (M, [1, 2**70], "ordinal", None, ValueError,
     "columns[1] = 1180591620717411303424 is not a column"),
    (M, 1, "ordinal", None, ValueError, "columns must be one-dimensional, not of shape ()"),
    (np.zeros((2, 0), np.float64), [0], "ordinal", None, ValueError, "the matrix has no columns"),
    (M, None, "ordinal", 0, ValueError, "threads must be at least 1, got 0"),
    (M64, None, "dense", -2**70, ValueError,
     "threads must be at least 1, got -1180591620717411303424"),
    (M, None, "ordinal", 1.5, TypeError, "threads must be an integer or None, not float"),
    (M64, None, "ordinal", "2", TypeError, "threads must be an integer or None, not str"),
    (M, None, "ordinal", True, TypeError, "threads must be an integer or None, not bool"),
    (WIDE, None, "ordinal", None, ValueError,
     "16777217 ranked columns; float32 ranks are exact for at most 16777216; " + WIDE_FIX),
    (WIDE, None, "dense", None, ValueError,
     "16777217 ranked columns; float32 ranks are exact for at most 16777216"),
    (WIDE.astype(np.float16), None, "max", None, ValueError,
     "16777217 ranked columns; float32 ranks are exact for at most 16777216"),
    (HALF_WIDE, None, "average", None, ValueError,
     "8388609 ranked columns; float32 ranks of method 'average' are exact for at most 8388608; "
     + WIDE_FIX),
    (WIDE, np.arange(2**23 + 1), "average", None, ValueError,
     "8388609 ranked columns; float32 ranks of method 'average' are exact"),
    (np.zeros((0, 4), np.float32), [0, True], "ordinal", None, TypeError,
     "columns[1] = True is a bool"),
    (np.zeros((0, 4), np.float64), [4], "ordinal", None, ValueError,
     "columns[0] = 4 is not a column"),
    (np.zeros((0, 4), np.float32), None, "mean", None, ValueError, "not 'mean'"),
    (np.zeros((0, 4), np.float32), None, "ordinal", 0, ValueError,
     "threads must be at least 1, got 0"),
]


@pytest.mark.parametrize("matrix, columns, method, threads, error, words", BAD,
                         ids=[case[-1][:40] for case in BAD])
def test_bad_arguments(matrix, columns, method, threads, error, words):
    with unchanged(matrix, columns, method, threads):
        with pytest.raises(error) as raised:
            rank_rows(matrix, columns, method=method, threads=threads)
    assert words in str(raised.value)


def test_float64_ranks_take_more_columns_than_float32_ranks():
    """The refused widths above, as float64, rank: all equal, every cell
    has the middle rank (average) or 0 (dense)."""
    wide = np.zeros((1, 2**23 + 1), np.float64)
    assert (rank_rows(wide, method="average") == 2**22).all()
    assert (rank_rows(wide, method="dense") == 0).all()


@pytest.mark.parametrize("shape, columns", [((2**31, 1), None), ((1, 2**31), [0])],
                         ids=["rows", "columns"])
def test_more_rows_or_columns_than_an_int_counts_are_refused(shape, columns):
    try:
        m = np.empty(shape, dtype=np.float32)  # address space only; never touched
    except MemoryError:
        pytest.skip("no address space for 2**31 float32 elements")
    with pytest.raises(ValueError) as raised:
        rank_rows(m, columns)
    assert f"matrix of shape {shape} has more than 2147483647 rows or columns" in str(raised.value)


def test_threads_is_keyword_only_and_huge_counts_are_capped():
    with pytest.raises(TypeError):
        rank_rows(M, None, 2)
    # More threads than rows start one per row at most.
    assert np.array_equal(rank_rows(M, threads=2**70), reference(M))
    assert np.array_equal(rank_rows(M, threads=np.int64(3)), reference(M))


# ---- threads, failures of the kernel, and other Python threads ---------------------------

@pytest.mark.parametrize("dtype, method", [(np.float32, "ordinal"), (np.float64, "ordinal"),
                                           (np.float32, "dense"), (np.float64, "average")])
def test_a_writer_racing_the_call_changes_values_not_where_ranks_go(dtype, method):
    """Another thread rewrites the matrix (NumPy releases the interpreter
    lock while it copies): every result row still holds ranks of its own
    length only, each rank once where the method gives no ties."""
    rng = np.random.default_rng(1)
    m = rng.random((400, 500)).astype(dtype)
    m[:, ::50] = np.nan
    other = -m[::-1].copy()
    stop = threading.Event()

    def writer():
        while not stop.is_set():
            np.copyto(m, other)
            np.copyto(m, other[::-1])

    t = threading.Thread(target=writer)
    t.start()
    try:
        for _ in range(5):
            for columns, n in ((None, 500), (np.arange(499, -1, -3), 167)):
                ranks = rank_rows(m, columns, threads=4, method=method)
                if method == "ordinal":
                    assert (np.sort(ranks, axis=1) == np.arange(n)).all()
                else:
                    assert ((ranks >= 0) & (ranks < n)).all()
    finally:
        stop.set()
        t.join()


def test_the_interpreter_lock_is_released_while_ranking():
    """The main thread runs Python code while another thread is inside a
    call of a few hundred milliseconds; were the lock held throughout, the
    main thread could only run before the call began or after it ended."""
    m = np.random.default_rng(2).random((4000, 2000), dtype=np.float32)
    for _ in range(3):
        times = {}

        def call():
            times["start"] = time.perf_counter()
            rank_rows(m, threads=1)
            times["end"] = time.perf_counter()

        t = threading.Thread(target=call)
        t.start()
        while "start" not in times:
            time.sleep(0.001)
        time.sleep(0.05)
        seen = time.perf_counter()
        t.join()
        if times["start"] + 0.04 < seen < times["end"]:
            return
    raise AssertionError(f"the main thread never ran during a call: {times}, last seen {seen}")


KERNEL_FAILURE = textwrap.dedent("""
    import resource, sys
    import numpy as np
    from condensed_utils import rank_rows

    case = sys.argv[1]
    if case == "memory64":
        # The same for the float64 ranking's 512 MiB of scratch.
        m = np.zeros((1, 2**24), np.float64)
        headroom = 128 + 8 + 64 + 48
        threads = 1
    elif case == "memory":
        # The result (64 MiB) and a worker thread fit; the kernel's 256 MiB
        # of scratch for a row of 2**24 columns does not.
        m = np.zeros((1, 2**24), np.float32)
        headroom = 64 + 8 + 64 + 48
        threads = 1
    else:
        # Work enough for two threads (2**16 cells), the result, and not a
        # worker thread's stack.
        m = np.zeros((4, 2**14), np.float32)
        headroom = 2
        threads = 2
    def vm_size():
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
    limit = vm_size() + headroom * 2**20
    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
    try:
        rank_rows(m, threads=threads)
    except (MemoryError, RuntimeError) as e:
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY,) * 2)
        print(type(e).__name__, e)
    else:
        print("no error")
""")


@pytest.mark.parametrize("case, error, words", [
    ("memory", "MemoryError", "no memory for the ranking's scratch"),
    ("memory64", "MemoryError", "no memory for the ranking's scratch"),
    ("thread", "RuntimeError", "a worker thread could not be started"),
])
def test_kernel_failures_are_python_exceptions(case, error, words):
    """The kernel's std::bad_alloc and std::system_error, under a limit on
    the address space in a process of their own."""
    done = subprocess.run([sys.executable, "-c", KERNEL_FAILURE, case], capture_output=True,
                          text=True, timeout=120, env=dict(os.environ, OMP_NUM_THREADS="1"))
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(error + " ") and words in done.stdout, done.stdout


def test_the_signature_and_the_first_lines_of_the_docstring():
    assert str(inspect.signature(rank_rows)) == "(matrix, columns=None, *, method='ordinal', threads=None)"
    lines = rank_rows.__doc__.splitlines()
    assert lines[0] == "Ranks along the rows of a two-dimensional matrix, by SciPy's methods."
    for method in METHODS:
        assert f'"{method}"' in rank_rows.__doc__


@pytest.mark.parametrize("method", METHODS)
def test_the_plain_ranks_are_scipys(method):
    """The reference above against SciPy's own rankdata, where SciPy is
    installed: ties, both zeros, infinities and int64 extremes."""
    stats = pytest.importorskip("scipy.stats", reason="SciPy is not installed")
    rng = np.random.default_rng(3)
    cases = [rng.integers(0, 5, 300).astype(np.float64),
             np.array([0.0, -0.0, np.inf, -np.inf, 1.0, 1.0, -0.0]),
             np.array([2**63 - 1, 2**63 - 2, -2**63, 2**63 - 1, 0], dtype=np.int64),
             rng.standard_normal(1000)]
    for values in cases:
        assert np.array_equal(plain_ranks(values, method), stats.rankdata(values, method=method) - 1)
