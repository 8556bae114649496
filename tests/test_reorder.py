"""In-place key sort from Python: _reorder and _reorder_data.

Results are compared with the literal index sort (std::sort of the index
order by key, built from tests/native/literal_reorder.hpp), which fixes the
order of ties, and checked for the properties of any sort; every refused
input must leave all arguments as they were."""
import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from inputs import (INT_MAX, INT_MIN, KEY_SHAPES, LARGE_SIZES, LAYOUTS, SIZES, float32,
                    float_specials, int32, key_lists, keys as make_keys, read_only, unchanged)
from references import assert_sorted_result, literal_sorted
from utils import _reorder, _reorder_data


def bits(a):
    return a.view(np.uint32).tolist()


# Keys, and the positions their entries come from after the sort.
TIE_ORDER_CASES = {
    "three keys": ([3, 1, 2], [1, 2, 0]),
    "signed order": ([0, -1, INT_MIN, INT_MAX], [2, 1, 0, 3]),
    "ties up to 16 keep their order": ([2, 1, 2, 1], [1, 3, 0, 2]),
    "16 equal keys": ([7] * 16, list(range(16))),
    "17 equal keys": ([7] * 17, [8, 16, 15, 14, 13, 12, 11, 10, 9, 0, 7, 6, 5, 4, 3, 2, 1]),
    "20 equal keys": ([-7] * 20, [10, 19, 18, 17, 16, 15, 14, 13, 12, 11, 0, 9, 8, 7, 6, 5, 4, 3,
                                  2, 1]),
    "17 alternating keys": ([i % 2 for i in range(17)],
                            [8, 16, 14, 12, 10, 0, 6, 4, 2, 7, 5, 9, 11, 3, 13, 15, 1]),
}


@pytest.mark.parametrize("keys, origin", TIE_ORDER_CASES.values(), ids=TIE_ORDER_CASES)
def test_tie_order(keys, origin):
    n = len(keys)
    k, v = int32(keys), np.arange(n, dtype=np.int32)
    assert _reorder(k, v) == 0
    assert v.tolist() == origin
    assert k.tolist() == [keys[i] for i in origin] == sorted(keys)

    k, v, d = int32(keys), np.arange(n, dtype=np.int32), np.arange(n, dtype=np.float32) / 4
    assert _reorder_data(k, v, d) == 0
    assert v.tolist() == origin
    assert d.tolist() == [i / 4 for i in origin]
    assert k.tolist() == sorted(keys)


def test_keys_move_their_companions():
    keys, values = int32([3, 1, 2]), int32([30, 10, 20])
    result = _reorder(keys, values)
    assert type(result) is int and result == 0
    assert keys.tolist() == [1, 2, 3] and values.tolist() == [10, 20, 30]

    keys, values, data = int32([3, 1, 2]), int32([30, 10, 20]), float32([3.0, 1.0, 2.0])
    result = _reorder_data(keys, values, data)
    assert type(result) is int and result == 0
    assert keys.tolist() == [1, 2, 3] and values.tolist() == [10, 20, 30]
    assert data.tolist() == [1.0, 2.0, 3.0]


def test_data_moves_as_bit_patterns():
    keys, values = int32([3, 1, 2, 0]), int32([0, 1, 2, 3])
    data = np.array([0x7FA00001, 0x80000000, 0xFFC0BEEF, 0x7F800000], dtype=np.uint32)
    before = data.tolist()
    _reorder_data(keys, values, data.view(np.float32))
    assert data.tolist() == [before[3], before[1], before[2], before[0]]


def test_empty_arrays_change_nothing():
    keys, values = int32([]), int32([5, 4])
    assert _reorder(keys, values) == 0
    assert values.tolist() == [5, 4]
    keys, values, data = int32([3, 1, 2]), int32([30, 10, 20]), float32([])
    assert _reorder_data(keys, values, data) == 0
    assert keys.tolist() == [3, 1, 2] and values.tolist() == [30, 10, 20]


