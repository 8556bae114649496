"""condensed_utils.take and condensed_utils.permuted_dots: condensed vectors
with their items chosen or permuted.

take's reference is the full matrix (NumPy's squareform: every pair's
value put in both of its cells, bit for bit) indexed by numpy.ix_ and read
back in pair order; the values must match bit for bit, in the input's
dtype, for every thread count. permuted_dots' references are math.fsum of
the products (exact, then rounded once) and the float64 dot product of x
with the reference take of y; the thread counts must agree bit for bit.
Results of 2^18 values and more, and sums of 2^20 terms and more, are
split over threads; the sizes below sit on both sides of that."""
import math

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from condensed_utils import permuted_dots, take
from inputs import LAYOUTS, SAME_VALUES, random_bits, unchanged
from test_threaded import (BAD_THREADS, EntryMark, Index, first_difference, ran_during_the_call,
                           zeros_or_skip)

THREADED_VALUES = 1 << 18  # take's results from this size on are split
THREADED_TERMS = 1 << 20  # and permuted_dots' sums
THREADS = (1, 2, 3, 15, None, 1000)
DTYPES = (np.float32, np.float64)


def pairs(n):
    return n * (n - 1) // 2


def bits(count, dtype, seed):
    """count values of random bit patterns (NaNs with payloads, -0.0,
    infinities and subnormals among them): a copy that converts shows."""
    if dtype == np.float32:
        return random_bits(count, seed)
    rng = np.random.default_rng(seed)
    return rng.integers(0, 2**64, count, dtype=np.uint64).view(np.float64)


def full_matrix(cond, n):
    """squareform(cond) by assignment alone, so every bit pattern stays."""
    full = np.zeros((n, n), dtype=cond.dtype)
    i, j = np.triu_indices(n, 1)
    full[i, j] = cond[: pairs(n)]
    full[j, i] = cond[: pairs(n)]
    return full


def ref_take(cond, n, items):
    items = np.asarray(items, dtype=np.int64).reshape(-1)
    sub = full_matrix(np.asarray(cond), n)[np.ix_(items, items)]
    return sub[np.triu_indices(len(items), 1)]


def check_take(cond, n, items, thread_counts, context):
    want = ref_take(cond, n, items)
    for threads in thread_counts:
        with unchanged(cond, items):
            got = take(cond, n, items, threads=threads)
        where = f"take(n={n}, {len(want)} values, threads={threads}) {context}"
        assert type(got) is np.ndarray and got.flags.c_contiguous and got.flags.owndata, where
        assert not np.shares_memory(got, cond), where
        wrong = first_difference(got, want.astype(got.dtype))
        assert got.dtype == np.asarray(cond).dtype, where
        assert wrong is None, f"{where}: {wrong}"


