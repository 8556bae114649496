"""Condensed row expansion: _unary_matrix and _quadrate."""
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from inputs import (INT_MAX, INT_MIN, LAYOUTS, SAME_VALUES, condensed, float_specials, int32,
                    float32, unchanged)
from references import (exact_index, first_unfit, overflow_message, ref_quadrate,
                        ref_unary_matrix)
from utils import _quadrate, _unary_index, _unary_matrix

# Above this many items _quadrate gathers in item order instead of row by row.
SORTED_GATHER_FROM = 513


def assert_bits_equal(got, expected):
    assert got.dtype == expected.dtype and got.shape == expected.shape
    np.testing.assert_array_equal(got.view(np.uint32), expected.view(np.uint32))


def assert_fresh_result(result, dtype, shape, *args):
    assert type(result) is np.ndarray and result.dtype == dtype and result.shape == shape
    assert result.flags.c_contiguous and result.flags.owndata and result.flags.writeable
    for a in args:
        assert not np.shares_memory(result, a)


# ---- results ------------------------------------------------------------------

def test_four_items_two_rows():
    cond = np.array([10, 20, 30, 40, 50, 60], dtype=np.float32)
    np.testing.assert_array_equal(_unary_matrix(np.array([2, 0], dtype=np.int32), 4),
                                  [[1, 3, -1, 5], [-1, 0, 1, 2]])
    np.testing.assert_array_equal(_quadrate(cond, np.array([2, 0], dtype=np.int32), 4),
                                  [[20, 40, 1, 60], [1, 10, 20, 30]])


EDGE_CASES = {
    "no items": ([3, -1, INT_MAX, INT_MIN], 0),
    "one item": ([0], 1),
    "one item twice": ([0, 0], 1),
    "empty rows": ([], 5),
    "empty rows, no items": ([], 0),
    "two items": ([1, 0, 1], 2),
    "repeated items": ([3, 3, 1, 3, 1], 6),
    "every item, reversed": (list(range(16, -1, -1)), 17),
    "first and last": ([0, 99], 100),
    "sorted gather, repeats": ([0, 2999, 5, 5, 2998, 1500, 1500, 1, 0], 3000),
    "row by row, one item per row": (list(range(512)), SORTED_GATHER_FROM - 1),
    "sorted gather, one item per row": (list(range(513)), SORTED_GATHER_FROM),
}


@pytest.mark.parametrize("rows, n", EDGE_CASES.values(), ids=EDGE_CASES.keys())
def test_edge_cases_match_the_plain_method(rows, n):
    arr = np.array(rows, dtype=np.int32)
    cond = condensed(n)
    expected_index = ref_unary_matrix(rows, n)
    index = _unary_matrix(arr, n)
    assert_fresh_result(index, np.int32, (len(rows), n), arr)
    np.testing.assert_array_equal(index, expected_index)
    values = _quadrate(cond, arr, n)
    assert_fresh_result(values, np.float32, (len(rows), n), arr, cond)
    assert_bits_equal(values, ref_quadrate(cond, rows, n))
    # An item listed again gets the very same row.
    for r, i in enumerate(rows):
        first = rows.index(i)
        assert_bits_equal(values[r], values[first])


def test_unary_matrix_takes_any_item_as_unary_index_does():
    rows = [-5, -1, 4, 7, 1000, 2**20, -(2**15)]
    np.testing.assert_array_equal(_unary_matrix(np.array(rows, dtype=np.int32), 4),
                                  [[_unary_index(i, c, 4) for c in range(4)] for i in rows])


