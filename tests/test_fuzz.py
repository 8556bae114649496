"""Random calls of every module function with arguments of every kind.

Each call either returns the documented result, checked against a plain
reference, or raises one of the exceptions the module documents; a call that
raises leaves every argument exactly as it was, and so does a call of a
function that only reads its arguments. UTILS_FUZZ_EXAMPLES sets the number
of calls per function (tools/fuzz-python runs a long session)."""
import os

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import utils
from references import INT_MAX, INT_MIN, kernel_reorder, ref_unary_index, row_start

EXAMPLES = int(os.environ.get("UTILS_FUZZ_EXAMPLES", "300"))
FUZZ = settings(max_examples=EXAMPLES, deadline=None, database=None,
                suppress_health_check=list(HealthCheck))

# What a refused call may raise: conversion (TypeError), bad values and
# shapes (ValueError), domains (IndexError), results beyond int
# (OverflowError) and sizes beyond memory (MemoryError).
DOCUMENTED_ERRORS = (TypeError, ValueError, IndexError, OverflowError, MemoryError)

INT_EDGES = [INT_MIN, INT_MIN + 1, -2, -1, 0, 1, 2, 16, 17, 65536, INT_MAX - 1, INT_MAX]
ints = st.sampled_from(INT_EDGES) | st.integers(-3, 40) | st.integers(INT_MIN, INT_MAX)

DTYPES = ["?", "i1", "u1", "i2", "u2", "i4", "u4", "i8", "u8", "f2", "f4", "f8", "c8", "c16",
          "U2", "S2", "M8[s]", "m8[s]", "O"]


@st.composite
def any_array(draw, dtypes=DTYPES):
    """An array of any dtype, 0 to 3 dimensions (empty ones too), in C or
    Fortran order, as a strided view, or read-only."""
    dtype = np.dtype(draw(st.sampled_from(dtypes)))
    shape = draw(hnp.array_shapes(min_dims=0, max_dims=3, min_side=0, max_side=5))
    if dtype.kind == "O":
        a = np.empty(shape, dtype=object)
        for idx in np.ndindex(shape):
            a[idx] = draw(st.none() | st.integers(-3, 3) | st.floats())
    else:
        a = draw(hnp.arrays(dtype, shape))
    layout = draw(st.sampled_from(["C", "F", "strided", "read-only"]))
    if layout == "F":
        a = np.asfortranarray(a)
    elif layout == "strided" and a.ndim:
        a = np.repeat(a, 2, axis=-1)[..., ::2]
    elif layout == "read-only":
        a.flags.writeable = False
    return a


def wild_values(ints):
    """Anything a caller might pass: ints from the given strategy, big ints,
    floats, None, strings, lists, NumPy scalars and arrays."""
    return (ints | st.integers(-2**70, 2**70).filter(lambda v: not INT_MIN <= v <= INT_MAX)
            | st.floats() | st.none() | st.text(max_size=2)
            | st.lists(st.integers(-3, 3) | st.floats(), max_size=4)
            | st.sampled_from([np.int32(3), np.int64(2**40), np.float32(1.5), np.bool_(True)])
            | any_array())


wild = wild_values(ints)
# For counts that size a result: all of the int range would ask for
# gigabytes, which is a valid request but not one to repeat hundreds of times.
wild_sizes = wild_values(st.sampled_from([INT_MIN, -2, -1, 0, 1, 2, 16, 17]) | st.integers(-3, 300))


def int32_array(size, min_value=INT_MIN, max_value=INT_MAX):
    return hnp.arrays(np.int32, size, elements=st.integers(min_value, max_value))


@st.composite
def reorder_arrays(draw, with_data):
    """keys, values (and data) for _reorder or _reorder_data: n keys from a
    narrow or the full range, companions of about n elements."""
    n = draw(st.integers(0, 40))
    low, high = draw(st.sampled_from([(-2, 2), (INT_MIN, INT_MAX)]))
    # Now and then a companion is too short, which must be refused.
    spare = st.integers(-2, 3).map(lambda extra: max(0, n + extra))
    if not with_data:
        return (draw(int32_array(n, low, high)), draw(int32_array(draw(spare))))
    return (draw(int32_array(draw(spare), low, high)), draw(int32_array(draw(spare))),
            draw(hnp.arrays(np.float32, n, elements=st.floats(width=32))))