def test_only_the_first_n_elements_take_part():
    keys, values = int32([3, 1, 2]), int32([30, 10, 20, -1, -2])
    _reorder(keys, values)
    assert keys.tolist() == [1, 2, 3] and values.tolist() == [10, 20, 30, -1, -2]

    keys, values, data = int32([3, 1, 2, 0, -5]), int32([30, 10, 20, 0, 50, 60]), float32([3, 1, 2])
    _reorder_data(keys, values, data)
    assert keys.tolist() == [1, 2, 3, 0, -5]
    assert values.tolist() == [10, 20, 30, 0, 50, 60]
    assert data.tolist() == [1, 2, 3]


def test_disjoint_parts_of_one_buffer_are_separate_arrays():
    buffer = int32([3, 1, 2, 30, 10, 20])
    assert _reorder(buffer[:3], buffer[3:]) == 0
    assert buffer.tolist() == [1, 2, 3, 10, 20, 30]
    # With nothing to move, nothing is shared either.
    empty = int32([])
    assert _reorder(empty, empty) == 0


def check_both_functions(keys, values, data):
    """_reorder on keys and values, and _reorder_data on them with data (a
    prefix of len(data) entries), against the literal sort."""
    n = len(keys)
    got = (keys.copy(), values.copy())
    assert _reorder(*got) == 0
    for g, w in zip(got, literal_sorted(keys, values)):
        np.testing.assert_array_equal(g, w)
    assert_sorted_result((keys, values), got, n)

    got = (keys.copy(), values.copy(), data.copy())
    assert _reorder_data(*got) == 0
    for g, w in zip(got, literal_sorted(keys, values, data)):
        assert g.tobytes() == w.tobytes()
    assert_sorted_result((keys, values, data), got, len(data))


@settings(max_examples=300, deadline=None)
@given(key_lists, st.data())
def test_module_functions_equal_the_literal_sort(keys, draw):
    keys = int32(keys)
    n = len(keys)
    values = np.arange(100, 100 + n, dtype=np.int32)
    # A prefix of m entries, chosen by the length of data.
    m = draw.draw(st.integers(0, n), label="m")
    data = ((np.arange(n, dtype=np.float32) - 3.5) / 8)[:m].copy()
    check_both_functions(keys, values, data)


@given(st.lists(st.integers(-3, 3), max_size=16))
def test_up_to_16_keys_sort_stably(keys):
    keys = int32(keys)
    values = np.arange(len(keys), dtype=np.int32)
    k = keys.copy()
    _reorder(k, values)
    np.testing.assert_array_equal(values, np.argsort(keys, kind="stable"))


@pytest.mark.parametrize("shape", KEY_SHAPES)
@pytest.mark.parametrize("n", [*SIZES, *LARGE_SIZES])
def test_inputs_of_every_shape_equal_the_literal_sort(shape, n):
    rng = np.random.default_rng(n)
    keys = make_keys(shape, n, seed=n)
    values = rng.permutation(n).astype(np.int32)
    data = np.resize(float_specials(), n)
    rng.shuffle(data)
    check_both_functions(keys, values, data)


# ---- refused input ---------------------------------------------------------


def keys3():
    return int32([3, 1, 2])


def values3():
    return int32([30, 10, 20])


def data3():
    return float32([0.3, 0.1, 0.2])


def views(*layouts):
    """Views of one int32 buffer, one for each (slice, dtype)."""
    base = int32([7, 6, 5, 4, 3, 2, 1, 0])
    return [base[part].view(dtype) for part, dtype in layouts]