def test_values_are_copied_bit_for_bit():
    specials = float_specials()
    n = 6  # 15 pairs: the specials and a few more
    cond = np.resize(specials, n * (n - 1) // 2)
    got = _quadrate(cond, np.arange(n, dtype=np.int32), n)
    assert_bits_equal(got, ref_quadrate(cond, range(n), n))
    # Every condensed value shows up, twice, in the full matrix.
    assert sorted(got.view(np.uint32)[~np.eye(n, dtype=bool)].tolist()) == \
        sorted(cond.view(np.uint32).tolist() * 2)


# What converts to the same items: the caller's layouts that keep the values
# in order, and narrower integer dtypes.
CONVERTIBLE_ROWS = {**{name: LAYOUTS[name] for name in SAME_VALUES},
                    "int16 array": lambda a: a.astype(np.int16),
                    "uint8 array": lambda a: a.astype(np.uint8)}


@pytest.mark.parametrize("convert", CONVERTIBLE_ROWS.values(), ids=CONVERTIBLE_ROWS.keys())
def test_convertible_rows_give_the_same_result_as_an_int32_array(convert):
    n = 9
    arr = np.array([4, 0, 8, 4, 2], dtype=np.int32)
    cond = condensed(n)
    rows = convert(arr)
    with unchanged(rows):
        np.testing.assert_array_equal(_unary_matrix(rows, n), _unary_matrix(arr, n))
        assert_bits_equal(_quadrate(cond, rows, n), _quadrate(cond, arr, n))


CONVERTIBLE_COND = {**{name: LAYOUTS[name] for name in SAME_VALUES},
                    "float16 array": lambda a: a.astype(np.float16)}


@pytest.mark.parametrize("convert", CONVERTIBLE_COND.values(), ids=CONVERTIBLE_COND.keys())
def test_convertible_cond_gives_the_same_result_as_a_float32_array(convert):
    n = 7
    rows = np.array([6, 0, 3], dtype=np.int32)
    # Halves survive float16, so every conversion keeps the values.
    cond = (np.arange(n * (n - 1) // 2, dtype=np.float32) / 2).astype(np.float32)
    converted = convert(cond)
    with unchanged(converted):
        assert_bits_equal(_quadrate(converted, rows, n), _quadrate(cond, rows, n))


# The layouts that change the number of dimensions are refused, whichever
# array gets them.
SHAPE_LAYOUTS = {"2-D": "(1, 3)", "Fortran 2-D": "(2, 3)", "0-d": "()"}
assert set(SHAPE_LAYOUTS) == set(LAYOUTS) - set(SAME_VALUES)

EXPANSION_ARRAYS = [(_unary_matrix, "rows", 0), (_quadrate, "cond", 0), (_quadrate, "rows", 1)]


@pytest.mark.parametrize("layout", SHAPE_LAYOUTS)
@pytest.mark.parametrize("func, name, position", EXPANSION_ARRAYS,
                         ids=[f"{f.__name__} {name}" for f, name, _ in EXPANSION_ARRAYS])
def test_arrays_of_another_number_of_dimensions_are_refused(func, name, position, layout):
    n = 3
    args = [i32(2, 0, 1), n] if func is _unary_matrix else [condensed(n), i32(2, 0, 1), n]
    args[position] = LAYOUTS[layout](args[position])
    with unchanged(*args), pytest.raises(ValueError) as e:
        func(*args)
    assert str(e.value) == (f"{func.__name__}: {name} must be a one-dimensional array, not one"
                            f" of shape {SHAPE_LAYOUTS[layout]}")


def test_every_call_returns_a_new_array():
    rows = np.array([1, 2], dtype=np.int32)
    cond = condensed(4)
    a, b = _unary_matrix(rows, 4), _unary_matrix(rows, 4)
    assert a is not b and not np.shares_memory(a, b)
    a, b = _quadrate(cond, rows, 4), _quadrate(cond, rows, 4)
    assert a is not b and not np.shares_memory(a, b)
    a[:] = 0
    assert_bits_equal(b, ref_quadrate(cond, rows, 4))


@st.composite
def expansions(draw):
    n = draw(st.integers(0, 70)
             | st.sampled_from([SORTED_GATHER_FROM - 1, SORTED_GATHER_FROM, 700, 3001]))
    m = draw(st.integers(0, 40))
    items = st.integers(0, n - 1) if n else st.integers(INT_MIN, INT_MAX)
    rows = draw(st.lists(items | st.sampled_from([0, max(n - 1, 0)]), min_size=m, max_size=m))
    return rows, n, draw(st.integers(0, 2**32 - 1))


@settings(deadline=None, max_examples=60)
@given(expansions())
def test_quadrate_matches_the_plain_method(case):
    rows, n, seed = case
    cond = condensed(n, seed)
    arr = np.array(rows, dtype=np.int32)
    assert_bits_equal(_quadrate(cond, arr, n), ref_quadrate(cond, rows, n))


@settings(deadline=None, max_examples=60)
@given(expansions())
def test_unary_matrix_matches_the_plain_method(case):
    rows, n, _ = case
    np.testing.assert_array_equal(_unary_matrix(np.array(rows, dtype=np.int32), n),
                                  ref_unary_matrix(rows, n))


def check_fits_or_overflows(rows, n):
    arr = np.array(rows, dtype=np.int32)
    unfit = first_unfit(rows, n)
    if unfit is None:
        with unchanged(arr):
            np.testing.assert_array_equal(_unary_matrix(arr, n), ref_unary_matrix(rows, n))
    else:
        r, c = unfit
        i = rows[r]
        with unchanged(arr), pytest.raises(OverflowError) as e:
            _unary_matrix(arr, n)
        assert str(e.value) == f"_unary_matrix: rows[{r}] = {i}: {overflow_message(i, c, n)}"
        with pytest.raises(OverflowError):
            _unary_index(i, c, n)


@settings(deadline=None, max_examples=200)
@given(st.lists(st.integers(INT_MIN, INT_MAX) | st.integers(-20, 20), min_size=1, max_size=4),
       st.integers(0, 40))
def test_unary_matrix_fits_or_overflows_like_unary_index(rows, n):
    check_fits_or_overflows(rows, n)


@pytest.mark.parametrize("rows, n", [
    ([0, 3, 70000], 70001),  # the last item's row leaves int part way along
    ([5, 65536], 65537),
    ([65536, 65535], 65537),
    ([-1, 65536 // 2], 65537),  # every cell fits
    ([INT_MAX], INT_MAX),
    ([INT_MIN], INT_MAX),
    ([3, INT_MIN + 5], 7),
    ([2**20, -(2**20)], 3),
], ids=repr)
def test_unary_matrix_at_large_counts_fits_or_overflows_like_unary_index(rows, n):
    check_fits_or_overflows(rows, n)


def zeros_or_skip(count, dtype):
    """A large zero array whose pages the kernel maps only when touched."""
    try:
        return np.zeros(count, dtype=dtype)
    except MemoryError:
        pytest.skip(f"cannot reserve {count} {np.dtype(dtype).name} values of address space")


def test_quadrate_reads_condensed_positions_beyond_int():
    # 65537 items have more pairs than an int counts: the positions of the
    # last rows lie beyond 2^31 and must be read there, not wrapped. Values
    # are written only at the head and from just below 2^31 to the end, so the
    # rest of the 8 GiB stays unbacked zero pages.
    n = 65537
    cond = zeros_or_skip(n * (n - 1) // 2, np.float32)
    width = 2**20
    for w, (begin, end) in enumerate([(0, width), (2**31 - width, len(cond))]):
        cond[begin:end] = np.arange(1, end - begin + 1, dtype=np.float32) + w * 2**22
    straddle = next(c for c in range(n) if exact_index(c, n - 1, n) >= 2**31)  # run crosses 2^31
    rows = np.array([n - 1, 0, straddle, straddle + 7, 40000, 1, n - 2, n - 1], dtype=np.int32)
    got = _quadrate(cond, rows, n)
    expected = ref_quadrate(cond, rows, n)
    # Many cells beyond 2^31 read a written value.
    i = rows.astype(np.int64)[:, None]
    c = np.arange(n, dtype=np.int64)[None, :]
    lo, hi = np.minimum(i, c), np.maximum(i, c)
    beyond = (i != c) & (lo * (2 * n - lo - 1) // 2 + (hi - lo) - 1 >= 2**31)
    assert (beyond & (expected != 0)).sum() > 1000
    assert_bits_equal(got, expected)


# ---- refused input ------------------------------------------------------------

def i32(*v):
    return int32(v)


def f32(*v):
    return float32(v)


BAD_UNARY_MATRIX = {
    "0-d rows": ((np.array(2, dtype=np.int32), 4), ValueError,
                 "_unary_matrix: rows must be a one-dimensional array, not one of shape ()"),
    "2-d rows": ((np.zeros((2, 3), dtype=np.int32), 4), ValueError,
                 "rows must be a one-dimensional array, not one of shape (2, 3)"),
    "empty 2-d rows": ((np.zeros((0, 3), dtype=np.int32), 4), ValueError, "shape (0, 3)"),
    "negative n": ((i32(0, 1), -1), ValueError, "_unary_matrix: n must not be negative, got -1"),
    "negative n, no rows": ((i32(), INT_MIN), ValueError, f"n must not be negative, got {INT_MIN}"),
}

BAD_QUADRATE = {
    "0-d cond": ((np.array(1.0, dtype=np.float32), i32(0), 2), ValueError,
                 "_quadrate: cond must be a one-dimensional array, not one of shape ()"),
    "2-d cond": ((np.zeros((3, 2), dtype=np.float32), i32(0), 4), ValueError,
                 "cond must be a one-dimensional array, not one of shape (3, 2)"),
    "0-d rows": ((f32(1), np.array(0, dtype=np.int32), 2), ValueError,
                 "_quadrate: rows must be a one-dimensional array, not one of shape ()"),
    "2-d rows": ((f32(1), np.zeros((1, 1), dtype=np.int32), 2), ValueError,
                 "rows must be a one-dimensional array, not one of shape (1, 1)"),
    "negative n": ((f32(), i32(), -3), ValueError, "_quadrate: n must not be negative, got -3"),
    "item below 0": ((f32(1, 2, 3), i32(0, 2, -1), 3), IndexError,
                     "_quadrate: rows[2] = -1 is not an item of n = 3 (0 .. 2)"),
    "item n": ((f32(1, 2, 3), i32(3), 3), IndexError, "rows[0] = 3 is not an item of n = 3"),
    "item INT_MIN": ((f32(1), i32(1, INT_MIN), 2), IndexError, f"rows[1] = {INT_MIN} is not"),
    "any item of one": ((f32(), i32(1), 1), IndexError, "rows[0] = 1 is not an item of n = 1"),
    "short cond": ((f32(1, 2, 3, 4, 5), i32(0), 4), ValueError,
                   "_quadrate: cond has 5 values, fewer than the 6 pairs of n = 4 items"),
    "short cond, no rows": ((f32(1), i32(), 3), ValueError, "cond has 1 values, fewer than the 3"),
    "cond of huge n": ((f32(), i32(), INT_MAX), ValueError,
                       f"cond has 0 values, fewer than the {INT_MAX * (INT_MAX - 1) // 2} pairs"),
}


def bad_call_cases(func, table):
    return [pytest.param(func, args, error, message, id=f"{func.__name__}: {name}")
            for name, (args, error, message) in table.items()]


@pytest.mark.parametrize("func, args, error, message",
                         bad_call_cases(_unary_matrix, BAD_UNARY_MATRIX)
                         + bad_call_cases(_quadrate, BAD_QUADRATE))
def test_bad_input_is_refused_and_left_unchanged(func, args, error, message):
    with unchanged(*args), pytest.raises(error) as e:
        func(*args)
    assert message in str(e.value)


@pytest.mark.parametrize("count, n, error, message", [
    (2**31, 1, ValueError,
     "rows has 2147483648 elements, more than the 2147483647 that an int counts"),
    (2**30 + 1, INT_MAX, MemoryError,
     f"a result of {2**30 + 1} x {INT_MAX} elements is larger than the address space"),
])
def test_huge_rows_are_refused(count, n, error, message):
    # Zero pages of address space: the rows are never copied, so their
    # checks must not touch the result or the count first.
    rows = zeros_or_skip(count, np.int32)
    calls = {"_unary_matrix": lambda: _unary_matrix(rows, n),
             "_quadrate": lambda: _quadrate(f32(), rows, n)}
    for name, call in calls.items():
        with pytest.raises(error, match=f"^{name}: {re.escape(message)}$"):
            call()
    assert rows.shape == (count,) and not rows.any()


@pytest.mark.parametrize("dtype", [np.int64, np.float64, np.float32])
def test_rows_of_an_unsafe_dtype_are_a_type_error(dtype):
    rows = np.array([0, 1], dtype=dtype)
    with unchanged(rows):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            _unary_matrix(rows, 3)
        with pytest.raises(TypeError, match="incompatible function arguments"):
            _quadrate(f32(1, 2, 3), rows, 3)


@pytest.mark.parametrize("dtype", [np.float64, np.int32])
def test_cond_of_an_unsafe_dtype_is_a_type_error(dtype):
    cond = np.array([1, 2, 3], dtype=dtype)
    with unchanged(cond), pytest.raises(TypeError, match="incompatible function arguments"):
        _quadrate(cond, i32(0), 3)


# A process whose address space ends a little above what it uses now: a result
# of m*n elements must then fail as a whole, so a count that wraps in 32 bits
# (65536 * 65536 is 0 there, 65537 * 65537 is 131073) would show up as a
# short array instead of the MemoryError.
LIMITED = textwrap.dedent(
    """
    import resource, sys
    import numpy as np
    import utils

    n = int(sys.argv[2])
    rows = np.zeros(n, dtype=np.int32)
    cond = np.zeros(n * (n - 1) // 2, dtype=np.float32) if sys.argv[1] == "_quadrate" else None
    with open("/proc/self/status") as f:
        size = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    resource.setrlimit(resource.RLIMIT_AS, (size + 2**29, hard))
    try:
        out = utils._unary_matrix(rows, n) if cond is None else utils._quadrate(cond, rows, n)
    except MemoryError as e:
        print("MemoryError", e)
    else:
        print("returned", out.shape)
    """
)


@pytest.mark.parametrize("func, n", [("_unary_matrix", 65536), ("_unary_matrix", 65537),
                                     ("_quadrate", 65537)])
def test_results_beyond_int_elements_are_made_whole_or_fail_with_memory_error(func, n):
    run = subprocess.run([sys.executable, "-c", LIMITED, func, str(n)], capture_output=True,
                         text=True)
    if run.returncode != 0 and "MemoryError" in run.stderr:
        pytest.skip("cannot reserve the address space for the condensed vector")
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith("MemoryError"), run.stdout
    assert f"({n}, {n})" in run.stdout
