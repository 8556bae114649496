"""condensed_utils.reorder and condensed_utils.quadrate, the key sort and the
row expansion on several threads.

Their reference is the module's own function on one thread: reorder must
leave exactly the keys, companions and order of ties of utils._reorder (or
_reorder_data, with data), and quadrate exactly the values of
utils._quadrate, bit for bit, whatever the thread count; bad arguments must
raise what the module's function raises, with the new name in the message,
and change nothing. Inputs of 131,072 keys or more, and expansions of at
least two rows and 2^20 cells, are the ones split over threads (README,
"Native code"); the sizes below sit on both sides of those thresholds."""
import itertools
import os
import platform
import re
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import utils
from condensed_utils import quadrate, reorder
from inputs import (INT_MAX, INT_MIN, LAYOUTS, SAME_VALUES, condensed, float32, float32_patterns,
                    float64_patterns, int32, misaligned, read_only, unchanged)
from references import copies, exact_index

THREADED_KEYS = 1 << 17      # reorder splits inputs of this many keys or more
THREADED_CELLS = 1 << 20     # quadrate splits results of this many cells (and >= 2 rows)

# Thread counts: one (the module's code path), a few, the default (every
# available core), and more threads than there are keys or rows to share.
THREADS = (1, 2, 3, 4, None, 1000)
THREAD_IDS = ["1", "2", "3", "4", "default", "1000"]


def first_difference(got, want):
    """Where two arrays of one dtype first differ, as text for a failure
    message; None when they hold the same bytes."""
    if got.shape != want.shape or got.dtype != want.dtype:
        return f"shape/dtype {got.shape} {got.dtype}, expected {want.shape} {want.dtype}"
    g, w = got.view(np.uint8).reshape(-1), want.view(np.uint8).reshape(-1)
    if g.tobytes() == w.tobytes():
        return None
    at = int(np.flatnonzero(g != w)[0]) // got.itemsize
    flat_g, flat_w = got.reshape(-1), want.reshape(-1)
    unsigned = np.dtype(f"u{got.itemsize}")
    return (f"first difference at element {at} of {got.size}: {flat_g[at]!r} "
            f"(bits {flat_g.view(unsigned)[at]:#x}), expected {flat_w[at]!r} "
            f"(bits {flat_w.view(unsigned)[at]:#x})")


def assert_same_arrays(got, want, names, context):
    for name, g, w in zip(names, got, want):
        wrong = first_difference(g, w)
        assert wrong is None, f"{context}: {name}: {wrong}"


# ---- reorder: the same arrays as the module's sort ----------------------------------


def _distinct_over(rng, n, span, top=None):
    """n distinct keys spread over span values, both ends among them: the
    bucketed table takes spans of n to 2n values. top puts the largest key
    there instead of at span - 1."""
    inner = rng.choice(span - 2, n - 2, replace=False) + 1
    keys = rng.permutation(np.concatenate([[0, span - 1], inner]))
    return keys if top is None else keys.astype(np.int64) + (top - (span - 1))


def _increasing(rng, n):
    return np.cumsum(rng.integers(1, 4, n)) - n


def _organ_pipe(rng, n):
    half = n // 2
    return np.concatenate([np.arange(half), np.arange(n - half)[::-1]])


