"""Random calls of every module function with arguments of every kind.

For each function a predicate states, from the documented rules alone,
what a call must do: return (and then the result must equal the plain
reference) or raise one exception type with a given message. The call must
do exactly that, and a call that raises, or a call of a function that only
reads its arguments, leaves every argument exactly as it was. The in-place
sorts are compared with the literal index sort. UTILS_FUZZ_EXAMPLES sets the
number of calls per function (tools/fuzz-python runs a long session)."""
import operator
import os

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import utils
from inputs import (INT_MAX, INT_MIN, float32_arrays, float32_long_arrays, int32_arrays, ints,
                    snapshot, unchanged, wild_values)
from references import (assert_sorted_result, exact_index, first_unfit, literal_sorted,
                        overflow_message, ref_quadrate, ref_unary_index, ref_unary_matrix)

EXAMPLES = int(os.environ.get("UTILS_FUZZ_EXAMPLES", "300"))
FUZZ = settings(max_examples=EXAMPLES, deadline=None, database=None,
                suppress_health_check=list(HealthCheck))

wild = wild_values(ints)
# For counts that size a result: all of the int range would ask for
# gigabytes, which is a valid request but not one to repeat hundreds of times.
wild_sizes = wild_values(st.sampled_from([INT_MIN, -2, -1, 0, 1, 2, 16, 17]) | st.integers(-3, 300),
                         bounded=True)


# ---- the plausible arguments, and wild replacements -----------------------------

@st.composite
def reorder_arrays(draw, with_data):
    """keys, values (and data) for _reorder or _reorder_data: n keys from a
    narrow or the full range, companions of about n elements, now and then
    two of them sharing one buffer."""
    n = draw(st.integers(0, 40))
    low, high = draw(st.sampled_from([(-2, 2), (INT_MIN, INT_MAX)]))
    # Now and then a companion is too short, which must be refused.
    spare = st.integers(-2, 3).map(lambda extra: max(0, n + extra))
    if with_data:
        arrays = [draw(int32_arrays(draw(spare), low, high)), draw(int32_arrays(draw(spare))),
                  draw(float32_arrays(n))]
    else:
        arrays = [draw(int32_arrays(n, low, high)), draw(int32_arrays(draw(spare)))]
    if draw(st.integers(0, 9)) == 0:
        # Two arguments in one buffer, side by side or overlapping, each
        # viewed as its own dtype; or one array passed twice.
        a, b = draw(st.permutations(range(len(arrays))))[:2]
        dtype_of = lambda k: np.float32 if k == 2 else np.int32  # noqa: E731
        if draw(st.booleans()) and dtype_of(a) == dtype_of(b):
            arrays[a] = arrays[b]
        else:
            size_a, size_b = len(arrays[a]), len(arrays[b])
            base = np.concatenate([arrays[b].view(np.int32), arrays[a].view(np.int32),
                                   np.zeros(3, dtype=np.int32)])
            begin = draw(st.integers(max(0, size_b - 3), size_b + 3))
            arrays[b] = base[:size_b].view(dtype_of(b))
            arrays[a] = base[begin:begin + size_a].view(dtype_of(a))
    return tuple(arrays)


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
    return (draw(float32_long_arrays(size)), rows, n)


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


# ---- the documented rules -------------------------------------------------------

class Refusal(Exception):
    """The exception type and the message (or a part of it) that a call must
    raise."""

    def __init__(self, error, message):
        super().__init__(error, message)
        self.error, self.message = error, message


def incompatible():
    return Refusal(TypeError, "incompatible function arguments")


def arity(args, count):
    if len(args) != count:
        raise incompatible()


def has_number_conversion(value):
    # What Python's C API counts as a number.
    return isinstance(value, complex) or any(
        hasattr(type(value), name) for name in ("__index__", "__int__", "__float__"))


def int_argument(value):
    """The int a parameter of type int receives: never from a float; else
    the value's integer index or, failing that, for a number, its integer
    conversion; it must fit 32 bits."""
    if isinstance(value, float):
        raise incompatible()
    try:
        number = operator.index(value)
    except Exception:  # the conversion clears whatever error the index raised
        if not has_number_conversion(value):
            raise incompatible()
        try:
            number = int(value)
        except Exception:  # and whatever the integer conversion raised
            raise incompatible()
    if not INT_MIN <= number <= INT_MAX:
        raise incompatible()
    return number


