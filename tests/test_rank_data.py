"""The row ranking kernels as a native caller in the same process reaches
them: through their exported symbols in the built module, with ctypes.

Where the ranks do not depend on how the sort orders ties, NumPy gives the
reference: rows of distinct values, and rows of at most 16 ranked columns,
which the sort orders with a stable insertion sort. A NaN ranks above every
number and ties with every other NaN, as in NumPy's sort. The rest of the
tie order is checked in the native suite against the plain sort itself."""
import ctypes

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import utils

LIB = ctypes.CDLL(utils.__file__)

RANK_ROWS = LIB._Z10_rank_dataPfS_iiiPii
RANK_ROWS.restype = ctypes.c_int
RANK_ROWS.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                      ctypes.c_void_p, ctypes.c_int]

RANK_MATRIX = LIB._Z9rank_dataPfS_iiPiii
RANK_MATRIX.restype = ctypes.c_int
RANK_MATRIX.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                        ctypes.c_void_p, ctypes.c_int, ctypes.c_int]

UNTOUCHED = np.float32(-7.5)


def ptr(a):
    return None if a is None else a.ctypes.data_as(ctypes.c_void_p)


def rank_matrix(m, subset=None, nthreads=1, out=None):
    """rank_data over every row of m into out (a fresh array of UNTOUCHED
    by default), which it returns."""
    out = np.full(m.shape, UNTOUCHED, dtype=np.float32) if out is None else out
    nsubset = 0 if subset is None else len(subset)
    assert RANK_MATRIX(ptr(m), ptr(out), m.shape[1], m.shape[0], ptr(subset), nsubset,
                       nthreads) == 0
    return out


def stable_ranks(m, subset=None):
    """Ranks of the ranked columns in stable order (NaN last), written into
    their own columns of an UNTOUCHED array, as ranking them would."""
    cols = np.arange(m.shape[1]) if subset is None else subset
    out = np.full(m.shape, UNTOUCHED, dtype=np.float32)
    out[:, cols] = np.argsort(np.argsort(m[:, cols], axis=1, kind="stable"), axis=1)
    return out


# Few values, so that ties are common; the signed zeros are ties as well.
TIED_VALUES = st.sampled_from([0.0, -0.0, 1.0, -1.0, 2.5, np.inf, -np.inf])


@settings(max_examples=100, deadline=None)
@given(data=st.data(), nrows=st.integers(0, 6), ncols=st.integers(1, 300),
       nthreads=st.integers(1, 8))
def test_rows_of_distinct_values_rank_as_sorted(data, nrows, ncols, nthreads):
    rng = np.random.default_rng(data.draw(st.integers(0, 2**32 - 1)))
    # Distinct per row: a permutation of spread-out values, signs and all.
    base = np.linspace(-1e6, 1e6, ncols, dtype=np.float32)
    m = np.empty((nrows, ncols), dtype=np.float32)
    for row in m:
        row[:] = rng.permutation(base)
    subset = None
    if data.draw(st.booleans()):
        subset = rng.permutation(ncols)[:rng.integers(0, ncols + 1)].astype(np.int32)
    np.testing.assert_array_equal(rank_matrix(m, subset, nthreads), stable_ranks(m, subset))


@pytest.mark.parametrize("ncols", [17, 40, 64, 1000])
def test_nan_rows_get_every_rank_once(ncols):
    rng = np.random.default_rng(ncols)
    m = rng.integers(0, 5, size=(50, ncols)).astype(np.float32)
    m[rng.random(m.shape) < 0.4] = np.nan
    out = rank_matrix(m, nthreads=4)
    np.testing.assert_array_equal(np.sort(out, axis=1), np.broadcast_to(np.arange(ncols), m.shape))