@st.composite
def expansion_args(draw, with_cond):
    """rows and n for _unary_matrix, or cond, rows and n for _quadrate: items
    mostly in range, now and then just outside it or anywhere, as an array or
    a list, and a cond of about n(n-1)/2 values."""
    n = draw(st.integers(-2, 40))
    items = st.integers(-2, max(n, 0) + 1) | st.sampled_from([INT_MIN, INT_MAX])
    if not with_cond:
        items = items | st.integers(INT_MIN, INT_MAX)
    rows = draw(st.lists(items, max_size=8))
    rows = draw(st.sampled_from([np.array(rows, dtype=np.int32), rows]))
    if not with_cond:
        return (rows, n)
    size = max(0, n * (n - 1) // 2 + draw(st.integers(-2, 2)))
    return (draw(hnp.arrays(np.float32, size, elements=st.floats(width=32))), rows, n)


@st.composite
def mutated(draw, plausible_args, wild=wild):
    """A plausible argument tuple with some arguments, or the count of
    arguments, replaced by wild values."""
    args = list(draw(plausible_args))
    for i in range(len(args)):
        if draw(st.sampled_from([False, False, False, False, True])):
            args[i] = draw(wild)
    arity = draw(st.sampled_from([len(args)] * 8 + [len(args) - 1, len(args) + 1]))
    return tuple(args[:arity]) if arity <= len(args) else (*args, draw(wild))


def snapshot(value):
    """Everything a call could change about an argument."""
    if isinstance(value, np.ndarray):
        content = (list(value.ravel()) if value.dtype.kind == "O"
                   else np.ascontiguousarray(value).tobytes())
        return ("array", value.dtype.str, value.shape, value.strides, value.flags.writeable,
                content)
    return ("object", type(value), repr(value))


def call(func, args):
    """Calls func; returns (result, error) and checks that a refused call
    changed no argument."""
    before = [snapshot(a) for a in args]
    try:
        return func(*args), None
    except DOCUMENTED_ERRORS as error:
        assert [snapshot(a) for a in args] == before, f"{func.__name__} raised {error!r}"
        return None, error


def as_int(value):
    # What the int conversion accepted: an int or an object with __index__.
    return int(value)


# ---- one checker per function: the result of a call that returned ---------


def check_unary_index(args, result):
    i, j, n = map(as_int, args)
    assert result == ref_unary_index(i, j, n)


def check_paired_index(args, result):
    k, n = map(as_int, args)
    i, j = result
    assert 0 <= i < j < n and row_start(i, n) + (j - i - 1) == k


def check_unary_vector(args, result):
    i, n = map(as_int, args)
    assert result == [ref_unary_index(i, c, n) for c in range(n)]


def converted(value, dtype):
    # The array that the conversion made of an accepted argument.
    return np.array(value, dtype=dtype)


def check_new_array(result, dtype, shape, args):
    assert type(result) is np.ndarray and result.dtype == dtype and result.shape == shape
    assert result.flags.c_contiguous and result.flags.owndata
    assert not any(np.shares_memory(result, a) for a in args if isinstance(a, np.ndarray))


def check_unary_matrix(args, result):
    rows, n = converted(args[0], np.int32).tolist(), as_int(args[1])
    check_new_array(result, np.int32, (len(rows), n), args)
    assert result.tolist() == [[ref_unary_index(i, c, n) for c in range(n)] for i in rows]


def check_quadrate(args, result):
    cond, rows, n = converted(args[0], np.float32), converted(args[1], np.int32), as_int(args[2])
    check_new_array(result, np.float32, (len(rows), n), args)
    expected = np.ones((len(rows), n), dtype=np.float32)
    for r, i in enumerate(rows.tolist()):
        for c in range(n):
            if c != i:
                expected[r, c] = cond[ref_unary_index(i, c, n)]
    assert result.tobytes() == expected.tobytes()


def sorted_in_place(args, dtypes):
    # Anything else would have been sorted as a temporary copy.
    assert [(type(a), a.dtype, a.flags.c_contiguous) for a in args] == \
        [(np.ndarray, np.dtype(t), True) for t in dtypes]


def check_reorder(before, args, result):
    sorted_in_place(args, ["i4", "i4"])
    keys, values = (np.frombuffer(s[5], dtype=np.int32).copy() for s in before[:2])
    assert result == 0
    expected_keys, expected_values, _ = kernel_reorder(keys, values)
    assert args[0].tobytes() == expected_keys.tobytes()
    assert args[1].tobytes() == expected_values.tobytes()


def check_reorder_data(before, args, result):
    sorted_in_place(args, ["i4", "i4", "f4"])
    keys, values = (np.frombuffer(s[5], dtype=np.int32).copy() for s in before[:2])
    data = np.frombuffer(before[2][5], dtype=np.float32).copy()
    assert result == 0
    expected = kernel_reorder(keys, values, data)
    assert [a.tobytes() for a in args] == [e.tobytes() for e in expected]


FUNCTIONS = {
    "_unary_index": (mutated(st.tuples(ints, ints, ints)), check_unary_index),
    "_paired_index": (mutated(st.tuples(st.integers(-2, 60), st.integers(-2, 12))
                              | st.tuples(ints, ints)), check_paired_index),
    "_unary_vector": (mutated(st.tuples(ints, st.integers(-3, 50)), wild_sizes),
                      check_unary_vector),
    "_unary_matrix": (mutated(expansion_args(with_cond=False), wild_sizes), check_unary_matrix),
    "_quadrate": (mutated(expansion_args(with_cond=True), wild_sizes), check_quadrate),
}

IN_PLACE = {
    "_reorder": (mutated(reorder_arrays(with_data=False)), check_reorder),
    "_reorder_data": (mutated(reorder_arrays(with_data=True)), check_reorder_data),
}


@pytest.mark.parametrize("name", [*FUNCTIONS, *IN_PLACE])
def test_each_call_returns_the_reference_or_refuses(name):
    in_place = name in IN_PLACE
    args_strategy, check = (IN_PLACE if in_place else FUNCTIONS)[name]
    func = getattr(utils, name)

    @FUZZ
    @given(args_strategy)
    def run(args):
        before = [snapshot(a) for a in args]
        result, error = call(func, args)
        if not in_place:
            # Only the in-place sorts write to an argument, and only when they return.
            assert [snapshot(a) for a in args] == before
        if error is None:
            if in_place:
                check(before, args, result)
            else:
                check(args, result)

    run()