def array_argument(value, dtype):
    """The array a converting array parameter receives: an ndarray cast
    under NumPy's safe rule, anything else made into an array of dtype by
    NumPy, in C order."""
    if isinstance(value, np.ndarray):
        # The array itself, not its dtype: NumPy before 2.0 casts 0-d arrays
        # by value.
        if not np.can_cast(value, dtype, "safe"):
            raise incompatible()
        return np.array(value, dtype=dtype, order="C")
    try:
        return np.array(value, dtype=dtype, order="C")
    except Exception:  # the conversion clears NumPy's error, whichever it is
        raise incompatible()


def in_place_argument(value, dtype):
    """An in-place parameter takes only a C-contiguous ndarray of exactly
    its dtype, never a converted copy."""
    if not (isinstance(value, np.ndarray) and value.dtype == np.dtype(dtype)
            and value.flags.c_contiguous):
        raise incompatible()
    return value


def one_dimensional(func, name, a):
    if a.ndim != 1:
        raise Refusal(ValueError,
                      f"{func}: {name} must be a one-dimensional array, not one of shape {a.shape}")
    return len(a)


def expect_unary_index(args):
    arity(args, 3)
    i, j, n = map(int_argument, args)
    if ref_unary_index(i, j, n) is None:
        raise Refusal(OverflowError, overflow_message(i, j, n))
    return lambda result: result == ref_unary_index(i, j, n)


def expect_paired_index(args):
    arity(args, 2)
    k, n = map(int_argument, args)
    if n < 2:
        raise Refusal(IndexError, f"paired_index: n = {n} items have no pairs")
    if not 0 <= k < n * (n - 1) // 2:
        raise Refusal(IndexError, f"paired_index: condensed index {k} is outside")

    def check(result):
        i, j = result
        return type(result) is tuple and 0 <= i < j < n and exact_index(i, j, n) == k
    return check


def expect_unary_vector(args):
    arity(args, 2)
    i, n = map(int_argument, args)
    if n < 0:
        raise Refusal(ValueError, "cannot create std::vector larger than max_size()")
    row = [ref_unary_index(i, c, n) for c in range(n)]
    if None in row:
        raise Refusal(OverflowError, overflow_message(i, row.index(None), n))
    return lambda result: type(result) is list and result == row


def new_array(result, dtype, shape, args):
    return (type(result) is np.ndarray and result.dtype == dtype and result.shape == shape
            and result.flags.c_contiguous and result.flags.owndata
            and not any(np.shares_memory(result, a) for a in args if isinstance(a, np.ndarray)))


def expect_unary_matrix(args):
    arity(args, 2)
    rows, n = array_argument(args[0], np.int32), int_argument(args[1])
    m = one_dimensional("_unary_matrix", "rows", rows)
    if n < 0:
        raise Refusal(ValueError, f"_unary_matrix: n must not be negative, got {n}")
    items = rows.tolist()
    unfit = first_unfit(items, n)
    if unfit is not None:
        r, c = unfit
        raise Refusal(OverflowError,
                      f"_unary_matrix: rows[{r}] = {items[r]}: {overflow_message(items[r], c, n)}")
    expected = ref_unary_matrix(items, n)
    return lambda result: (new_array(result, np.int32, (m, n), args)
                           and result.tobytes() == expected.tobytes())


def expect_quadrate(args):
    arity(args, 3)
    cond = array_argument(args[0], np.float32)
    rows = array_argument(args[1], np.int32)
    n = int_argument(args[2])
    values = one_dimensional("_quadrate", "cond", cond)
    m = one_dimensional("_quadrate", "rows", rows)
    if n < 0:
        raise Refusal(ValueError, f"_quadrate: n must not be negative, got {n}")
    pairs = n * (n - 1) // 2
    if values < pairs:
        raise Refusal(ValueError, f"_quadrate: cond has {values} values, fewer than the {pairs}"
                                  f" pairs of n = {n} items")
    items = rows.tolist() if n > 0 else []
    for r, i in enumerate(items):
        if not 0 <= i < n:
            raise Refusal(IndexError, f"_quadrate: rows[{r}] = {i} is not an item of n = {n}"
                                      f" (0 .. {n - 1})")
    expected = ref_quadrate(cond, items, n).reshape(m, n)
    return lambda result: (new_array(result, np.float32, (m, n), args)
                           and result.tobytes() == expected.tobytes())