# Each makes n int32 keys from a generator: the shapes that reorder sends
# down its paths (strictly increasing, strictly decreasing, all equal,
# distinct within 2n values, keys in order with ties, the general sort, and
# organ-pipe keys, whose partitions run out of depth and end in heap sorts).
KEY_SHAPES = {
    "permutation": lambda rng, n: rng.permutation(n),
    "full int32 range": lambda rng, n: rng.integers(INT_MIN, INT_MAX, n, endpoint=True),
    "0..1": lambda rng, n: rng.integers(0, 2, n),
    "0..9": lambda rng, n: rng.integers(0, 10, n),
    "0..999": lambda rng, n: rng.integers(0, 1000, n),
    "sorted": _increasing,
    "sorted with ties": lambda rng, n: np.sort(rng.integers(0, n // 8 + 1, n)),
    "reversed": lambda rng, n: _increasing(rng, n)[::-1],
    "reversed with ties": lambda rng, n: np.sort(rng.integers(-50, 50, n))[::-1],
    "constant": lambda rng, n: np.full(n, -7),
    "organ pipe": _organ_pipe,
    "distinct over 1.5n": lambda rng, n: rng.permutation(np.arange(0, 3 * n, 3) // 2),
    "distinct over 2n": lambda rng, n: _distinct_over(rng, n, 2 * n),
    "distinct over 2n + 1": lambda rng, n: _distinct_over(rng, n, 2 * n + 1),
    "distinct over 1.5n up to INT_MAX": lambda rng, n: _distinct_over(rng, n, 3 * n // 2,
                                                                      top=INT_MAX),
    "permutation from INT_MIN": lambda rng, n: rng.permutation(n).astype(np.int64) + INT_MIN,
}


def make_case(shape, n, seed):
    """keys of the shape, values a permutation three longer than the keys
    (the tail must stay as it is), data of float bit patterns with NaN
    payloads, signed zeros and infinities."""
    return make_case_of(KEY_SHAPES, shape, n, seed)


def make_case_of(shapes, shape, n, seed):
    rng = np.random.default_rng(seed)
    keys = shapes[shape](rng, n).astype(np.int32)
    assert keys.shape == (n,)
    values = rng.permutation(n + 3).astype(np.int32)
    data = float32_patterns(n, seed)
    return keys, values, data


def module_sorted(keys, values, data=None):
    """Copies of the arrays after utils._reorder or utils._reorder_data."""
    arrays = copies([keys, values] + ([] if data is None else [data]))
    if data is None:
        assert utils._reorder(*arrays) == 0
    else:
        assert utils._reorder_data(*arrays) == 0
    return arrays


def check_reorder(keys, values, data, threads, context):
    """reorder without and with data against the module's sort of copies."""
    for arrays in ((keys, values), (keys, values, data)):
        want = module_sorted(*arrays)
        got = copies(arrays)
        assert reorder(*got, threads=threads) is None
        names = ("keys", "values", "data")[:len(arrays)]
        assert_same_arrays(got, want, names,
                           f"reorder({', '.join(names)}, threads={threads}) {context}")


SIZES = (65_536, THREADED_KEYS - 1, THREADED_KEYS, 600_000, 2_500_000)
IDENTITY_CASES = [pytest.param(n, shape, threads, id=f"{n}-{shape}-threads {tid}")
                  for n, shape in itertools.product(SIZES, KEY_SHAPES)
                  for threads, tid in zip(THREADS, THREAD_IDS)]


@pytest.fixture(scope="module")
def cases():
    """The input and the module's results for one (shape, n) at a time: the
    thread counts of a shape run one after another, so only the last is
    kept (the largest take 70 MB each)."""
    last = {}

    def get(shape, n):
        if (shape, n) not in last:
            last.clear()
            keys, values, data = make_case(shape, n, seed=n)
            last[shape, n] = (keys, values, data, module_sorted(keys, values),
                              module_sorted(keys, values, data))
        return last[shape, n]

    return get


@pytest.mark.parametrize("n, shape, threads", IDENTITY_CASES)
def test_reorder_gives_the_module_result(cases, n, shape, threads):
    keys, values, data, want, want_data = cases(shape, n)
    context = f"on int32 keys of shape {shape!r}, n = {n}, seed {n}"
    for arrays, expected, names in (((keys, values), want, ("keys", "values")),
                                    ((keys, values, data), want_data, ("keys", "values", "data"))):
        got = copies(arrays)
        assert reorder(*got, threads=threads) is None
        assert_same_arrays(got, expected, names,
                           f"reorder({', '.join(names)}, threads={threads}) {context}")


@pytest.mark.parametrize("threads", [2, 4, None], ids=["2", "4", "default"])
@pytest.mark.parametrize("shape", ["permutation", "0..9", "distinct over 1.5n", "reversed",
                                   "constant", "sorted with ties"])
def test_only_the_first_len_data_entries_take_part(shape, threads):
    """With data, its length is the count sorted: keys and values may be
    longer, and their tails stay as they were."""
    n = THREADED_KEYS + 4321
    keys, values, data = make_case(shape, n + 1000, seed=7)
    data = data[:n].copy()
    check_reorder(keys, values, data, threads,
                  f"on {shape!r} keys, {n} of {len(keys)} sorted, seed 7")


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("with_data", [False, True])
def test_disjoint_parts_of_one_buffer(threads, with_data):
    """keys, values and data cut from one buffer, next to each other: no
    memory is shared among their first n elements, and the element after
    the last part stays as it is. Both sorts get views of one copy of the
    buffer, and the whole copies are compared."""
    n = THREADED_KEYS + 5
    buffer = np.random.default_rng(3).integers(0, 50, 3 * n + 2).astype(np.int32)
    parts = [buffer[:n], buffer[n:2 * n + 1]]
    if with_data:
        parts.append(buffer[2 * n + 1:3 * n + 1].view(np.float32))
    want = module_sorted(*parts)
    got = copies(parts)
    assert reorder(*got, threads=threads) is None
    wrong = first_difference(got[0].base, want[0].base)
    assert wrong is None, f"reorder threads={threads} on parts of one buffer: {wrong}"


@pytest.mark.parametrize("n", [0, 1, 2, 16, 17, 100])
def test_small_inputs(n):
    """Up to 16 keys the module keeps ties in order; any thread count runs
    these on the calling thread."""
    for shape in ("permutation", "0..1", "constant", "reversed"):
        keys, values, data = make_case(shape, n, seed=n)
        for threads in (1, 8):
            check_reorder(keys, values, data, threads, f"on {shape!r} keys, n = {n}")


def test_no_data_is_none():
    keys, values, _ = make_case("0..9", THREADED_KEYS, seed=1)
    want = module_sorted(keys, values)
    for call in (lambda k, v: reorder(k, v, None, threads=3), lambda k, v: reorder(k, v),
                 lambda k, v: reorder(keys=k, values=v, data=None)):
        got = copies([keys, values])
        assert call(*got) is None
        assert_same_arrays(got, want, ("keys", "values"), "reorder with data None")


@settings(max_examples=30, deadline=None)
@given(st.sampled_from(sorted(KEY_SHAPES)),
       st.integers(2, 5000) | st.sampled_from([THREADED_KEYS - 1, THREADED_KEYS])
       | st.integers(THREADED_KEYS, THREADED_KEYS + 300_000),
       st.integers(2, 16), st.integers(0, 2**32 - 1), st.booleans())
def test_any_shape_size_and_thread_count_gives_the_module_result(shape, n, threads, seed,
                                                                  with_data):
    keys, values, data = make_case(shape, n, seed)
    arrays = (keys, values, data) if with_data else (keys, values)
    want = module_sorted(*arrays)
    got = copies(arrays)
    reorder(*got, threads=threads)
    assert_same_arrays(got, want, ("keys", "values", "data"),
                       f"reorder threads={threads} on {shape!r} keys, n = {n}, seed {seed}")


# ---- reorder(stable=True): NumPy's stable order ------------------------------------


def stable_sorted(keys, values, data=None):
    """The plain reference: NumPy's stable argsort of the keys, gathered
    into copies of every array; the companions' elements past the sorted
    count stay as they are."""
    n = len(keys) if data is None else len(data)
    order = np.argsort(keys[:n], kind="stable")
    arrays = copies([keys, values] + ([] if data is None else [data]))
    for a in arrays:
        a[:n] = a[:n][order]
    return arrays


def check_stable(keys, values, data, threads, context):
    for arrays in ((keys, values), (keys, values, data)):
        want = stable_sorted(*arrays)
        got = copies(arrays)
        assert reorder(*got, stable=True, threads=threads) is None
        names = ("keys", "values", "data")[:len(arrays)]
        assert_same_arrays(got, want, names,
                           f"reorder({', '.join(names)}, stable=True, threads={threads}) {context}")


# Beside the module's shapes, the ones that decide between the stable sort's
# methods: a few long runs (merged: two, three and four of them, rising or
# strictly falling; two on one thread where one of them lies, the rising
# one first, last or neither), falling runs with ties (which no reversal may
# take), and key ranges of one, two and three radix digits.
STABLE_SHAPES = dict(KEY_SHAPES, **{
    "two rising runs": lambda rng, n: np.concatenate([np.sort(rng.integers(0, 50, n // 2)),
                                                      np.sort(rng.integers(0, 50, n - n // 2))]),
    "three runs": lambda rng, n: np.concatenate([np.arange(n // 3), np.arange(n // 3)[::-1],
                                                 np.arange(n - 2 * (n // 3))]),
    "four runs of ties": lambda rng, n: np.concatenate([np.sort(rng.integers(0, 9, n // 4))
                                                        for _ in range(3)]
                                                       + [np.sort(rng.integers(0, 9, n - 3 * (n // 4)))]),
    "falling with ties": lambda rng, n: np.sort(rng.integers(0, n // 8 + 1, n))[::-1],
    "falling, then rising with ties": lambda rng, n: np.concatenate([
        np.arange(n // 2, 0, -1), np.sort(rng.integers(0, n // 4 + 1, n - n // 2))]),
    "two falling runs": lambda rng, n: np.concatenate([np.arange(n // 2, 0, -1),
                                                       np.arange(n, n // 2, -1)]),
    "organ pipe of ties": lambda rng, n: np.concatenate([np.arange(n // 2) // 3,
                                                         (np.arange(n - n // 2) // 3)[::-1]]),
    "0..2047": lambda rng, n: rng.integers(0, 2048, n),
    "0..2048": lambda rng, n: rng.integers(0, 2049, n),
    "0..2^22": lambda rng, n: rng.integers(0, 2**22 + 1, n),
    "INT_MIN and INT_MAX": lambda rng, n: rng.choice([INT_MIN, INT_MAX], n),
})
STABLE_SIZES = (0, 1, 2, 3, 17, 1000, THREADED_KEYS - 1, THREADED_KEYS, 600_000)
STABLE_CASES = [pytest.param(n, shape, threads, id=f"{n}-{shape}-threads {tid}")
                for n, shape in itertools.product(STABLE_SIZES, STABLE_SHAPES)
                for threads, tid in zip(THREADS, THREAD_IDS)
                if n >= 3 or shape == "permutation"]


@pytest.mark.parametrize("n, shape, threads", STABLE_CASES)
def test_stable_reorder_gives_numpys_stable_order(n, shape, threads):
    keys, values, data = make_case_of(STABLE_SHAPES, shape, n, seed=n)
    check_stable(keys, values, data, threads, f"on int32 keys of shape {shape!r}, n = {n}, seed {n}")


@settings(max_examples=40, deadline=None)
@given(st.sampled_from(sorted(STABLE_SHAPES)),
       st.integers(3, 5000) | st.integers(THREADED_KEYS, THREADED_KEYS + 300_000),
       st.sampled_from([1, 2, 3, 7, 16]), st.integers(0, 2**32 - 1), st.booleans(),
       st.integers(0, 40))
def test_stable_reorder_of_any_shape_size_and_thread_count(shape, n, threads, seed, with_data,
                                                           tail):
    """keys and values may be longer than data, which counts the keys
    sorted; their tails stay as they are."""
    keys, values, data = make_case_of(STABLE_SHAPES, shape, n + tail, seed)
    arrays = (keys, values, data[:n].copy()) if with_data else (keys, values)
    want = stable_sorted(*arrays)
    got = copies(arrays)
    assert reorder(*got, stable=True, threads=threads) is None
    assert_same_arrays(got, want, ("keys", "values", "data"),
                       f"reorder stable=True threads={threads} on {shape!r} keys, "
                       f"n = {n} (+{tail}), seed {seed}")


@pytest.mark.parametrize("threads", [1, 4])
def test_stable_false_is_the_modules_order(threads):
    """stable=False, given or not, is the module's own order of ties, which
    differs from the stable one on these keys."""
    keys, values, data = make_case("0..9", THREADED_KEYS + 7, seed=2)
    want = module_sorted(keys, values, data)
    assert first_difference(want[1], stable_sorted(keys, values, data)[1]) is not None
    for kwargs in ({}, {"stable": False}, {"stable": np.False_}):
        got = copies([keys, values, data])
        assert reorder(*got, threads=threads, **kwargs) is None
        assert_same_arrays(got, want, ("keys", "values", "data"), f"reorder {kwargs}")


@pytest.mark.parametrize("stable", [1, 0, None, "yes", 1.0, np.int64(1), [True]],
                         ids=repr)
def test_stable_must_be_a_bool(stable):
    keys, values, data = make_case("0..9", 100, seed=3)
    for companions in ((values, data), (values.astype(np.int64), data.astype(np.float64))):
        with unchanged(keys, *companions), pytest.raises(TypeError) as raised:
            reorder(keys, *companions, stable=stable)
        assert str(raised.value) == f"reorder: stable must be a bool, not {type(stable).__name__}"




def test_numpy_bool_counts_as_a_bool():
    keys, values, data = make_case("0..9", THREADED_KEYS, seed=4)
    want = stable_sorted(keys, values, data)
    got = copies([keys, values, data])
    assert reorder(*got, stable=np.True_, threads=2) is None
    assert_same_arrays(got, want, ("keys", "values", "data"), "reorder stable=np.True_")


# ---- reorder with wide companions: the int32 call's order, bit for bit ---------------

# values' and data's dtypes beside int32 and float32 (None: no data).
WIDE_COMPANIONS = {
    "int64 values": (np.int64, None),
    "int64 values, float32 data": (np.int64, np.float32),
    "int32 values, float64 data": (np.int32, np.float64),
    "int64 values, float64 data": (np.int64, np.float64),
}


def int32_order(keys, n, stable):
    """The plain reference of where each of the first n keys goes: the
    module's sort of the keys with their positions as the values, or
    NumPy's stable argsort."""
    if stable:
        return np.argsort(keys[:n], kind="stable")
    order = np.arange(n, dtype=np.int32)
    assert utils._reorder(keys[:n].copy(), order) == 0
    return order


def gathered(arrays, order):
    """Copies of the arrays, their first len(order) elements taken in that
    order; the rest as it was."""
    arrays = copies(arrays)
    for a in arrays:
        a[:len(order)] = a[:len(order)][order]
    return arrays


def wide_companions(keys, values, data, values_dtype, data_dtype, seed, n):
    """The companions of the given dtypes for int32 keys: int32 values and
    float32 data as given; int64 values over the whole int64 range, far
    beyond 2**32; float64 data of bit patterns with NaN payloads (signalling
    ones too), signed zeros and infinities. Data has n elements."""
    rng = np.random.default_rng(seed)
    if values_dtype is np.int64:
        values = rng.integers(-2**63, 2**63, len(values), dtype=np.int64)
    if data_dtype is None:
        return values, None
    return values, (data[:n].copy() if data_dtype is np.float32 else float64_patterns(n, seed))


def check_wide(keys, values, data, stable, threads, context):
    """reorder on copies against the int32 order applied to the arrays."""
    n = len(keys) if data is None else len(data)
    arrays = [keys, values] + ([] if data is None else [data])
    want = gathered(arrays, int32_order(keys, n, stable))
    got = copies(arrays)
    assert reorder(*got, stable=stable, threads=threads) is None
    names = ("keys", "values", "data")[:len(arrays)]
    dtypes = "/".join(str(a.dtype) for a in arrays[1:])
    assert_same_arrays(got, want, names, f"reorder({', '.join(names)} of {dtypes}, stable={stable}, "
                                         f"threads={threads}) {context}")


WIDE_SIZES = (0, 1, 2, 17, 1000, THREADED_KEYS - 1, THREADED_KEYS, 600_000)
WIDE_CASES = [pytest.param(n, shape, stable, id=f"{n}-{shape}-{'stable' if stable else 'sort'}")
              for n, shape in itertools.product(WIDE_SIZES, STABLE_SHAPES)
              for stable in (False, True) if n >= 3 or shape == "permutation"]


@pytest.mark.parametrize("n, shape, stable", WIDE_CASES)
def test_wide_companions_take_the_order_of_the_int32_call(n, shape, stable):
    """int64 values and float64 data, alone or beside int32 values and
    float32 data, end where the int32 values and float32 data of the same
    keys would, bit for bit: the module's order of ties, or the stable one."""
    keys, values, data = make_case_of(STABLE_SHAPES, shape, n, seed=n)
    for (values_dtype, data_dtype), threads in itertools.product(WIDE_COMPANIONS.values(),
                                                                 (1, 4, None)):
        v, d = wide_companions(keys, values, data, values_dtype, data_dtype, n, n)
        check_wide(keys, v, d, stable, threads, f"on int32 keys of shape {shape!r}, n = {n}, seed {n}")


@settings(max_examples=40, deadline=None)
@given(st.sampled_from(sorted(STABLE_SHAPES)),
       st.integers(3, 5000) | st.integers(THREADED_KEYS, THREADED_KEYS + 300_000),
       st.sampled_from([1, 2, 3, 7, 16]), st.integers(0, 2**32 - 1), st.booleans(),
       st.sampled_from(sorted(WIDE_COMPANIONS)), st.integers(0, 40))
def test_wide_companions_of_any_shape_size_and_thread_count(shape, n, threads, seed, stable,
                                                            companions, tail):
    """keys and values may be longer than data, which counts the keys
    sorted; their tails stay as they are."""
    keys, values, data = make_case_of(STABLE_SHAPES, shape, n + tail, seed)
    v, d = wide_companions(keys, values, data, *WIDE_COMPANIONS[companions], seed, n)
    check_wide(keys, v, d, stable, threads, f"on {shape!r} keys, n = {n} (+{tail}), seed {seed}")


@pytest.mark.parametrize("companions", WIDE_COMPANIONS)
def test_the_module_refuses_the_wide_companions_that_reorder_moves(companions):
    values_dtype, data_dtype = WIDE_COMPANIONS[companions]
    keys, values, data = make_case("0..9", 100, seed=5)
    v, d = wide_companions(keys, values, data, values_dtype, data_dtype, 5, 100)
    args = [keys, v] + ([] if d is None else [d])
    module_func = utils._reorder if d is None else utils._reorder_data
    with unchanged(*args), pytest.raises(TypeError) as raised:
        module_func(*args)
    assert str(raised.value).startswith(module_func.__name__ + INCOMPATIBLE)
    check_wide(keys, v, d, False, 2, "beside the module's refusal")


# ---- quadrate: the same rows as the module's expansion -------------------------------

def sorted_rows(rng, n, m):
    return np.sort(rng.integers(0, n, m))


def repeating_rows(rng, n, m):
    return rng.choice(np.array([0, n - 1, n // 2]), m)


ROW_KINDS = {
    "random": lambda rng, n, m: rng.integers(0, n, m),
    "sorted": sorted_rows,
    "reversed": lambda rng, n, m: sorted_rows(rng, n, m)[::-1],
    "three items, repeated": repeating_rows,
}

# (n, m): cells just below and at the threshold, items below and from the
# count where _quadrate gathers in item order (513), about one row per
# item, and many rows of few items.
EXPANSIONS = [(2048, 511), (2048, 512), (2, THREADED_CELLS // 2 - 1), (2, THREADED_CELLS // 2),
              (1, THREADED_CELLS + 10), (300, 3500), (512, 2100), (513, 2100), (3000, 350),
              (1025, 1025), (20, 60000)]
QUADRATE_CASES = [pytest.param(n, m, kind, threads, id=f"n={n}-m={m}-{kind}-threads {tid}")
                  for n, m in EXPANSIONS for kind in ROW_KINDS
                  for threads, tid in zip(THREADS, THREAD_IDS)]


def cond_of(n, seed):
    # condensed() of a large n takes a while: the cases share one per n.
    if (n, seed) not in cond_of.cache:
        cond_of.cache.clear()
        cond_of.cache[n, seed] = condensed(n, seed)
    return cond_of.cache[n, seed]


cond_of.cache = {}


def check_quadrate(cond, rows, n, threads, context):
    want = utils._quadrate(cond, rows, n)
    with unchanged(cond, rows):
        got = quadrate(cond, rows, n, threads=threads)
    assert type(got) is np.ndarray and got.flags.c_contiguous and got.flags.owndata
    assert got.flags.writeable
    for a in (cond, rows):
        if isinstance(a, np.ndarray):
            assert not np.shares_memory(got, a), context
    wrong = first_difference(got, want)
    assert wrong is None, f"quadrate(threads={threads}) {context}: {wrong}"


@pytest.mark.parametrize("n, m, kind, threads", QUADRATE_CASES)
def test_quadrate_gives_the_module_result(n, m, kind, threads):
    rng = np.random.default_rng(n * 7 + m)
    rows = ROW_KINDS[kind](rng, n, m).astype(np.int32)
    check_quadrate(cond_of(n, seed=n), rows, n, threads,
                   f"on float32 cond of n = {n}, {m} {kind} int32 rows, seed {n * 7 + m}")


def zeros_or_skip(count, dtype):
    """A large zero array whose pages are mapped only when touched."""
    try:
        return np.zeros(count, dtype=dtype)
    except MemoryError:
        pytest.skip(f"cannot reserve {count} {np.dtype(dtype).name} values of address space")


def test_quadrate_reads_positions_beyond_int_on_every_thread():
    """65537 items have more pairs than an int counts: each block of rows
    must read the positions beyond 2^31 as the whole request does."""
    n = 65537
    cond = zeros_or_skip(n * (n - 1) // 2, np.float32)
    width = 2**20
    for w, (begin, end) in enumerate([(0, width), (2**31 - width, len(cond))]):
        cond[begin:end] = np.arange(1, end - begin + 1, dtype=np.float32) + w * 2**22
    straddle = next(c for c in range(n) if exact_index(c, n - 1, n) >= 2**31)
    # 16 rows, the fewest of 65537 items that split.
    rows = np.array([n - 1, 0, straddle, straddle + 7, 40000, 1, n - 2, n - 1, straddle - 1,
                     2, n - 3, 30000, straddle + 1, n - 1, 5, 65000], dtype=np.int32)
    assert rows.size * n >= THREADED_CELLS > (rows.size - 1) * n
    want = utils._quadrate(cond, rows, n)
    for threads in (2, 3, 16):
        wrong = first_difference(quadrate(cond, rows, n, threads=threads), want)
        assert wrong is None, (f"quadrate(threads={threads}) on zeros of n = {n}, rows "
                               f"{rows.tolist()}: {wrong}")


# Items of every integer dtype and container give the int32 rows' result; a
# float32 cond in any layout, or one that casts safely to float32, the
# module's float32 result; cond of other dtypes that cast safely, and lists,
# the float64 expansion of the same values.
CONVERTED_ROWS = {**{name: LAYOUTS[name] for name in SAME_VALUES},
                  **{t: (lambda t: lambda a: a.astype(t))(t)
                     for t in ("int8", "int16", "uint8", "uint16", "int64", "uint32", "uint64",
                               ">i8")},
                  "int64 misaligned": lambda a: LAYOUTS["misaligned"](a.astype(np.int64)),
                  "range": lambda a: range(len(a)), "object": lambda a: a.astype(object),
                  "numpy ints in a list": lambda a: list(a.astype(np.int64))}
NARROW_COND = {**{name: LAYOUTS[name] for name in SAME_VALUES if name not in ("list", "tuple")},
               "float16": lambda a: a.astype(np.float16), "int16": lambda a: a.astype(np.int16)}
WIDE_COND = {"list": LAYOUTS["list"], "tuple": LAYOUTS["tuple"],
             "int32": lambda a: a.astype(np.int32), "int64": lambda a: a.astype(np.int64),
             "float64 big-endian": lambda a: a.astype(">f8"),
             "float64 strided": lambda a: np.repeat(a.astype(np.float64), 2)[::2]}


@pytest.mark.parametrize("argument, convert",
                         [("rows", c) for c in CONVERTED_ROWS.values()]
                         + [("cond", c) for c in NARROW_COND.values()]
                         + [("wide cond", c) for c in WIDE_COND.values()],
                         ids=[f"rows {k}" for k in CONVERTED_ROWS]
                         + [f"cond {k}" for k in NARROW_COND] + [f"cond {k}" for k in WIDE_COND])
def test_quadrate_converts_its_arguments(argument, convert):
    n, m = 600, 1800
    rows = (np.arange(m, dtype=np.int32) * 7 % 128).astype(np.int32)  # fit int8
    if isinstance(convert(rows), range):
        rows = np.arange(n, dtype=np.int32)
    # Integers: every dtype above holds them.
    cond = (np.arange(n * (n - 1) // 2, dtype=np.float32) % 64).astype(np.float32)
    if argument == "rows":
        args = [cond, convert(rows), n]
    else:
        args = [convert(cond), rows, n]
    want = utils._quadrate(cond, rows, n)
    if argument == "wide cond":
        want = want.astype(np.float64)
    for threads in (1, 4):
        with unchanged(*args):
            got = quadrate(*args, threads=threads)
        assert got.dtype == want.dtype and got.flags.c_contiguous, (argument, got.dtype)
        wrong = first_difference(got, want)
        assert wrong is None, f"quadrate(threads={threads}) with {argument} converted: {wrong}"


@pytest.mark.parametrize("n, m", [(1, 3), (40, 30), (600, 1800), (2049, 600)])
@pytest.mark.parametrize("threads", [1, 3, None])
def test_quadrate_of_float64_is_squareform_bit_for_bit(n, m, threads):
    """pdist's float64 vector as it is: the rows of squareform(cond), bit
    for bit (NaN payloads and -0.0 too), the diagonal as asked, read where
    cond lies."""
    rng = np.random.default_rng(n + m)
    cond = rng.standard_normal(n * (n - 1) // 2)
    cond[::7] = -0.0
    cond.view(np.uint64)[3::11] = 0x7FF8_0000_DEAD_BEEF  # NaN with a payload
    rows = rng.integers(0, n, m)
    full = np.zeros((n, n))
    upper = np.triu_indices(n, 1)
    full.view(np.uint64)[upper] = cond.view(np.uint64)
    full.T.view(np.uint64)[upper] = cond.view(np.uint64)  # bits, so -0.0 stays
    for diagonal in (1.0, 0.0, np.inf):
        np.fill_diagonal(full, diagonal)
        with unchanged(cond, rows):
            got = quadrate(cond, rows, n, diagonal=diagonal, threads=threads)
        assert got.dtype == np.float64
        assert got.view(np.uint64).tobytes() == full[rows].view(np.uint64).tobytes(), (
            f"n = {n}, m = {m}, diagonal {diagonal}")


@pytest.mark.parametrize("rows, n", [([], 5), ([], 0), ([3, -1, INT_MAX], 0), ([0, 0], 1),
                                     ([1, 0], 2)])
def test_quadrate_edge_cases(rows, n):
    check_quadrate(condensed(n), int32(rows), n, 4, f"rows {rows}, n = {n}")


# diagonal= and the float32 bits it must give the diagonal cells: NaN, both
# zeros and infinities, a value float32 rounds, one beyond its range.
DIAGONALS = [(0.0, 0x00000000), (-0.0, 0x80000000), (np.inf, 0x7F800000),
             (-np.inf, 0xFF800000), (np.nan, 0x7FC00000), (1.0, 0x3F800000),
             (0.1, 0x3DCCCCCD), (1e300, 0x7F800000), (-2.0**-149, 0x80000001), (3, 0x40400000),
             (np.float32(-2.5), 0xC0200000), (np.float64(0.5), 0x3F000000)]


@pytest.mark.parametrize("n, m", [(40, 30), (300, 3500), (1025, 1025)])
@pytest.mark.parametrize("diagonal, bits", DIAGONALS,
                         ids=[f"{d!r} {b:#x}" for d, b in DIAGONALS])
def test_quadrate_writes_the_diagonal_asked_for(diagonal, bits, n, m):
    """The module's rows with the diagonal cells, and only those, holding
    float32(diagonal), on one thread and on several."""
    rng = np.random.default_rng(n + m)
    cond, rows = condensed(n, n), rng.integers(0, n, m).astype(np.int32)
    want = utils._quadrate(cond, rows, n)
    want[np.arange(m), rows] = np.uint32(bits).view(np.float32)
    with np.errstate(over="ignore"):
        assert np.float32(diagonal).view(np.uint32) == bits
    for threads in (1, 3, None):
        with unchanged(cond, rows, diagonal):
            got = quadrate(cond, rows, n, diagonal=diagonal, threads=threads)
        wrong = first_difference(got, want)
        assert wrong is None, f"quadrate(diagonal={diagonal!r}, threads={threads}), n = {n}: {wrong}"


@pytest.mark.parametrize("diagonal", ["0", None, [0.0], 1j, np.complex64(1)], ids=repr)
def test_quadrate_refuses_a_diagonal_that_is_not_a_number(diagonal):
    args = [condensed(4), int32([0]), 4]
    with unchanged(*args, diagonal), pytest.raises(TypeError) as raised:
        quadrate(*args, diagonal=diagonal)
    assert str(raised.value) == (f"quadrate: diagonal must be a real number, not "
                                 f"{type(diagonal).__name__}; pass a float, e.g. diagonal=0.0")


# ---- bad arguments: the module's errors under the new name, nothing changed --------


def k3():
    return int32([3, 1, 2])


def v3():
    return int32([30, 10, 20])


def d3():
    return float32([0.3, -0.0, np.nan])


def big_keys():
    return make_case("permutation", THREADED_KEYS + 10, seed=2)


def one_buffer(*parts):
    """Views of one int32 buffer: (start, stop, dtype) each."""
    base = np.arange(THREADED_KEYS * 3, dtype=np.int32)[::-1].copy()
    return [base[a:b].view(dt) for a, b, dt in parts]


N = THREADED_KEYS + 10
INCOMPATIBLE = "(): incompatible function arguments"

# What the module's function (_reorder for two arrays, _reorder_data for
# three) raises for a case: LISTING, pybind11's TypeError listing the
# accepted types, or SAME, reorder's exception and message under its own
# name.
LISTING, SAME = "listing", "same"
NOT_CONVERTED = ("never converted (a converted copy would be sorted and thrown away), so "
                 "convert it first and ")

# name: (arguments, the module's, reorder's exception, its message after
# "reorder: " (the whole message, or its start)).
BAD_REORDER = {
    "keys a list": (lambda: [[3, 1, 2], v3()], LISTING, TypeError,
                    "keys must be a one-dimensional C-contiguous int32 NumPy array, not a list; it "
                    "is sorted in place, so convert it first and sort what you keep: keys = "
                    "numpy.asarray(keys, dtype=numpy.int32)"),
    "keys None": (lambda: [None, v3()], LISTING, TypeError,
                  "keys must be a one-dimensional C-contiguous int32 NumPy array, not None"),
    "values a list": (lambda: [k3(), [30, 10, 20]], LISTING, TypeError,
                      "values must be a one-dimensional C-contiguous int32 or int64 NumPy array, "
                      "not a list; it is moved in place, so convert it first and pass what you "
                      "keep: values = numpy.asarray(values, dtype=numpy.int64)"),
    "values a tuple": (lambda: [k3(), (30, 10, 20)], LISTING, TypeError,
                       "values must be a one-dimensional C-contiguous int32 or int64 NumPy array, "
                       "not a tuple;"),
    "data a list": (lambda: [k3(), v3(), [0.1, 0.2, 0.3]], LISTING, TypeError,
                    "data must be a one-dimensional C-contiguous float32 or float64 NumPy array, "
                    "not a list; it is moved in place, so convert it first and pass what you "
                    "keep: data = numpy.asarray(data, dtype=numpy.float64)"),
    "keys int64": (lambda: [k3().astype(np.int64), v3()], LISTING, TypeError,
                   "keys must be an int32 array, not int64; it is sorted in place, " + NOT_CONVERTED +
                   "sort what you keep: keys = keys.astype(numpy.int32) (if every key fits an "
                   "int32)"),
    "keys uint32": (lambda: [k3().astype(np.uint32), v3()], LISTING, TypeError,
                    "keys must be an int32 array, not uint32;"),
    "values uint32": (lambda: [k3(), v3().astype(np.uint32)], LISTING, TypeError,
                      "values must be an int32 or int64 array, not uint32; it is moved in place, " +
                      NOT_CONVERTED + "pass what you keep: values = values.astype(numpy.int64)"),
    "values int16": (lambda: [k3(), v3().astype(np.int16)], LISTING, TypeError,
                     "values must be an int32 or int64 array, not int16;"),
    "values float64": (lambda: [k3(), d3().astype(np.float64)], LISTING, TypeError,
                       "values must be an int32 or int64 array, not float64;"),
    "values bool": (lambda: [k3(), np.ones(3, bool)], LISTING, TypeError,
                    "values must be an int32 or int64 array, not bool;"),
    "data int32": (lambda: [k3(), v3(), v3()], LISTING, TypeError,
                   "data must be a float32 or float64 array, not int32; it is moved in place, " +
                   NOT_CONVERTED + "pass what you keep: data = data.astype(numpy.float64)"),
    "data float16": (lambda: [k3(), v3(), d3().astype(np.float16)], LISTING, TypeError,
                     "data must be a float32 or float64 array, not float16;"),
    "data int64, values int64": (lambda: [k3(), v3().astype(np.int64), v3().astype(np.int64)],
                                 LISTING, TypeError,
                                 "data must be a float32 or float64 array, not int64;"),
    "keys big-endian": (lambda: [k3().astype(">i4"), v3()], LISTING, TypeError,
                        "keys is big-endian (>i4), not in the machine's byte order; it is sorted "
                        "in place, so sort a copy in that order and copy it back: k = "
                        "keys.astype(numpy.int32); reorder(k, values); keys[:] = k"),
    "values big-endian int64": (lambda: [k3(), v3().astype(">i8")], LISTING, TypeError,
                                "values is big-endian (>i8), not in the machine's byte order; it "
                                "is moved in place, so sort a copy in that order and copy it back: "
                                "v = values.astype(numpy.int64); reorder(keys, v); values[:] = v"),
    "data big-endian float32": (lambda: [k3(), v3(), d3().astype(">f4")], LISTING, TypeError,
                                "data is big-endian (>f4), not in the machine's byte order; it is "
                                "moved in place, so sort a copy in that order and copy it back: d = "
                                "data.astype(numpy.float32); reorder(keys, values, d); data[:] = d"),
    "keys strided": (lambda: [np.repeat(k3(), 2)[::2], v3()], LISTING, TypeError,
                     "keys is a strided view (a step of 8 bytes, not 4); it is sorted in place, so "
                     "sort a contiguous copy and copy it back: k = numpy.ascontiguousarray(keys); "
                     "reorder(k, values); keys[:] = k"),
    "keys reversed view": (lambda: [k3()[::-1], v3()], LISTING, TypeError,
                           "keys is a strided view (a step of -4 bytes, not 4);"),
    "values int64 strided": (lambda: [k3(), np.repeat(v3().astype(np.int64), 3)[::3]], LISTING,
                             TypeError,
                             "values is a strided view (a step of 24 bytes, not 8); it is moved in "
                             "place, so sort a contiguous copy and copy it back: v = "
                             "numpy.ascontiguousarray(values); reorder(keys, v); values[:] = v"),
    "data strided": (lambda: [k3(), v3(), np.repeat(d3(), 2)[::2]], LISTING, TypeError,
                     "data is a strided view (a step of 8 bytes, not 4); it is moved in place, so "
                     "sort a contiguous copy and copy it back: d = numpy.ascontiguousarray(data); "
                     "reorder(keys, values, d); data[:] = d"),
    "values Fortran 2-D": (lambda: [k3(), np.asfortranarray(int32([[1, 2], [3, 4]]))], LISTING,
                           ValueError, "values must be a one-dimensional array, not one of shape "
                                       "(2, 2)"),
    "keys 2-D int64": (lambda: [k3().astype(np.int64).reshape(3, 1), v3()], LISTING, TypeError,
                       "keys must be an int32 array, not int64;"),
    "keys 2-D": (lambda: [k3().reshape(1, 3), v3()], SAME, ValueError,
                 "keys must be a one-dimensional array, not one of shape (1, 3)"),
    "keys 0-d": (lambda: [np.array(3, dtype=np.int32), v3()], SAME, ValueError,
                 "keys must be a one-dimensional array, not one of shape ()"),
    "values 2-D": (lambda: [k3(), v3().reshape(3, 1)], SAME, ValueError,
                   "values must be a one-dimensional array, not one of shape (3, 1)"),
    "data 2-D": (lambda: [k3(), v3(), d3().reshape(1, 3)], SAME, ValueError,
                 "data must be a one-dimensional array, not one of shape (1, 3)"),
    "data float64 2-D": (lambda: [k3(), v3(), d3().astype(np.float64).reshape(1, 3)], LISTING,
                         ValueError, "data must be a one-dimensional array, not one of shape (1, 3)"),
    "keys read-only": (lambda: [read_only(k3()), v3()], SAME, ValueError,
                       "keys is read-only; it is rearranged in place"),
    "values read-only": (lambda: [k3(), read_only(v3())], SAME, ValueError, "values is read-only"),
    "values int64 read-only": (lambda: [k3(), read_only(v3().astype(np.int64))], LISTING,
                               ValueError, "values is read-only; it is rearranged in place"),
    "data read-only": (lambda: [k3(), v3(), read_only(d3())], SAME, ValueError,
                       "data is read-only"),
    "data float64 read-only": (lambda: [k3(), v3(), read_only(d3().astype(np.float64))],
                               LISTING, ValueError, "data is read-only"),
    "keys read-only, with data": (lambda: [read_only(k3()), v3(), d3()], SAME, ValueError,
                                  "keys is read-only"),
    "keys misaligned": (lambda: [misaligned(k3()), v3()], SAME, ValueError,
                        "keys is not aligned to 4 bytes; it is rearranged in place"),
    "values misaligned": (lambda: [k3(), misaligned(v3())], SAME, ValueError,
                          "values is not aligned to 4 bytes"),
    "values int64 misaligned": (lambda: [k3(), misaligned(v3().astype(np.int64))], LISTING,
                                ValueError,
                                "values is not aligned to 8 bytes; it is rearranged in place, so "
                                "sort an aligned copy (numpy.array(values)) instead"),
    "data misaligned": (lambda: [k3(), v3(), misaligned(d3())], SAME, ValueError,
                        "data is not aligned to 4 bytes"),
    "data float64 misaligned": (lambda: [k3(), v3(), misaligned(d3().astype(np.float64))],
                                LISTING, ValueError, "data is not aligned to 8 bytes"),
    "values of a threaded sort misaligned": (lambda: (lambda k, v, d: [k, misaligned(v), d])(
                                                 *big_keys()),
                                             SAME, ValueError, "values is not aligned to 4 bytes"),
    "values short": (lambda: [k3(), int32([1, 2])], SAME, ValueError,
                     "values has 2 elements, fewer than the 3 of keys"),
    "values int64 short": (lambda: [k3(), np.array([1, 2], np.int64)], LISTING, ValueError,
                           "values has 2 elements, fewer than the 3 of keys"),
    "values one short of a threaded sort": (lambda: (lambda k, v, d: [k, v[:N - 1]])(*big_keys()),
                                            SAME, ValueError,
                                            f"values has {N - 1} elements, fewer than the {N} "
                                            "of keys"),
    "keys shorter than data": (lambda: [int32([1, 2]), v3(), d3()], SAME, ValueError,
                               "keys has 2 elements, fewer than the 3 of data"),
    "keys shorter than float64 data": (lambda: [int32([1, 2]), v3(), d3().astype(np.float64)],
                                       LISTING, ValueError,
                                       "keys has 2 elements, fewer than the 3 of data"),
    "values shorter than data": (lambda: [k3(), int32([]), d3()], SAME, ValueError,
                                 "values has 0 elements, fewer than the 3 of data"),
    "keys is values": (lambda: [k3()] * 2, SAME, ValueError,
                       "keys and values share memory; pass separate arrays"),
    "values overlap the last key": (lambda: one_buffer((0, N, np.int32), (N - 1, 2 * N, np.int32)),
                                    SAME, ValueError, "keys and values share memory"),
    "keys is values, with data": (lambda: [*[k3()] * 2, d3()], SAME, ValueError,
                                  "keys and values share memory"),
    "data views keys": (lambda: (lambda k, d: [k, big_keys()[1], d])(
                            *one_buffer((0, N, np.int32), (N - 1, 2 * N - 1, np.float32))),
                        SAME, ValueError, "keys and data share memory"),
    "data views values": (lambda: [big_keys()[0], *one_buffer((5, N + 5, np.int32),
                                                              (N, 2 * N, np.float32))],
                          SAME, ValueError, "values and data share memory"),
    # Wide elements reach twice as far: int64 values that begin 4 bytes
    # before the last key overlap it.
    "int64 values overlap the last key": (lambda: (lambda b: [b[:5], b[4:14].view(np.int64)])(
                                              np.arange(20, dtype=np.int32)),
                                          LISTING, ValueError, "keys and values share memory"),
    "float64 data overlaps the last int64 value": (
        lambda: (lambda b: [int32([5, 1, 4, 2, 3]), b[:10].view(np.int64), b[8:18].view(np.float64)])(
            np.arange(20, dtype=np.int32)),
        LISTING, ValueError, "values and data share memory"),
}


@pytest.mark.parametrize("build, module, error, message", BAD_REORDER.values(), ids=BAD_REORDER)
def test_reorder_refuses_with_the_fix(build, module, error, message):
    args = build()
    module_func = utils._reorder if len(args) == 2 else utils._reorder_data
    name = module_func.__name__
    with unchanged(*args), pytest.raises(TypeError if module == LISTING else error) as raised:
        module_func(*args)
    expected = name + INCOMPATIBLE if module == LISTING else name + ": " + message
    assert str(raised.value).startswith(expected), f"{name}: {raised.value}"
    for kwargs in ({"threads": 4}, {"threads": 4, "stable": True}, {"threads": 1, "stable": True}):
        with unchanged(*args), pytest.raises(error) as raised:
            reorder(*args, **kwargs)
        assert str(raised.value).startswith("reorder: " + message), (
            f"reorder {kwargs} on {[getattr(a, 'dtype', type(a)) for a in args]}: {raised.value}")


BAD_QUADRATE = {
    "cond 0-d": (lambda: [np.array(1.0, dtype=np.float32), int32([0]), 2], ValueError,
                 "cond must be a one-dimensional array, not one of shape ()"),
    "cond 2-D": (lambda: [np.zeros((3, 2), dtype=np.float32), int32([0]), 4], ValueError,
                 "cond must be a one-dimensional array, not one of shape (3, 2)"),
    "rows 0-d": (lambda: [float32([1]), np.array(0, dtype=np.int32), 2], ValueError,
                 "rows must be a one-dimensional array, not one of shape ()"),
    "rows 2-D": (lambda: [float32([1]), np.zeros((1, 1), dtype=np.int32), 2], ValueError,
                 "rows must be a one-dimensional array, not one of shape (1, 1)"),
    "rows a nested list": (lambda: [float32([1]), [[0], [1]], 2], ValueError,
                           "rows must be a one-dimensional array, not one of shape (2, 1)"),
    "negative n": (lambda: [float32([]), int32([]), -3], ValueError,
                   "n must not be negative, got -3"),
    "negative n, rows out of range": (lambda: [float32([]), int32([5]), INT_MIN], ValueError,
                                      f"n must not be negative, got {INT_MIN}"),
    "item below 0": (lambda: [float32([1, 2, 3]), int32([0, 2, -1]), 3], IndexError,
                     "rows[2] = -1 is not an item of n = 3 (0 .. 2)"),
    "item n": (lambda: [float32([1, 2, 3]), int32([3]), 3], IndexError,
               "rows[0] = 3 is not an item of n = 3 (0 .. 2)"),
    "item INT_MIN": (lambda: [float32([1]), int32([1, INT_MIN]), 2], IndexError,
                     f"rows[1] = {INT_MIN} is not an item of n = 2"),
    "last item of a threaded expansion out of range":
        (lambda: [condensed(3000), int32([*range(399), 3000]), 3000],
         IndexError, "rows[399] = 3000 is not an item of n = 3000 (0 .. 2999)"),
    "cond one short of a threaded expansion":
        (lambda: [condensed(3000)[:-1], np.arange(400, dtype=np.int32), 3000], ValueError,
         "cond has 4498499 values, fewer than the 4498500 pairs of n = 3000 items"),
    "cond short, no rows": (lambda: [float32([1]), int32([]), 3], ValueError,
                            "cond has 1 values, fewer than the 3 pairs of n = 3 items"),
    "cond of a huge n": (lambda: [float32([]), int32([]), INT_MAX], ValueError,
                         f"cond has 0 values, fewer than the {INT_MAX * (INT_MAX - 1) // 2} pairs"),
    "n a float": (lambda: [condensed(4), int32([0]), 4.0], TypeError, None),
    "n beyond int": (lambda: [float32([]), int32([]), 2**31], TypeError, None),
    "n missing": (lambda: [condensed(4), int32([0])], TypeError, None),
}


# What quadrate refuses of its own, while _quadrate converts or refuses it
# otherwise: a message naming the argument, what it got and the fix.
QUADRATE_REFUSES = {
    "cond complex": (lambda: [np.zeros(6, np.complex64), int32([0]), 4], TypeError,
                     "cond must be a float32 or float64 array, not complex64; convert it with "
                     "numpy.asarray(cond, dtype=numpy.float64)"),
    "cond of strings": (lambda: [["a", "b"], int32([0]), 2], TypeError,
                        "cond must be a float32 or float64 array, and NumPy cannot make one"),
    "rows float32": (lambda: [condensed(4), float32([0, 1]), 4], TypeError,
                     "rows must hold integers (items), not float32; convert exact values with "
                     "rows.astype(numpy.int64)"),
    "rows a list of floats": (lambda: [condensed(4), [0.9, 3.99], 4], TypeError,
                              "rows must hold integers (items), not float64"),
    "rows a list with one float": (lambda: [condensed(4), [1, 2.0], 4], TypeError,
                                   "rows must hold integers (items), not float64"),
    "rows bool": (lambda: [condensed(4), np.array([True, False]), 4], TypeError,
                  "rows is a bool array, not items; for the items of a mask pass "
                  "numpy.flatnonzero(mask)"),
    "rows a list with a bool": (lambda: [condensed(4), [2, True], 4], TypeError,
                                "rows[1] = True is a bool, not an item"),
    "rows a numpy bool in a list": (lambda: [condensed(4), [np.bool_(False), 1], 4], TypeError,
                                    f"rows[0] = {np.bool_(False)!r} is a bool, not an item"),
    "rows of strings": (lambda: [condensed(4), ["1"], 4], TypeError,
                        "rows must hold integers (items), not <U1"),
    "rows beyond int64": (lambda: [condensed(4), [1, 2**70], 4], IndexError,
                          "rows[1] = 1180591620717411303424 is not an item of n = 4 (0 .. 3)"),
    "rows uint64 beyond int64": (lambda: [condensed(4), np.array([2**64 - 1], np.uint64), 4],
                                 IndexError, f"rows[0] = {2**64 - 1} is not an item of n = 4"),
    "rows int64 beyond int": (lambda: [condensed(4), np.array([2**40], np.int64), 4], IndexError,
                              f"rows[0] = {2**40} is not an item of n = 4"),
}


@pytest.mark.parametrize("build, error, message", QUADRATE_REFUSES.values(), ids=QUADRATE_REFUSES)
def test_quadrate_refuses_with_the_fix(build, error, message):
    args = build()
    with unchanged(*args), pytest.raises(error) as raised:
        quadrate(*args, threads=4)
    assert str(raised.value).startswith("quadrate: " + message), raised.value


# Where the module lists pybind11's overloads, quadrate says what it got:
# (exception, the whole message).
QUADRATE_SAYS = {
    "n a float": (TypeError, "quadrate: n must be an int, not float; pass int(n)"),
    "n beyond int": (ValueError, "quadrate: n must be at most 2147483647 (items are ints), "
                                 "got 2147483648"),
    "n missing": (TypeError, "quadrate() missing 1 required positional argument: 'n'"),
}


@pytest.mark.parametrize("case", BAD_QUADRATE)
def test_quadrate_refuses_what_the_module_refuses(case):
    build, error, message = BAD_QUADRATE[case]
    args = build()
    with unchanged(*args), pytest.raises(error) as raised:
        utils._quadrate(*args)
    text = str(raised.value)
    assert text.startswith("_quadrate" + (INCOMPATIBLE if message is None else ": " + message)), text
    if message is None:
        error, whole = QUADRATE_SAYS[case]
    with unchanged(*args), pytest.raises(error) as raised:
        quadrate(*args, threads=4)
    text = str(raised.value)
    if message is None:
        assert text == whole
    else:
        assert text.startswith("quadrate: " + message), text


def test_reorder_refuses_more_keys_than_an_int_counts():
    try:
        keys = np.empty(INT_MAX + 1, dtype=np.int32)  # address space only; never touched
    except MemoryError:
        pytest.skip("no address space for 2**31 int32 elements")
    values = v3()
    for args in ((keys, values), (k3(), values, keys.view(np.float32))):
        with unchanged(values), pytest.raises(ValueError) as raised:
            reorder(*args, threads=4)
        name = "keys" if len(args) == 2 else "data"
        assert str(raised.value) == f"reorder: {name} has 2147483648 elements, more than 2147483647"


@pytest.mark.parametrize("count, n, error, message", [
    (2**31, 1, ValueError,
     "rows has 2147483648 elements, more than the 2147483647 that an int counts"),
    (2**30 + 1, INT_MAX, MemoryError,
     f"a result of {2**30 + 1} x {INT_MAX} elements is larger than the address space"),
])
def test_quadrate_refuses_huge_rows(count, n, error, message):
    rows = zeros_or_skip(count, np.int32)  # zero pages; never copied
    with pytest.raises(error) as raised:
        quadrate(float32([]), rows, n, threads=4)
    assert str(raised.value) == "quadrate: " + message
    assert rows.shape == (count,) and not rows.any()


class Index:
    """An integer by __index__ only, as operator.index takes it."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"Index({self.value})"


class BadIndex:
    def __index__(self):
        raise ValueError("no index")

    def __repr__(self):
        return "BadIndex()"


BAD_THREADS = [
    (True, TypeError, "threads must be an integer or None, not bool"),
    (False, TypeError, "threads must be an integer or None, not bool"),
    (1.0, TypeError, "threads must be an integer or None, not float"),
    (np.float64(2.0), TypeError, "threads must be an integer or None, not float64"),
    ("2", TypeError, "threads must be an integer or None, not str"),
    ([2], TypeError, "threads must be an integer or None, not list"),
    (BadIndex(), TypeError, "threads must be an integer or None, not BadIndex"),
    (0, ValueError, "threads must be at least 1, got 0"),
    (-1, ValueError, "threads must be at least 1, got -1"),
    (np.int64(0), ValueError, "threads must be at least 1, got 0"),
    (Index(-3), ValueError, "threads must be at least 1, got -3"),
    (-2**70, ValueError, "threads must be at least 1, got -1180591620717411303424"),
]

# Each gives fresh valid arguments, large enough for the threaded paths.
THREADED_CALLS = {
    "reorder": lambda: (reorder, list(big_keys()[:2])),
    "reorder with data": lambda: (reorder, list(big_keys())),
    "quadrate": lambda: (quadrate, [condensed(2000), np.arange(600, dtype=np.int32), 2000]),
}


@pytest.mark.parametrize("threads, error, message", BAD_THREADS,
                         ids=[f"{type(t).__name__} {t!r}"[:40] for t, _, _ in BAD_THREADS])
@pytest.mark.parametrize("call", THREADED_CALLS.values(), ids=THREADED_CALLS)
def test_bad_thread_counts_are_refused(call, threads, error, message):
    func, args = call()
    with unchanged(*args, threads), pytest.raises(error) as raised:
        func(*args, threads=threads)
    assert str(raised.value) == f"{func.__name__}: {message}"


@pytest.mark.parametrize("call", THREADED_CALLS.values(), ids=THREADED_CALLS)
@pytest.mark.parametrize("extra", [[2], [True, 2]], ids=["threads", "flag and threads"])
def test_what_follows_the_positional_arguments_is_keyword_only(call, extra):
    """threads, and reorder's stable or quadrate's diagonal before it, by
    position: Python's own TypeError, with nothing changed."""
    func, args = call()
    data = [None] if func is reorder and len(args) == 2 else []
    with unchanged(*args), pytest.raises(TypeError) as raised:
        func(*args, *data, *extra)
    assert re.fullmatch(func.__name__ + r"\(\) takes (from \d to )?\d positional arguments but "
                        r"\d were given", str(raised.value)), raised.value


def same_result(func, args, threads):
    """func on copies of args with the given thread count against the
    module's function; a failure message, or None."""
    if func is reorder:
        want = module_sorted(*args)
        got = copies(args)
        assert reorder(*got, threads=threads) is None
        return next(filter(None, (first_difference(g, w) for g, w in zip(got, want))), None)
    return first_difference(quadrate(*args, threads=threads), utils._quadrate(*args))


@pytest.mark.parametrize("threads", [np.int64(3), np.uint8(2), Index(2), 2**31, 2**70],
                         ids=["numpy int64", "numpy uint8", "__index__", "2**31", "2**70"])
@pytest.mark.parametrize("call", THREADED_CALLS.values(), ids=THREADED_CALLS)
def test_any_integer_counts_threads_and_huge_counts_are_capped(call, threads):
    func, args = call()
    wrong = same_result(func, args, threads)
    assert wrong is None, f"{func.__name__} threads={threads!r}: {wrong}"


# ---- the default thread count ------------------------------------------------------------

WORKERS_STARTED = textwrap.dedent("""
    import os, sys
    import numpy as np
    from condensed_utils import rank_rows

    def live():
        return len(os.listdir("/proc/self/task"))

    # Work for far more threads than any machine has cores: 4M cells.
    m = np.random.default_rng(3).random((2000, 2000), dtype=np.float32)
    base = live()
    rank_rows(m)
    default = live() - base
    rank_rows(m, threads=int(sys.argv[1]))
    print(default, live() - base)
""")


def available_cores():
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="no /proc to count threads")
@pytest.mark.parametrize("omp, cap", [
    (None, None), ("2", 2), ("3,2", 3), (" 2 ", 2), ("0", None), ("-4", None), ("two", None),
    ("2.5", None), ("", None),
])
def test_omp_num_threads_caps_the_default_and_threads_still_wins(omp, cap):
    """OMP_NUM_THREADS, a positive int (the first of a list), caps the
    default thread count as NumPy's BLAS and scikit-learn's OpenMP code
    take it; anything else leaves the cores available. An explicit
    threads= beyond it is honoured. Seen as the workers a call starts and
    keeps: members less one, the caller."""
    env = {k: v for k, v in os.environ.items() if k != "OMP_NUM_THREADS"}
    if omp is not None:
        env["OMP_NUM_THREADS"] = omp
    cores = available_cores()
    default = min(cap, cores) if cap else cores
    explicit = default + 2
    done = subprocess.run([sys.executable, "-c", WORKERS_STARTED, str(explicit)],
                          capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == [str(default - 1), str(explicit - 1)], (
        f"OMP_NUM_THREADS={omp!r} on {cores} cores: workers after the default call, "
        f"then after threads={explicit}: {done.stdout}")


# ---- several callers, and a forked child ------------------------------------------------


def caller_work(seed):
    """The arguments of one Python thread's calls, arrays of its own, each
    large enough to split: keys of a shape of its own, and rows."""
    shape = sorted(KEY_SHAPES)[seed % len(KEY_SHAPES)]
    keys, values, data = make_case(shape, THREADED_KEYS + 1000 * seed, seed)
    cond, rows = cond_of(3000, seed=3000), np.arange(seed, 3000, 7, dtype=np.int32)
    return (keys, values, data), (cond, rows, 3000), shape


@pytest.mark.parametrize("threads", [2, 5, None], ids=["2", "5", "default"])
def test_python_threads_calling_at_once_get_the_module_results(threads):
    """Calls from several Python threads overlap (the lock is released),
    so they contend for the workers that the process keeps between calls."""
    callers, rounds = 4, 3
    work = [caller_work(seed) for seed in range(callers)]
    expected = [(module_sorted(*arrays), utils._quadrate(*expansion))
                for arrays, expansion, _ in work]
    failures, start = [], threading.Barrier(callers)

    def run(seed):
        arrays, expansion, shape = work[seed]
        start.wait()
        for r in range(rounds):
            got = copies(arrays)
            reorder(*got, threads=threads)
            wrong = [w for w in (first_difference(g, e) for g, e in zip(got, expected[seed][0]))
                     if w]
            wrong += filter(None, [first_difference(quadrate(*expansion, threads=threads),
                                                    expected[seed][1])])
            if wrong:
                failures.append(f"caller {seed} ({shape!r} keys, seed {seed}), round {r}: "
                                f"{wrong}")

    workers = [threading.Thread(target=run, args=(seed,)) for seed in range(callers)]
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    assert not failures, failures


def test_more_workers_than_the_process_keeps():
    """The process keeps up to 256 workers between calls; a call that can
    use more (a pass takes 2^15 keys at least) starts a crew of its own."""
    n = 300 * 2**15 + 5
    arrays = make_case("full int32 range", n, seed=9)
    want = module_sorted(*arrays)
    got = copies(arrays)
    assert reorder(*got, threads=1000) is None
    assert_same_arrays(got, want, ("keys", "values", "data"),
                       f"reorder(threads=1000) on n = {n} keys of the full int32 range, seed 9")


FORKED = textwrap.dedent("""
    import os, signal, sys
    import numpy as np
    import utils
    from condensed_utils import quadrate, reorder

    n = 600_000
    keys = np.random.default_rng(8).integers(0, 1000, n).astype(np.int32)
    values = np.arange(n, dtype=np.int32)
    cond = np.arange(2000 * 1999 // 2, dtype=np.float32)
    rows = np.arange(600, dtype=np.int32)

    def check(where):
        k, v = keys.copy(), values.copy()
        reorder(k, v, threads=4)
        wk, wv = keys.copy(), values.copy()
        utils._reorder(wk, wv)
        assert k.tobytes() == wk.tobytes() and v.tobytes() == wv.tobytes(), where
        got = quadrate(cond, rows, 2000, threads=4)
        assert got.tobytes() == utils._quadrate(cond, rows, 2000).tobytes(), where

    check("parent, first call")  # the workers are started, and kept
    pid = os.fork()
    if pid == 0:
        signal.alarm(60)  # a child that waits for the parent's workers ends
        try:
            check("child")
            check("child, second call")
        except BaseException as e:
            print("child:", type(e).__name__, e, flush=True)
            os._exit(1)
        os._exit(0)
    _, status = os.waitpid(pid, 0)
    check("parent, after the fork")
    print("child status", status)
""")


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork")
def test_a_forked_child_sorts_on_threads_of_its_own():
    """The workers kept between calls are the parent's: a child made by
    fork() after a threaded call has none of them, and must start its own."""
    done = subprocess.run([sys.executable, "-c", FORKED], capture_output=True, text=True,
                          timeout=180)
    assert done.returncode == 0, done.stderr[-4000:]
    assert done.stdout.split()[-3:] == ["child", "status", "0"], done.stdout


# ---- the interpreter lock ----------------------------------------------------------


class EntryMark:
    """A thread count that, when the binding converts it (after the arrays
    are checked, just before the lock is let go), sets an Event."""

    def __init__(self, count, entered):
        self.count, self.entered = count, entered

    def __index__(self):
        self.entered.set()
        return self.count


def ran_during_the_call(call):
    """Whether a Python thread ran while call(entered) was inside the
    binding; returns that and what the call returned.

    The watcher waits for the Event `entered`, which the thread count sets
    inside the call; once the call has returned, the main thread sets
    `returned`, before anything that could let go of the lock (the results
    are checked after). With a switch interval far longer than the call,
    the main thread keeps the lock until it lets go of it itself, so the
    woken watcher runs before `returned` is set only if the call releases
    the lock."""
    entered, returned, seen = threading.Event(), threading.Event(), []

    def watch():
        entered.wait()
        seen.append(returned.is_set())

    watcher = threading.Thread(target=watch)
    interval = sys.getswitchinterval()
    sys.setswitchinterval(100.0)
    try:
        watcher.start()
        result = call(entered)
        returned.set()
    finally:
        returned.set()
        entered.set()  # should the call have failed before the binding
        watcher.join()
        sys.setswitchinterval(interval)
    assert len(seen) == 1
    return not seen[0], result


def large_reorder(threads, with_data):
    keys, values, data = make_case("full int32 range", 3_000_000, seed=4)
    arrays = (keys, values, data) if with_data else (keys, values)

    def call(entered):
        got = copies(arrays)
        assert reorder(*got, threads=EntryMark(threads, entered)) is None
        return got

    return call, module_sorted(*arrays), ("keys", "values", "data")


def large_quadrate(threads, func=quadrate):
    n, m = 3000, 4000
    cond, rows = condensed(n, 6), np.random.default_rng(6).integers(0, n, m).astype(np.int32)
    if func is quadrate:
        def call(entered):
            return [quadrate(cond, rows, n, threads=EntryMark(threads, entered))]
    else:
        # The module's function converts n by __index__ before it begins.
        def call(entered):
            return [utils._quadrate(cond, rows, EntryMark(n, entered))]

    return call, [utils._quadrate(cond, rows, n)], ("result",)


LOCKED_CALLS = {
    "reorder, 1 thread": lambda: large_reorder(1, False),
    "reorder with data, 4 threads": lambda: large_reorder(4, True),
    "quadrate, 1 thread": lambda: large_quadrate(1),
    "quadrate, 4 threads": lambda: large_quadrate(4),
}


@pytest.mark.parametrize("make_call", LOCKED_CALLS.values(), ids=LOCKED_CALLS)
def test_the_interpreter_lock_is_released_during_the_call(make_call):
    call, want, names = make_call()
    # Calls of tens of milliseconds: a few give the woken watcher time
    # enough to be scheduled, however busy the machine.
    attempts = 5
    for _ in range(attempts):
        ran, got = ran_during_the_call(call)
        assert_same_arrays(got, want, names, "with the lock released")
        if ran:
            return
    raise AssertionError(f"no other Python thread ran during {attempts} calls")


@pytest.mark.skipif(platform.python_implementation() != "CPython",
                    reason="relies on CPython switching threads only at its switch interval")
def test_a_call_that_holds_the_lock_is_told_apart():
    """The check above sees a call that keeps the lock as such: the module's
    _quadrate, which expands the rows without releasing it."""
    call, want, names = large_quadrate(1, func=utils._quadrate)
    for _ in range(3):
        ran, got = ran_during_the_call(call)
        assert not ran, "a Python thread ran during a call that holds the lock"
        assert_same_arrays(got, want, names, "_quadrate")


# ---- failures of the kernel ----------------------------------------------------------

KERNEL_FAILURE = textwrap.dedent("""
    import resource, sys
    import numpy as np
    import utils
    from condensed_utils import quadrate, reorder

    case = sys.argv[1]
    stable = "stable" in case
    wide = "wide" in case
    if case.endswith("memory"):
        # Two threads start (a worker's stack is at most 32 MiB); the
        # scratch of 2n ints (64 MiB) does not fit, nor, of wide
        # companions, the gather buffer of n int64 (64 MiB) beside the
        # positions (32 MiB).
        n, threads, headroom = 1 << 23, 2, 48
    elif case == "reorder thread":
        # The scratch (8 MiB, taken first) fits, not a worker's stack
        # beside it.
        n, threads, headroom = 1 << 20, 4, 12
    elif case == "reorder wide thread":
        # The positions and the gather buffer (12 MiB, taken first) fit,
        # not a worker's stack beside them.
        n, threads, headroom = 1 << 20, 4, 16
    else:
        # Not even a worker's stack fits.
        n, threads, headroom = 1 << 20, 4, 1
    if case.startswith("reorder"):
        keys = np.arange(n, dtype=np.int32)
        np.remainder(keys * 7919, 1000, out=keys)
        args = [keys, np.arange(n, dtype=np.int32), np.arange(n, dtype=np.float32)]
        if wide:
            args[1:] = [args[1] + np.int64(2**40), args[2].astype(np.float64) - 0.5]
        func = reorder
    else:
        args = [np.arange(2000 * 1999 // 2, dtype=np.float32), np.arange(600, dtype=np.int32),
                2000]
        headroom += 5  # the result
        func = quadrate
    before = [a.copy() if isinstance(a, np.ndarray) else a for a in args]
    def vm_size():
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
    limit = vm_size() + headroom * 2**20
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
    options = {"stable": True} if stable else {}
    try:
        func(*args, threads=threads, **options)
    except (MemoryError, RuntimeError) as e:
        resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
        same = all(a.tobytes() == b.tobytes() if isinstance(a, np.ndarray) else a == b
                   for a, b in zip(args, before))
        print(type(e).__name__, e, "| unchanged" if same else "| changed", end=" ")
    else:
        print("no error")
        sys.exit()
    # Without the limit, the next call succeeds, with the module's result.
    if func is reorder:
        assert reorder(*args, threads=threads, **options) is None
        if stable:
            order = np.argsort(before[0], kind="stable")
            before = [b[order] for b in before]
        elif wide:
            order = np.arange(n, dtype=np.int32)
            utils._reorder(before[0].copy(), order)
            before = [b[order] for b in before]
        else:
            utils._reorder_data(*before)
        print("| then sorted" if all(a.tobytes() == b.tobytes() for a, b in zip(args, before))
              else "| then wrong")
    else:
        same = quadrate(*args, threads=threads).tobytes() == utils._quadrate(*args).tobytes()
        print("| then expanded" if same else "| then wrong")
""")


@pytest.mark.parametrize("case, words", [
    ("reorder memory", "MemoryError reorder: no memory for the sort's scratch of 16777216 ints"),
    ("reorder stable memory",
     "MemoryError reorder: no memory for the stable sort's scratch of up to 50331648 ints"),
    ("reorder wide memory",
     "MemoryError reorder: no memory for the positions and gather buffer of 25165824 ints and "
     "the sort's scratch of 16777216 ints"),
    ("reorder wide stable memory",
     "MemoryError reorder: no memory for the positions and gather buffer of 25165824 ints and "
     "the stable sort's scratch of up to 33554432 ints"),
    ("reorder thread", "RuntimeError reorder: a worker thread could not be started ("),
    ("reorder wide thread", "RuntimeError reorder: a worker thread could not be started ("),
    ("quadrate thread", "RuntimeError quadrate: a worker thread could not be started ("),
])
def test_kernel_failures_are_python_exceptions_with_the_arrays_unchanged(case, words):
    """Scratch or a worker thread that cannot be had, under a limit on the
    address space in a process of its own: an exception, and the arrays
    as they were."""
    done = subprocess.run([sys.executable, "-c", KERNEL_FAILURE, case], capture_output=True,
                          text=True, timeout=120, env=dict(os.environ, OMP_NUM_THREADS="1"))
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(words), done.stdout
    assert "| unchanged | then " in done.stdout, done.stdout
    assert done.stdout.rstrip().endswith(("| then sorted", "| then expanded")), done.stdout
    if "thread" in case:
        assert "try fewer threads" in done.stdout