# Each makes the items of a call from a generator and n.
ITEMS = {
    "permutation": lambda rng, n: rng.permutation(n),
    "identity": lambda rng, n: np.arange(n),
    "reversed": lambda rng, n: np.arange(n)[::-1].copy(),
    "half, shuffled": lambda rng, n: rng.permutation(n)[: n // 2],
    "half, sorted": lambda rng, n: np.sort(rng.permutation(n)[: n // 2]),
    "first and last": lambda rng, n: np.array([n - 1, 0][: n]),
    "one": lambda rng, n: np.arange(min(n, 1)),
    "none": lambda rng, n: np.arange(0),
}


@pytest.mark.parametrize("dtype", DTYPES, ids=["float32", "float64"])
@pytest.mark.parametrize("kind", ITEMS)
@pytest.mark.parametrize("n", [0, 1, 2, 3, 16, 17, 100])
def test_take_gives_the_matrix_of_the_items(n, kind, dtype):
    rng = np.random.default_rng(n)
    cond = bits(pairs(n), dtype, n)
    check_take(cond, n, ITEMS[kind](rng, n), (1, 3), f"of {kind} items, {dtype.__name__}, seed {n}")


@pytest.mark.parametrize("dtype", DTYPES, ids=["float32", "float64"])
@pytest.mark.parametrize("m", [724, 725, 2100])
def test_take_gives_the_same_values_on_every_thread_count(m, dtype):
    """724 items have fewer than 2^18 pairs (the calling thread alone),
    725 and more are split into bands."""
    assert (pairs(m) >= THREADED_VALUES) == (m >= 725)
    n = m + 300
    rng = np.random.default_rng(m)
    cond = bits(pairs(n), dtype, m)
    check_take(cond, n, rng.permutation(n)[:m], THREADS, f"{dtype.__name__}, {m} of {n} items")
    check_take(cond[: pairs(m)], m, rng.permutation(m), (1, 4, None), "a permutation")


@settings(max_examples=200, deadline=None)
@given(st.data(), st.integers(0, 40), st.sampled_from(DTYPES), st.integers(1, 4))
def test_take_of_any_items_gives_the_reference(data, n, dtype, threads):
    cond = bits(pairs(n), dtype, data.draw(st.integers(0, 2**32 - 1), label="seed"))
    items = data.draw(st.permutations(range(n)), label="order")
    items = items[: data.draw(st.integers(0, n), label="m")]
    check_take(cond, n, items, (threads,), "on drawn items")


def test_take_of_a_longer_cond_reads_its_first_pairs():
    cond = bits(pairs(30) + 7, np.float64, 3)
    check_take(cond, 30, [4, 29, 0, 11], (1,), "of a cond longer than its pairs")


# What take and permuted_dots accept for cond, x and y: float32 and float64
# in any layout (a copy of the same dtype where it is not C-contiguous,
# aligned and of the machine's byte order), and items of any integer dtype
# or as Python sequences.
COND_LAYOUTS = ["strided", "read-only", "big-endian", "misaligned"]
ITEM_FORMS = {
    **{name: LAYOUTS[name] for name in SAME_VALUES},
    "range": lambda a: range(len(a)) if list(a) == list(range(len(a))) else a.tolist(),
    "int32": lambda a: a.astype(np.int32),
    "int16": lambda a: a.astype(np.int16),
    "uint8": lambda a: a.astype(np.uint8),
    "uint64": lambda a: a.astype(np.uint64),
    "NumPy ints in a list": lambda a: [np.int64(v) for v in a],
    "__index__ in a list": lambda a: [Index(int(v)) for v in a],
    "object array": lambda a: a.astype(object),
}


@pytest.mark.parametrize("layout", COND_LAYOUTS)
@pytest.mark.parametrize("dtype", DTYPES, ids=["float32", "float64"])
def test_cond_in_any_layout_gives_the_same_values(dtype, layout):
    n = 60
    cond = bits(pairs(n), dtype, 8)
    items = np.random.default_rng(8).permutation(n)
    want = take(cond, n, items)
    given = LAYOUTS[layout](cond)
    with unchanged(given):
        got = take(given, n, items, threads=2)
    assert first_difference(got, want) is None
    dots_want = permuted_dots(cond, cond, n, [items])
    with unchanged(given):
        assert first_difference(permuted_dots(given, given, n, [items]), dots_want) is None


@pytest.mark.parametrize("form", ITEM_FORMS)
@pytest.mark.parametrize("kind", ["identity", "permutation"])
def test_items_convert_from_any_integer_form(kind, form):
    n = 40
    cond = bits(pairs(n), np.float64, 9)
    items = ITEMS[kind](np.random.default_rng(9), n)
    converted = ITEM_FORMS[form](items)
    with unchanged(converted):
        got = take(cond, n, converted)
    assert first_difference(got, take(cond, n, items.astype(np.int64))) is None
    perms = np.stack([items, np.arange(n)])
    rows = [ITEM_FORMS[form](p) for p in perms]
    want = permuted_dots(cond, cond, n, perms)
    assert first_difference(permuted_dots(cond, cond, n, rows), want) is None


def test_take_reads_a_memmap_past_two_to_the_31_values(tmp_path):
    """65537 items have more pairs than an int counts: the items near the
    end read positions beyond 2^31, from a file mapped in place."""
    n = 65537
    count = pairs(n)
    cond = zeros_or_skip(count, np.float32)
    del cond
    path = tmp_path / "cond.f32"
    with open(path, "wb") as f:
        f.truncate(count * 4)
    cond = np.memmap(path, dtype=np.float32, mode="r+", shape=(count,))
    items = np.array([n - 1, 0, 40000, n - 2, 65000, 1, 50000], dtype=np.int64)
    for a, b in [(0, 1), (40000, n - 1), (n - 2, n - 1), (50000, 65000), (1, n - 1)]:
        cond[a * (2 * n - a - 1) // 2 + b - a - 1] = a + b / 2**20
    cond.flush()
    reader = np.memmap(path, dtype=np.float32, mode="r", shape=(count,))
    got = take(reader, n, items, threads=2)
    full = {}
    for x in range(len(items)):
        for y in range(x + 1, len(items)):
            a, b = sorted((int(items[x]), int(items[y])))
            full[(x, y)] = reader[a * (2 * n - a - 1) // 2 + b - a - 1]
    want = np.array([full[k] for k in sorted(full)], dtype=np.float32)
    assert got.dtype == np.float32 and first_difference(got, want) is None
    assert np.count_nonzero(want) == 5


# ---- permuted_dots ------------------------------------------------------------------


def exact_dots(x, y, n, perms):
    """math.fsum of the float64 products: the exact sum, rounded once."""
    out = []
    for p in perms:
        yp = ref_take(y, n, p).astype(np.float64)
        out.append(math.fsum((np.asarray(x[: pairs(n)], dtype=np.float64) * yp).tolist()))
    return np.array(out)


def uniform(count, dtype, seed):
    return np.random.default_rng(seed).uniform(-1, 1, count).astype(dtype)


def check_dots(x, y, n, perms, thread_counts, context):
    exact = exact_dots(x, y, n, perms)
    # A float64 sum of N products strays from the exact one by at most
    # N ulps of the sum of their magnitudes.
    magnitude = np.array([np.abs(np.asarray(x[: pairs(n)], np.float64)
                                 * ref_take(y, n, p).astype(np.float64)).sum() for p in perms])
    first = None
    for threads in thread_counts:
        with unchanged(x, y, perms):
            got = permuted_dots(x, y, n, perms, threads=threads)
        where = f"permuted_dots(n={n}, r={len(perms)}, threads={threads}) {context}"
        assert type(got) is np.ndarray and got.dtype == np.float64 and got.shape == (len(perms),), where
        bound = max(pairs(n), 1) * np.finfo(np.float64).eps * magnitude
        assert (np.abs(got - exact) <= bound).all(), f"{where}: {got} against {exact}"
        if first is None:
            first = got
        assert first_difference(got, first) is None, f"{where}: another thread count differs"
    return first


@pytest.mark.parametrize("dtypes", [(np.float64, np.float64), (np.float32, np.float64),
                                    (np.float64, np.float32), (np.float32, np.float32)],
                         ids=["f8 f8", "f4 f8", "f8 f4", "f4 f4"])
@pytest.mark.parametrize("n", [0, 1, 2, 3, 16, 17, 100, 300])
def test_permuted_dots_against_the_exact_sum(n, dtypes):
    rng = np.random.default_rng(n)
    x, y = uniform(pairs(n), dtypes[0], n), uniform(pairs(n), dtypes[1], n + 1)
    perms = np.array([rng.permutation(n) for _ in range(5)] + [np.arange(n)]).reshape(6, n)
    check_dots(x, y, n, perms, (1, 3), f"{dtypes}")


def test_permuted_dots_of_the_identity_is_the_dot_product():
    n = 50
    x, y = uniform(pairs(n), np.float64, 1), uniform(pairs(n), np.float64, 2)
    (got,) = permuted_dots(x, y, n, [range(n)])
    assert math.isclose(got, math.fsum((x * y).tolist()), rel_tol=1e-13)


@pytest.mark.parametrize("n, r", [(600, 5), (600, 6), (1449, 1), (700, 40)])
def test_permuted_dots_give_the_same_bits_on_every_thread_count(n, r):
    """r x n(n - 1)/2 terms from 2^20 on are split over threads: 5
    permutations of 600 items stay on the calling thread, 6 do not."""
    assert (r * pairs(n) >= THREADED_TERMS) == ((n, r) != (600, 5))
    rng = np.random.default_rng(n + r)
    x, y = uniform(pairs(n), np.float64, n), uniform(pairs(n), np.float32, r)
    perms = np.array([rng.permutation(n) for _ in range(r)])
    check_dots(x, y, n, perms, THREADS, f"{r} permutations")


def sparse_x(n, seed):
    """Within-group weights in group order: the runs of x hold nonzero
    values over their own group only, zeros (of both signs) elsewhere."""
    groups = np.sort(np.random.default_rng(seed).integers(0, 4, n))
    i, j = np.triu_indices(n, 1)
    x = np.where(groups[i] == groups[j], 1.0 / (1 + groups[i]), 0.0)
    x[(groups[i] != groups[j]) & (j % 2 == 0)] = -0.0
    return x


@pytest.mark.parametrize("y_kind", ["finite", "an infinity", "a NaN"])
def test_zeros_skipped_at_the_ends_of_x_change_no_bit(y_kind):
    """From four permutations on, the zeros at the ends of x's runs are
    skipped where y is finite: each permutation must sum as it does alone
    (one permutation: every term), and 0 * inf must still make NaN."""
    n, r = 400, 6
    rng = np.random.default_rng(4)
    x, y = sparse_x(n, 4), uniform(pairs(n), np.float64, 5)
    if y_kind != "finite":
        y[1234] = np.inf if y_kind == "an infinity" else np.nan
    perms = np.array([rng.permutation(n) for _ in range(r)])
    together = permuted_dots(x, y, n, perms, threads=2)
    alone = np.concatenate([permuted_dots(x, y, n, perms[k:k + 1], threads=1) for k in range(r)])
    assert first_difference(together, alone) is None
    if y_kind == "finite":
        check_dots(x, y, n, perms, (1, 4), "on a sparse x")
    else:
        with np.errstate(invalid="ignore"):
            want = exact_dots(x, y, n, perms)
        assert np.isnan(want).any() and first_difference(np.isnan(together), np.isnan(want)) is None


@settings(max_examples=150, deadline=None)
@given(st.data(), st.integers(0, 30), st.integers(0, 6), st.integers(1, 4))
def test_permuted_dots_of_any_permutations_match_the_exact_sum(data, n, r, threads):
    seed = data.draw(st.integers(0, 2**32 - 1), label="seed")
    x, y = uniform(pairs(n), np.float64, seed), uniform(pairs(n), np.float32, seed + 1)
    perms = [data.draw(st.permutations(range(n)), label=f"p{k}") for k in range(r)]
    got = permuted_dots(x, y, n, np.array(perms, dtype=np.int64).reshape(r, n), threads=threads)
    want = exact_dots(x, y, n, perms)
    assert np.allclose(got, want, rtol=1e-12, atol=1e-12), (got, want)


# ---- bad arguments: a Python exception, nothing changed ------------------------------


def c5(dtype=np.float64):
    return np.arange(10, dtype=dtype) / 4


def p5(*rows):
    return np.array(rows or [[4, 3, 2, 1, 0], [0, 1, 2, 3, 4]], dtype=np.int64)


# name: (function, arguments, exception, message after "<function>: ")
BAD = {
    "take cond float16": (take, lambda: [c5(np.float16), 5, [0, 1]], TypeError,
                          "cond must be float32 or float64, not float16; convert it once, e.g. "
                          "cond.astype(numpy.float64)"),
    "take cond int64": (take, lambda: [np.arange(10), 5, [0, 1]], TypeError,
                        "cond must be float32 or float64, not int64"),
    "take cond a list": (take, lambda: [c5().tolist(), 5, [0, 1]], TypeError,
                         "cond must be a NumPy array of float32 or float64 values, not list; "
                         "pass numpy.asarray(cond, dtype=numpy.float64)"),
    "take cond 2-D": (take, lambda: [c5().reshape(2, 5), 5, [0, 1]], ValueError,
                      "cond must be a one-dimensional array, not one of shape (2, 5)"),
    "take cond short": (take, lambda: [c5()[:9], 5, [0, 1]], ValueError,
                        "cond has 9 values, fewer than the 10 pairs of n = 5 items"),
    "take n a bool": (take, lambda: [c5(), True, [0]], TypeError, "n must be an int, not bool"),
    "take n a float": (take, lambda: [c5(), 5.0, [0]], TypeError, "n must be an int, not float"),
    "take n negative": (take, lambda: [c5(), -1, []], ValueError,
                        "n must not be negative, got -1"),
    "take item repeated": (take, lambda: [c5(), 5, np.array([3, 1, 3])], ValueError,
                           "items lists item 3 twice, at positions 0 and 2"),
    "take item out of range": (take, lambda: [c5(), 5, [0, 5]], IndexError,
                               "items[1] = 5 is not an item of n = 5 (0 .. 4)"),
    "take item negative": (take, lambda: [c5(), 5, np.array([-1], np.int32)], IndexError,
                           "items[0] = -1 is not an item of n = 5 (0 .. 4)"),
    "take item beyond int64": (take, lambda: [c5(), 5, [1, 2**70]], IndexError,
                               "items[1] = 1180591620717411303424 is not an item of n = 5"),
    "take item uint64 huge": (take, lambda: [c5(), 5, np.array([2**64 - 1], np.uint64)], IndexError,
                              "items[0] = 18446744073709551615 is not an item of n = 5"),
    "take items bool array": (take, lambda: [c5(), 5, np.array([True, False])], TypeError,
                              "items is a bool array, not items; for the items of a mask pass "
                              "numpy.flatnonzero(mask)"),
    "take items float array": (take, lambda: [c5(), 5, np.array([0.0, 1.0])], TypeError,
                               "items must hold integers (items), not float64; convert exact "
                               "values with items.astype(numpy.int64)"),
    "take a float in a list": (take, lambda: [c5(), 5, [0, 0.9]], TypeError,
                               "items must hold integers (items), not float64"),
    "take a bool in a list": (take, lambda: [c5(), 5, [0, True]], TypeError,
                              "items[1] = True is a bool, not an item"),
    "take a NumPy bool in a list": (take, lambda: [c5(), 5, [np.bool_(False), 2]], TypeError,
                                    f"items[0] = {np.bool_(False)!r} is a bool, not an item"),
    "take a str in a list": (take, lambda: [c5(), 5, [1, "2"]], TypeError,
                             "items must hold integers (items), not <U21"),
    "take a float in an object array": (take, lambda: [c5(), 5, np.array([1, 1.5], dtype=object)],
                                        TypeError, "items[1] = 1.5 is not an integer"),
    "take items 2-D": (take, lambda: [c5(), 5, [[0, 1]]], ValueError,
                       "items must be a one-dimensional array, not one of shape (1, 2)"),
    "take items a set": (take, lambda: [c5(), 5, {0, 1}], TypeError,
                         "items must be an integer array or a list of ints, not set"),
    "take items an int": (take, lambda: [c5(), 5, 3], TypeError,
                          "items must be an integer array or a list of ints, not int"),
    "dots x float16": (permuted_dots, lambda: [c5(np.float16), c5(), 5, p5()], TypeError,
                       "x must be float32 or float64, not float16"),
    "dots y int32": (permuted_dots, lambda: [c5(), np.arange(10, dtype=np.int32), 5, p5()], TypeError,
                     "y must be float32 or float64, not int32"),
    "dots y a list": (permuted_dots, lambda: [c5(), [0.5] * 10, 5, p5()], TypeError,
                      "y must be a NumPy array of float32 or float64 values, not list"),
    "dots x short": (permuted_dots, lambda: [c5()[:4], c5(), 5, p5()], ValueError,
                     "x has 4 values, fewer than the 10 pairs of n = 5 items"),
    "dots y short": (permuted_dots, lambda: [c5(), c5()[:9], 5, p5()], ValueError,
                     "y has 9 values, fewer than the 10 pairs of n = 5 items"),
    "dots n a bool": (permuted_dots, lambda: [c5(), c5(), False, p5()], TypeError,
                      "n must be an int, not bool"),
    "dots one permutation, 1-D": (permuted_dots, lambda: [c5(), c5(), 5, np.arange(5)], ValueError,
                                  "permutations must be two-dimensional, one permutation per row, "
                                  "not of shape (5,); pass one permutation p as [p] or p[None]"),
    "dots a flat list": (permuted_dots, lambda: [c5(), c5(), 5, [0, 1, 2, 3, 4]], ValueError,
                         "permutations must be a two-dimensional array, not one of shape (5,)"),
    "dots rows too short": (permuted_dots, lambda: [c5(), c5(), 5, p5()[:, :4]], ValueError,
                            "permutations must have n = 5 columns, one permutation of the items "
                            "per row, not shape (2, 4)"),
    "dots 3-D": (permuted_dots, lambda: [c5(), c5(), 5, p5()[None]], ValueError,
                 "permutations must be a two-dimensional array, not one of shape (1, 2, 5)"),
    # NumPy before 1.24 makes a ragged list an object array of its rows.
    "dots ragged": (permuted_dots, lambda: [c5(), c5(), 5, [[0, 1, 2, 3, 4], [0, 1]]], ValueError,
                    "permutations must be a two-dimensional integer array or list of ints of "
                    "equal lengths" if np.lib.NumpyVersion(np.__version__) >= "1.24.0"
                    else "permutations must be a two-dimensional array, not one of shape (2,)"),
    "dots repeated item": (permuted_dots, lambda: [c5(), c5(), 5, p5([4, 3, 2, 1, 0], [0, 1, 1, 3, 4])],
                           ValueError, "permutations[1] lists item 1 twice, at positions 1 and 2; "
                                       "each row must be a permutation of 0 .. n - 1"),
    "dots item out of range": (permuted_dots, lambda: [c5(), c5(), 5, p5([0, 1, 2, 3, 5])],
                               IndexError, "permutations[0, 4] = 5 is not an item of n = 5 (0 .. 4)"),
    "dots bool array": (permuted_dots, lambda: [c5(), c5(), 5, np.ones((1, 5), dtype=bool)], TypeError,
                        "permutations is a bool array, not items"),
    "dots float array": (permuted_dots, lambda: [c5(), c5(), 5, p5().astype(np.float32)], TypeError,
                         "permutations must hold integers (items), not float32"),
    "dots a bool in a list of rows": (permuted_dots, lambda: [c5(), c5(), 5, [[0, 1, 2, 3, 4],
                                                                              [0, 1, 2, True, 4]]],
                                      TypeError, "permutations[1][3] = True is a bool, not an item"),
    "dots a bool array in a list": (permuted_dots, lambda: [c5(), c5(), 5, [np.ones(5, bool)]],
                                    TypeError, "permutations[0] is a bool array, not items"),
    "dots a float in a list": (permuted_dots, lambda: [c5(), c5(), 5, [[0, 1, 2, 3, 4.0]]], TypeError,
                               "permutations must hold integers (items), not float64"),
}


@pytest.mark.parametrize("func, build, error, message", BAD.values(), ids=BAD)
def test_bad_arguments_are_refused_with_nothing_changed(func, build, error, message):
    args = build()
    with unchanged(*args), pytest.raises(error) as raised:
        func(*args)
    text = str(raised.value)
    assert text.startswith(f"{func.__name__}: {message}"), text
    assert "incompatible function arguments" not in text


def valid_calls():
    n = 1500
    cond = uniform(pairs(n), np.float64, 1)
    perms = np.array([np.random.default_rng(k).permutation(n) for k in range(3)])
    return {"take": (take, [cond, n, perms[0]]), "permuted_dots": (permuted_dots, [cond, cond, n, perms])}


@pytest.mark.parametrize("threads, error, message", BAD_THREADS,
                         ids=[f"{type(t).__name__} {t!r}"[:40] for t, _, _ in BAD_THREADS])
@pytest.mark.parametrize("name", ["take", "permuted_dots"])
def test_bad_thread_counts_are_refused(name, threads, error, message):
    func, args = valid_calls()[name]
    with unchanged(*args, threads), pytest.raises(error) as raised:
        func(*args, threads=threads)
    assert str(raised.value) == f"{name}: {message}"


@pytest.mark.parametrize("name", ["take", "permuted_dots"])
def test_threads_is_keyword_only_and_any_integer_counts(name):
    func, args = valid_calls()[name]
    want = func(*args, threads=1)
    with pytest.raises(TypeError):
        func(*args, 2)
    for threads in (np.int64(3), Index(2), 2**70):
        assert first_difference(func(*args, threads=threads), want) is None


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("name", ["take", "permuted_dots"])
def test_the_interpreter_lock_is_released_during_the_call(name, threads):
    n = 3000
    cond = uniform(pairs(n), np.float64, 2)
    perms = np.array([np.random.default_rng(k).permutation(n) for k in range(4)])
    if name == "take":
        def call(entered):
            return take(cond, n, perms[0], threads=EntryMark(threads, entered))
        want = take(cond, n, perms[0], threads=1)
    else:
        def call(entered):
            return permuted_dots(cond, cond, n, perms, threads=EntryMark(threads, entered))
        want = permuted_dots(cond, cond, n, perms, threads=1)
    for _ in range(5):
        ran, got = ran_during_the_call(call)
        assert first_difference(got, want) is None
        if ran:
            return
    raise AssertionError(f"no other Python thread ran during five calls of {name}")