# Each builder gives fresh arguments; the call must raise and leave them all
# (and any array they are views of) as they were.
REFUSED = {
    "values a list": (_reorder, lambda: [keys3(), [30, 10, 20]], TypeError,
                      "incompatible function arguments"),
    "keys a list": (_reorder, lambda: [[3, 1, 2], values3()], TypeError,
                    "incompatible function arguments"),
    "keys int64": (_reorder, lambda: [keys3().astype(np.int64), values3()], TypeError,
                   "incompatible function arguments"),
    "values int16": (_reorder, lambda: [keys3(), values3().astype(np.int16)], TypeError,
                     "incompatible function arguments"),
    "values uint32": (_reorder, lambda: [keys3(), values3().astype(np.uint32)], TypeError,
                      "incompatible function arguments"),
    "keys big-endian": (_reorder, lambda: [keys3().astype(">i4"), values3()], TypeError,
                        "incompatible function arguments"),
    "keys strided": (_reorder, lambda: [int32([3, 0, 1, 0, 2, 0])[::2], values3()], TypeError,
                     "incompatible function arguments"),
    "keys Fortran 2-d": (_reorder, lambda: [np.asfortranarray(int32([[3, 1], [2, 0]])),
                                            values3()], TypeError,
                         "incompatible function arguments"),
    "data float64": (_reorder_data, lambda: [keys3(), values3(), data3().astype(np.float64)],
                     TypeError, "incompatible function arguments"),
    "data a list": (_reorder_data, lambda: [keys3(), values3(), [0.3, 0.1, 0.2]], TypeError,
                    "incompatible function arguments"),
    "data int32": (_reorder_data, lambda: [keys3(), values3(), values3()], TypeError,
                   "incompatible function arguments"),
    "missing argument": (_reorder_data, lambda: [keys3(), values3()], TypeError,
                         "incompatible function arguments"),
    "extra argument": (_reorder, lambda: [keys3(), values3(), data3()], TypeError,
                       "incompatible function arguments"),
    "keys 2-d": (_reorder, lambda: [int32([[3, 1], [2, 0]]), values3()], ValueError,
                 "_reorder: keys must be a one-dimensional array, not one of shape (2, 2)"),
    "keys 0-d": (_reorder, lambda: [np.array(3, dtype=np.int32), values3()], ValueError,
                 "_reorder: keys must be a one-dimensional array, not one of shape ()"),
    "values 2-d": (_reorder, lambda: [keys3(), int32([[30, 10, 20]])], ValueError,
                   "_reorder: values must be a one-dimensional array"),
    "data 2-d": (_reorder_data, lambda: [keys3(), values3(), float32([[0.3, 0.1, 0.2]])],
                 ValueError, "_reorder_data: data must be a one-dimensional array"),
    "data 0-d": (_reorder_data, lambda: [keys3(), values3(), np.array(1, dtype=np.float32)],
                 ValueError, "_reorder_data: data must be a one-dimensional array"),
    "keys read-only": (_reorder, lambda: [read_only(keys3()), values3()], ValueError,
                       "_reorder: keys is read-only"),
    "values read-only": (_reorder, lambda: [keys3(), read_only(values3())], ValueError,
                         "_reorder: values is read-only"),
    "data read-only": (_reorder_data, lambda: [keys3(), values3(), read_only(data3())],
                       ValueError, "_reorder_data: data is read-only"),
    "keys of data read-only": (_reorder_data, lambda: [read_only(keys3()), values3(), data3()],
                               ValueError, "_reorder_data: keys is read-only"),
    "values short": (_reorder, lambda: [keys3(), int32([30, 10])], ValueError,
                     "_reorder: values has 2 elements, fewer than the 3 of keys"),
    "keys shorter than data": (_reorder_data, lambda: [int32([3, 1]), values3(), data3()],
                               ValueError,
                               "_reorder_data: keys has 2 elements, fewer than the 3 of data"),
    "values shorter than data": (_reorder_data, lambda: [keys3(), int32([]), data3()],
                                 ValueError,
                                 "_reorder_data: values has 0 elements, fewer than the 3 of data"),
    "keys is values": (_reorder, lambda: [keys3()] * 2, ValueError,
                       "_reorder: keys and values share memory"),
    "overlapping views": (_reorder, lambda: views((slice(0, 4), np.int32),
                                                 (slice(2, 6), np.int32)), ValueError,
                          "_reorder: keys and values share memory"),
    "keys is values with data": (_reorder_data, lambda: [*[keys3()] * 2, data3()], ValueError,
                                 "_reorder_data: keys and values share memory"),
    "data views keys": (_reorder_data,
                        lambda: (lambda k, d: [k, values3(), d])(
                            *views((slice(0, 3), np.int32), (slice(2, 5), np.float32))),
                        ValueError, "_reorder_data: keys and data share memory"),
    "data views values": (_reorder_data,
                          lambda: (lambda v, d: [keys3(), v, d])(
                              *views((slice(4, 7), np.int32), (slice(5, 8), np.float32))),
                          ValueError, "_reorder_data: values and data share memory"),
}