def test_ranking_in_place_and_in_part():
    m = np.array([[3, 1, 2], [0.5, 0.25, 0.75], [9, 8, 7]], dtype=np.float32)
    rank_matrix(m, nthreads=2, out=m)
    np.testing.assert_array_equal(m, [[2, 0, 1], [1, 0, 2], [2, 1, 0]])

    m = np.array([[1, 0], [0, 1], [2, 1]], dtype=np.float32)
    out = np.full(m.shape, UNTOUCHED, dtype=np.float32)
    assert RANK_ROWS(ptr(m), ptr(out), 2, 1, 3, None, 0) == 0
    np.testing.assert_array_equal(out, [[UNTOUCHED, UNTOUCHED], [0, 1], [1, 0]])


def test_no_workers_write_nothing():
    m = np.array([[3, 1, 2]], dtype=np.float32)
    out = np.full(m.shape, UNTOUCHED, dtype=np.float32)
    assert RANK_MATRIX(ptr(m), ptr(out), 3, 1, None, 0, 0) == 0
    assert (out == UNTOUCHED).all()


NAN_B = np.frombuffer(np.uint32(0xFFC0BEEF).tobytes(), dtype=np.float32)[0]  # sign set, a payload


@pytest.mark.parametrize("row, ranks", [
    ([np.nan, 5.0, np.nan, -1.0], [2, 1, 3, 0]),
    ([2.0, np.nan, 1.0, 0.0], [2, 3, 1, 0]),
    ([np.nan], [0]),
    ([np.nan, NAN_B, np.nan], [0, 1, 2]),
    ([-0.0, np.nan, 0.0, -np.inf, np.inf], [1, 4, 2, 0, 3]),
    ([NAN_B, np.inf, -np.nan, -np.inf], [2, 1, 3, 0]),
])
def test_nan_ranks_above_every_number(row, ranks):
    m = np.array([row, row], dtype=np.float32)
    np.testing.assert_array_equal(rank_matrix(m, nthreads=2), [ranks, ranks])


# Few values, NaN of either sign among them.
NAN_OR_TIED = st.sampled_from([np.nan, -np.nan, NAN_B, 0.0, -0.0, 1.0, -1.0, np.inf, -np.inf])


# Rows of up to 16 ranked columns are insertion sorted, which is stable: ties
# keep their column order, and NaNs rank above every number as NumPy sorts them.
@pytest.mark.parametrize("values", [TIED_VALUES, NAN_OR_TIED], ids=["ties", "nan"])
@settings(max_examples=150, deadline=None)
@given(data=st.data(), nthreads=st.integers(1, 20))
def test_short_rows_rank_as_a_stable_sort(values, data, nthreads):
    m = data.draw(hnp.arrays(np.float32, st.tuples(st.integers(0, 12), st.integers(0, 16)),
                             elements=values))
    np.testing.assert_array_equal(rank_matrix(m, nthreads=nthreads), stable_ranks(m))


@settings(max_examples=100, deadline=None)
@given(data=st.data(), nrows=st.integers(1, 6), ncols=st.integers(17, 300),
       nthreads=st.integers(1, 8))
def test_long_rows_rank_numbers_in_order_and_nan_on_top(data, nrows, ncols, nthreads):
    """Distinct numbers and NaNs: the numbers get exactly their stable ranks,
    the NaNs the ranks above them in some order."""
    rng = np.random.default_rng(data.draw(st.integers(0, 2**32 - 1)))
    base = np.linspace(-1e6, 1e6, ncols, dtype=np.float32)
    m = np.empty((nrows, ncols), dtype=np.float32)
    for row in m:
        row[:] = rng.permutation(base)
        row[rng.random(ncols) < data.draw(st.floats(0, 1))] = np.nan
    subset = None
    if data.draw(st.booleans()):
        subset = rng.permutation(ncols)[:rng.integers(0, ncols + 1)].astype(np.int32)
    got, want = rank_matrix(m, subset, nthreads), stable_ranks(m, subset)
    nan = np.isnan(m)
    np.testing.assert_array_equal(got[~nan], want[~nan])
    for g, w, n in zip(got, want, nan):
        np.testing.assert_array_equal(np.sort(g[n]), np.sort(w[n]))