def in_place_checks(func, names, arrays):
    for name, a in zip(names, arrays):
        one_dimensional(func, name, a)
        if not a.flags.writeable:
            raise Refusal(ValueError, f"{func}: {name} is read-only; it is rearranged in place")


def companions(func, named, n, count_name):
    for name, a in named:
        if len(a) < n:
            raise Refusal(ValueError, f"{func}: {name} has {len(a)} elements, fewer than the {n}"
                                      f" of {count_name}")


def disjoint(func, named, n):
    for x in range(len(named)):
        for y in range(x + 1, len(named)):
            (name_a, a), (name_b, b) = named[x], named[y]
            if n > 0 and np.shares_memory(a[:n], b[:n]):
                raise Refusal(ValueError, f"{func}: {name_a} and {name_b} share memory")


def sorted_as_literal(arrays, n):
    """The check of a sort that returned: each array equals the literal
    sort's, bit for bit, and the result has the properties of a sort."""
    before = tuple(a.copy() for a in arrays)
    expected = literal_sorted(*arrays)

    def check(result):
        assert_sorted_result(before, arrays, n)
        return result == 0 and [a.tobytes() for a in arrays] == [e.tobytes() for e in expected]
    return check


def expect_reorder(args):
    arity(args, 2)
    keys, values = (in_place_argument(a, np.int32) for a in args)
    in_place_checks("_reorder", ["keys", "values"], [keys, values])
    n = len(keys)
    companions("_reorder", [("values", values)], n, "keys")
    disjoint("_reorder", [("keys", keys), ("values", values)], n)
    return sorted_as_literal((keys, values), n)


def expect_reorder_data(args):
    arity(args, 3)
    keys, values = (in_place_argument(a, np.int32) for a in args[:2])
    data = in_place_argument(args[2], np.float32)
    in_place_checks("_reorder_data", ["keys", "values", "data"], [keys, values, data])
    n = len(data)
    companions("_reorder_data", [("keys", keys), ("values", values)], n, "data")
    disjoint("_reorder_data", [("keys", keys), ("values", values), ("data", data)], n)
    return sorted_as_literal((keys, values, data), n)


FUNCTIONS = {
    "_unary_index": (mutated(st.tuples(ints, ints, ints)), expect_unary_index),
    "_paired_index": (mutated(st.tuples(st.integers(-2, 60), st.integers(-2, 12))
                              | st.tuples(ints, ints)), expect_paired_index),
    "_unary_vector": (mutated(st.tuples(ints, st.integers(-3, 50)), wild_sizes),
                      expect_unary_vector),
    "_unary_matrix": (mutated(expansion_args(with_cond=False), wild_sizes), expect_unary_matrix),
    "_quadrate": (mutated(expansion_args(with_cond=True), wild_sizes), expect_quadrate),
    "_reorder": (mutated(reorder_arrays(with_data=False)), expect_reorder),
    "_reorder_data": (mutated(reorder_arrays(with_data=True)), expect_reorder_data),
}
IN_PLACE = ("_reorder", "_reorder_data")


def describe(args):
    return ", ".join(repr(a) if not isinstance(a, np.ndarray) else
                     f"array({a.tolist()!r}, dtype={a.dtype.str}, shape={a.shape},"
                     f" strides={a.strides}, writeable={a.flags.writeable})" for a in args)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_each_call_does_what_the_rules_say(name):
    args_strategy, expect = FUNCTIONS[name]
    func = getattr(utils, name)

    @FUZZ
    @given(args_strategy)
    def run(args):
        try:
            check = expect(args)
        except Refusal as refusal:
            with unchanged(*args), pytest.raises(refusal.error) as raised:
                func(*args)
            assert refusal.message in str(raised.value), f"{name}({describe(args)})"
            return
        before = snapshot(args)
        result = func(*args)
        assert check(result), f"{name}({describe(args)}) returned {result!r}"
        if name not in IN_PLACE:
            assert snapshot(args) == before, f"{name}({describe(args)}) changed an argument"

    run()