@pytest.mark.parametrize("func, build, error, message", REFUSED.values(), ids=REFUSED)
def test_refused_input_raises_and_changes_nothing(func, build, error, message):
    args = build()
    with unchanged(*args), pytest.raises(error) as info:
        func(*args)
    assert message in str(info.value)


@pytest.mark.parametrize("func, args", [(_reorder, lambda: dict(keys=keys3(), values=values3())),
                                        (_reorder_data, lambda: dict(keys=keys3(),
                                                                     values=values3(),
                                                                     data=data3()))])
def test_keyword_arguments_are_refused(func, args):
    kwargs = args()
    with unchanged(*kwargs.values()), pytest.raises(TypeError,
                                                    match="incompatible function arguments"):
        func(**kwargs)


def test_more_elements_than_an_int_counts_are_refused():
    try:
        keys = np.empty(INT_MAX + 1, dtype=np.int32)  # address space only; never touched
    except MemoryError:
        pytest.skip("no address space for 2**31 int32 elements")
    values = values3()
    with unchanged(values), pytest.raises(ValueError, match="_reorder: keys has 2147483648 "
                                                            "elements, more than 2147483647"):
        _reorder(keys, values)


# What each layout of a caller's array meets as an argument of an in-place
# sort: a copy would be sorted and dropped, so anything but the array itself,
# one-dimensional, writable and aligned, is refused.
LAYOUT_REFUSALS = {
    "list": (TypeError, "incompatible function arguments"),
    "tuple": (TypeError, "incompatible function arguments"),
    "strided": (TypeError, "incompatible function arguments"),
    "big-endian": (TypeError, "incompatible function arguments"),
    "Fortran 2-D": (TypeError, "incompatible function arguments"),
    "read-only": (ValueError, "{name} is read-only"),
    "2-D": (ValueError, "{name} must be a one-dimensional array, not one of shape (1, 3)"),
    "0-d": (ValueError, "{name} must be a one-dimensional array, not one of shape ()"),
    "misaligned": (ValueError, "{name} is not aligned to 4 bytes; it is rearranged in place"),
}
assert set(LAYOUT_REFUSALS) == set(LAYOUTS)

ARGUMENTS = [(_reorder, "keys", 0), (_reorder, "values", 1), (_reorder_data, "keys", 0),
             (_reorder_data, "values", 1), (_reorder_data, "data", 2)]


@pytest.mark.parametrize("layout", LAYOUT_REFUSALS)
@pytest.mark.parametrize("func, name, position", ARGUMENTS,
                         ids=[f"{f.__name__} {name}" for f, name, _ in ARGUMENTS])
def test_every_other_layout_of_an_argument_is_refused(func, name, position, layout):
    args = [keys3(), values3(), data3()][:2 if func is _reorder else 3]
    args[position] = LAYOUTS[layout](args[position])
    error, message = LAYOUT_REFUSALS[layout]
    with unchanged(*args), pytest.raises(error) as info:
        func(*args)
    assert message.format(name=name) in str(info.value)
