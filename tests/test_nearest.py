"""condensed_utils.nearest: the k best other items of rows of a condensed
vector, selected where the rows lie in it.

The reference is references.ref_nearest: each row expanded, its own item
taken out, and a stable argsort of it (of its negation for the largest),
so ties go by item and NaNs come last. Items must match exactly and values
bit for bit (a -0.0 for a +0.0, or another NaN payload, is a failure),
whatever the thread count. Expansions of at least two rows and 2^20 cells
are split over threads; the sizes below sit on both sides of that, and of
the window of 256 columns and the bands of requests the rows are selected
in."""
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from condensed_utils import nearest
from inputs import (FLOAT_BITS, INT_MAX, INT_MIN, condensed, float32,
                    float32_arrays, float32_long_arrays, int32, unchanged)
from references import ref_nearest
from test_threaded import (CONVERTED_ROWS, NARROW_COND, QUADRATE_REFUSES, WIDE_COND, EntryMark, Index, first_difference,
                           ran_during_the_call, zeros_or_skip)

THREADED_CELLS = 1 << 20  # nearest splits requests of this many cells (and >= 2 rows)


def pairs(n):
    return n * (n - 1) // 2


def specials(rng, n):
    """The bit patterns of FLOAT_BITS only: NaNs with payloads, +-0.0,
    +-inf, a subnormal, the finite extremes and 1.0."""
    return rng.choice(np.array(FLOAT_BITS, dtype=np.uint32), pairs(n)).view(np.float32)


def comb(rng, n):
    """Zeros of both signs between items a drawn distance apart, larger
    values elsewhere: in each row the best values are teeth at a fixed
    spacing, which a sample spread evenly over the row may hit more or less
    often than their share."""
    lo, hi = np.triu_indices(n, 1)
    values = (1 + rng.random(pairs(n))).astype(np.float32)
    teeth = (hi - lo) % int(rng.integers(2, 40)) == 0
    values[teeth] = rng.choice(float32([0.0, -0.0]), int(teeth.sum()))
    return values


# Each makes the condensed vector of n items from a generator.
CONDS = {
    "random bits": lambda rng, n: condensed(n, int(rng.integers(2**31))),
    "specials": specials,
    "ties": lambda rng, n: rng.integers(0, 3, pairs(n)).astype(np.float32),
    "signed zeros": lambda rng, n: rng.choice(float32([0.0, -0.0]), pairs(n)),
    "constant": lambda rng, n: np.full(pairs(n), 0.5, dtype=np.float32),
    # Along the left part of every row the values rise with the item in
    # the one and fall in the other: there each item beats all before it,
    # for the largest first and for the smallest.
    "rising": lambda rng, n: np.arange(pairs(n), dtype=np.float32),
    "falling": lambda rng, n: -np.arange(pairs(n), dtype=np.float32),
    "comb": comb,
}


def check(cond, n, k, rows, largest, thread_counts, context):
    """nearest against the reference at every thread count; the arguments
    unchanged and the results new int32 and float32 arrays."""
    want_items, want_values = ref_nearest(cond, n, k, rows, largest)
    for threads in thread_counts:
        with unchanged(cond, rows):
            items, values = nearest(cond, n, k, rows, largest=largest, threads=threads)
        where = f"nearest(n={n}, k={k}, largest={largest}, threads={threads}) {context}"
        for got, dtype in ((items, np.int32), (values, np.float32)):
            assert type(got) is np.ndarray and got.dtype == dtype, where
            assert got.flags.c_contiguous and got.flags.owndata and got.flags.writeable, where
            for a in (cond, rows):
                if isinstance(a, np.ndarray):
                    assert not np.shares_memory(got, a), where
        wrong = first_difference(items, want_items) or first_difference(values, want_values)
        assert wrong is None, f"{where}: {wrong}"


def row_lists(rng, n):
    """None (every row), and lists with repeats and out of order."""
    if n == 0:
        # Of no items, rows are not read: any ints give rows of no columns.
        return {"none": None, "empty": [], "any ints": int32([3, -1, INT_MAX])}
    return {"none": None, "repeats": rng.integers(0, n, 2 * n + 3).astype(np.int32),
            "reversed, as a list": list(range(n))[::-1], "empty": int32([])}


@pytest.mark.parametrize("shape", CONDS)
@pytest.mark.parametrize("n", [0, 1, 2, 3, 16, 17, 40])
def test_small_rows_against_the_reference(n, shape):
    rng = np.random.default_rng(n)
    cond = CONDS[shape](rng, n)
    ks = sorted({0, 1, n // 2, n - 1} & set(range(max(n - 1, 0) + 1)))
    for name, rows in row_lists(rng, n).items():
        for k in ks:
            for largest in (False, True):
                check(cond, n, k, rows, largest, (1, 3),
                      f"on {shape!r} cond, rows {name}, seed {n}")


@pytest.mark.parametrize("shape", ["random bits", "specials", "ties", "rising", "falling"])
@pytest.mark.parametrize("k", [1, 10, 63, 64, 100, 300, 599])
def test_rows_over_several_windows(k, shape):
    """600 items: the left parts take three windows of columns, and k from 1
    to n - 1 crosses the pool's spare room (64) and the band length (256
    requests, fewer for large k)."""
    n, m = 600, 300
    rng = np.random.default_rng(k)
    cond = CONDS[shape](rng, n)
    rows = rng.integers(0, n, m).astype(np.int32)
    for largest in (False, True):
        check(cond, n, k, rows, largest, (1, 2), f"on {shape!r} cond, {m} random rows, seed {k}")


# Thread counts: one, a few, every core, more than the rows.
THREADS = (1, 2, 3, 15, None, 1000)


@pytest.mark.parametrize("shape", ["random bits", "ties", "falling"])
@pytest.mark.parametrize("m", [THREADED_CELLS // 1500, THREADED_CELLS // 1500 + 1, 2000])
@pytest.mark.parametrize("k", [1, 10, 1000, 1499])
def test_every_thread_count_gives_the_reference(k, m, shape):
    """1500 items: 699 rows stay on the calling thread, 700 and more are
    split into bands (of 32 requests for k = 1000, of one for k = 1499)."""
    n = 1500
    assert (m * n >= THREADED_CELLS) == (m > THREADED_CELLS // n)
    rng = np.random.default_rng(m + k)
    cond = CONDS[shape](rng, n)
    rows = np.sort(rng.integers(0, n, m)).astype(np.int32)
    rng.shuffle(rows[: m // 2])
    check(cond, n, k, rows, k % 2 == 0, THREADS,
          f"on {shape!r} cond, {m} rows, seed {m + k}")


def test_every_row_in_order_on_threads():
    n = 1200
    cond = CONDS["specials"](np.random.default_rng(5), n)
    for largest in (False, True):
        check(cond, n, 7, None, largest, (1, 4, None), "on specials, rows None")


@settings(max_examples=200, deadline=None)
@given(st.data(), st.integers(0, 20) | st.integers(21, 150), st.booleans(), st.integers(1, 4))
def test_any_values_rows_and_k_give_the_reference(data, n, largest, threads):
    # Values one by one (ties among the special patterns) up to 20 items,
    # seeded patterns beyond.
    values = float32_arrays(pairs(n)) if n <= 20 else float32_long_arrays(pairs(n))
    cond = data.draw(values, label="cond")
    rows = (None if data.draw(st.booleans(), label="all rows") else
            data.draw(st.lists(st.integers(0, max(n - 1, 0)), max_size=0 if n == 0 else 30),
                      label="rows"))
    k = data.draw(st.integers(0, max(n - 1, 0)), label="k")
    check(cond, n, k, rows, largest, (threads,), "on drawn values")


@settings(max_examples=150, deadline=None)
@given(st.data(), st.integers(257, 1100), st.sampled_from(sorted(CONDS)), st.booleans())
def test_long_rows_and_any_k_give_the_reference(data, n, shape, largest):
    """Rows long enough that a small k fills an open pool while from about
    k = n / 256 on the pool starts from a limit guessed from a sample, and
    a pool of 64 entries or more is sorted by its key bytes: k near those
    switches, near n - 1 and anywhere."""
    switch = (n - 1) // 256
    k = data.draw(st.integers(max(1, switch - 1), switch + 2) | st.integers(20, 140)
                  | st.integers(n - 4, n - 1) | st.integers(1, n - 1), label="k")
    seed = data.draw(st.integers(0, 2**32 - 1), label="seed")
    cond = CONDS[shape](np.random.default_rng(seed), n)
    rows = data.draw(st.lists(st.integers(0, n - 1), min_size=1, max_size=4), label="rows")
    check(cond, n, k, rows, largest, (1,), f"on {shape!r} cond, seed {seed}")


# What converts as quadrate converts it: items of any integer dtype or
# container, cond in float32 (NARROW_COND) or float64 (WIDE_COND), whose
# values then come in float64.
@pytest.mark.parametrize("argument, convert",
                         [("rows", c) for c in CONVERTED_ROWS.values()]
                         + [("cond", c) for c in NARROW_COND.values()]
                         + [("wide cond", c) for c in WIDE_COND.values()],
                         ids=[f"rows {k}" for k in CONVERTED_ROWS]
                         + [f"cond {k}" for k in NARROW_COND] + [f"cond {k}" for k in WIDE_COND])
def test_arguments_convert_as_quadrate_converts_them(argument, convert):
    n = 200
    rows = (np.arange(300) * 7 % 128).astype(np.int32)  # fit int8
    if isinstance(convert(rows), range):
        rows = np.arange(n, dtype=np.int32)
    # Integers and ties: every dtype above holds them.
    cond = (np.arange(pairs(n)) % 64).astype(np.float32)
    want_items, want_values = nearest(cond, n, 5, rows, threads=1)
    if argument == "wide cond":
        want_values = want_values.astype(np.float64)
    args = {"rows": rows, "cond": cond}
    args["rows" if argument == "rows" else "cond"] = converted = convert(
        rows if argument == "rows" else cond)
    with unchanged(converted):
        items, values = nearest(args["cond"], n, 5, args["rows"], threads=2)
    assert items.dtype == np.int32 and values.dtype == want_values.dtype, argument
    assert first_difference(items, want_items) is None, f"{argument} converted"
    assert first_difference(values, want_values) is None, f"{argument} converted"


@pytest.mark.parametrize("shape", ["random bits", "ties", "signed zeros", "comb"])
@pytest.mark.parametrize("largest", [False, True])
def test_float64_gives_the_stable_argsort_of_squareform(shape, largest):
    """pdist's float64 vector as it is: the items of a stable argsort of
    each row of squareform(cond) without its own item, and the values bit
    for bit, on one thread and several; bits below float32's tell apart
    values that float32 would tie."""
    n, k = 300, 25
    rng = np.random.default_rng(5)
    with np.errstate(invalid="ignore"):  # signalling NaNs widen quietly
        cond = CONDS[shape](rng, n).astype(np.float64)
    cond += rng.integers(0, 3, cond.size) * 2.0**-40  # ties only float64 sees apart
    cond.view(np.uint64)[::97] = 0x7FF8_0000_0000_0001  # NaN with a payload
    full = np.zeros((n, n))
    upper = np.triu_indices(n, 1)
    full.view(np.uint64)[upper] = cond.view(np.uint64)
    full.T.view(np.uint64)[upper] = cond.view(np.uint64)
    rows = rng.integers(0, n, 200)
    block = full[rows]
    # The plain order: NaN last, by value (descending for largest), ties by item.
    order = np.array([sorted((c for c in range(n) if c != r),
                             key=lambda c, i=i: (np.isnan(block[i, c]),
                                                 -block[i, c] if largest else block[i, c], c))[:k]
                      for i, r in enumerate(rows)])
    want = np.take_along_axis(block, order, 1)
    for threads in (1, 4):
        items, values = nearest(cond, n, k, rows, largest=largest, threads=threads)
        assert values.dtype == np.float64 and (items == order).all(), (shape, largest, threads)
        assert values.view(np.uint64).tobytes() == want.view(np.uint64).tobytes()


# What nearest refuses as quadrate refuses it, with the fix named.
NEAREST_REFUSES = {name: case for name, case in QUADRATE_REFUSES.items()
                   if name.startswith("rows") or name.startswith("cond")}


@pytest.mark.parametrize("build, error, message", NEAREST_REFUSES.values(), ids=NEAREST_REFUSES)
def test_refusals_name_the_fix_as_quadrate_does(build, error, message):
    cond, rows, n = build()
    with unchanged(cond, rows), pytest.raises(error) as raised:
        nearest(cond, n, 1, rows, threads=2)
    assert str(raised.value).startswith("nearest: " + message), raised.value


def test_integer_arguments_by_index_and_keywords():
    cond = condensed(30, 2)
    want = nearest(cond, 30, 4, [3, 0])
    for got in (nearest(cond, np.int64(30), np.int16(4), [3, 0], largest=False, threads=1),
                nearest(cond, Index(30), Index(4), np.array([3, 0], dtype=np.int32),
                        threads=np.uint8(2)),
                nearest(cond=cond, n=30, k=4, rows=[3, 0], largest=np.bool_(False),
                        threads=None)):
        for g, w in zip(got, want):
            assert first_difference(g, w) is None


# ---- bad arguments ----------------------------------------------------------------


def c4():
    return float32([10, 20, 30, 40, 50, 60])


# name: (arguments, keyword arguments, exception, message after "nearest: ",
# or Python's whole message where the call itself is wrong)
BAD = {
    "cond 0-d": ([np.array(1.0, dtype=np.float32), 2, 1, int32([0])], {}, ValueError,
                 "cond must be a one-dimensional array, not one of shape ()"),
    "cond 2-D": ([np.zeros((3, 2), dtype=np.float32), 4, 1], {}, ValueError,
                 "cond must be a one-dimensional array, not one of shape (3, 2)"),
    "rows 0-d": ([c4(), 4, 1, np.array(0, dtype=np.int32)], {}, ValueError,
                 "rows must be a one-dimensional array, not one of shape ()"),
    "rows 2-D": ([c4(), 4, 1, np.zeros((1, 1), dtype=np.int32)], {}, ValueError,
                 "rows must be a one-dimensional array, not one of shape (1, 1)"),
    "rows a nested list": ([c4(), 4, 1, [[0], [1]]], {}, ValueError,
                           "rows must be a one-dimensional array, not one of shape (2, 1)"),
    "negative n": ([float32([]), -3, 0], {}, ValueError, "n must not be negative, got -3"),
    "negative n, k out of range": ([float32([]), INT_MIN, 5, int32([7])], {}, ValueError,
                                   f"n must not be negative, got {INT_MIN}"),
    "negative k": ([c4(), 4, -1], {}, ValueError,
                   "k must be in 0 .. 3 (the other items of n = 4), got -1"),
    "k = n": ([c4(), 4, 4, int32([0])], {}, ValueError,
              "k must be in 0 .. 3 (the other items of n = 4), got 4"),
    "k = 1 of one item": ([float32([]), 1, 1, int32([0])], {}, ValueError,
                          "k must be in 0 .. 0 (the other items of n = 1), got 1"),
    "k = 1 of no items": ([float32([]), 0, 1], {}, ValueError,
                          "k must be in 0 .. 0 (the other items of n = 0), got 1"),
    "k beyond the cond checked first": ([float32([1]), 4, 9], {}, ValueError,
                                        "k must be in 0 .. 3"),
    "cond short": ([c4()[:5], 4, 1, int32([])], {}, ValueError,
                   "cond has 5 values, fewer than the 6 pairs of n = 4 items"),
    "cond short, all rows": ([float32([1]), 3, 2], {}, ValueError,
                             "cond has 1 values, fewer than the 3 pairs of n = 3 items"),
    "item below 0": ([c4(), 4, 1, int32([0, 2, -1])], {}, IndexError,
                     "rows[2] = -1 is not an item of n = 4 (0 .. 3)"),
    "item n": ([c4(), 4, 1, [4]], {}, IndexError, "rows[0] = 4 is not an item of n = 4 (0 .. 3)"),
    "item n with k = 0": ([c4(), 4, 0, [0, 4]], {}, IndexError, "rows[1] = 4 is not an item"),
    "item INT_MIN of a threaded request": ([condensed(1500), 1500, 3,
                                            int32([*range(999), INT_MIN])], {}, IndexError,
                                           f"rows[999] = {INT_MIN} is not an item of n = 1500"),
    "n a float": ([c4(), 4.0, 1], {}, TypeError, "n must be an int, not float; pass int(n)"),
    "n a NumPy float": ([c4(), np.float64(4), 1], {}, TypeError,
                        "n must be an int, not float64; pass int(n)"),
    "k a float": ([c4(), 4, 1.0], {}, TypeError, "k must be an int, not float; pass int(k)"),
    "k a string": ([c4(), 4, "1"], {}, TypeError, "k must be an int, not str"),
    "n True": ([float32([]), True, 0], {}, TypeError, "n must be an int, not bool"),
    "k True": ([c4(), 4, True], {}, TypeError, "k must be an int, not bool"),
    "k False": ([c4(), 4, False], {}, TypeError, "k must be an int, not bool"),
    "k numpy.bool_": ([c4(), 4, np.bool_(True)], {}, TypeError, "k must be an int, not bool"),
    "n beyond int": ([float32([]), 2**31, 0], {}, ValueError,
                     "n must be at most 2147483647 (items are ints), got 2147483648"),
    "k beyond int": ([c4(), 4, -2**31 - 1], {}, ValueError,
                     "k must be in 0 .. 3 (the other items of n = 4), got -2147483649"),
    "k beyond int64": ([c4(), 4, 2**70], {}, ValueError,
                       f"k must be in 0 .. 3 (the other items of n = 4), got {2**70}"),
    "k missing": ([c4(), 4], {}, TypeError, "nearest() missing 1 required positional argument: 'k'"),
    "largest 1": ([c4(), 4, 1], {"largest": 1}, TypeError,
                  "largest must be a bool (True or False), not int"),
    "largest None": ([c4(), 4, 1], {"largest": None}, TypeError,
                     "largest must be a bool (True or False), not NoneType"),
    "largest by position": ([c4(), 4, 1, None, True], {}, TypeError,
                            "nearest() takes from 3 to 4 positional arguments but 5 were given"),
    "threads True": ([c4(), 4, 1], {"threads": True}, TypeError,
                     "threads must be an integer or None, not bool"),
    "threads 0": ([c4(), 4, 1], {"threads": 0}, ValueError, "threads must be at least 1, got 0"),
    "threads a float": ([c4(), 4, 1], {"threads": 2.0}, TypeError,
                        "threads must be an integer or None, not float"),
}


@pytest.mark.parametrize("args, kwargs, error, message", BAD.values(), ids=BAD)
def test_bad_arguments_are_refused_with_nothing_changed(args, kwargs, error, message):
    with unchanged(*args, *kwargs.values()), pytest.raises(error) as raised:
        nearest(*args, **kwargs)
    text = str(raised.value)
    assert text.startswith(message if message.startswith("nearest()") else "nearest: " + message), text


@pytest.mark.parametrize("count, n, k, error, message", [
    (2**31, 1, 0, ValueError,
     "rows has 2147483648 elements, more than the 2147483647 that an int counts"),
    (2**30 + 2, INT_MAX, INT_MAX - 1, MemoryError,
     f"a result of {2**30 + 2} x {INT_MAX - 1} elements is larger than the address space"),
])
def test_huge_requests_are_refused(count, n, k, error, message):
    rows = zeros_or_skip(count, np.int32)  # zero pages; never copied
    with pytest.raises(error) as raised:
        nearest(float32([]), n, k, rows, threads=4)
    assert str(raised.value) == "nearest: " + message
    assert rows.shape == (count,) and not rows.any()


def test_the_interpreter_lock_is_released_during_the_call():
    n, m, k = 3000, 4000, 10
    cond = condensed(n, 6)
    rows = np.random.default_rng(6).integers(0, n, m).astype(np.int32)
    want = nearest(cond, n, k, rows, threads=1)

    def call(entered):
        return nearest(cond, n, k, rows, threads=EntryMark(4, entered))

    for _ in range(5):
        ran, got = ran_during_the_call(call)
        for g, w in zip(got, want):
            assert first_difference(g, w) is None
        if ran:
            return
    raise AssertionError("no other Python thread ran during 5 calls of nearest")


@pytest.mark.parametrize("threads", [2, None], ids=["2", "default"])
def test_python_threads_calling_at_once_get_their_results(threads):
    """Calls from several Python threads overlap (the lock is released) and
    contend for the workers the process keeps: each gets its own rows."""
    n, callers, rounds = 1500, 4, 3
    cond = condensed(n, 8)
    work = [np.random.default_rng(seed).integers(0, n, 800).astype(np.int32)
            for seed in range(callers)]
    expected = [nearest(cond, n, 3 + seed, rows, threads=1) for seed, rows in enumerate(work)]
    failures, start = [], threading.Barrier(callers)

    def run(seed):
        start.wait()
        for r in range(rounds):
            got = nearest(cond, n, 3 + seed, work[seed], threads=threads)
            wrong = [w for w in map(first_difference, got, expected[seed]) if w]
            if wrong:
                failures.append(f"caller {seed}, round {r}: {wrong}")

    callers_threads = [threading.Thread(target=run, args=(seed,)) for seed in range(callers)]
    for t in callers_threads:
        t.start()
    for t in callers_threads:
        t.join()
    assert not failures, failures


KERNEL_FAILURE = textwrap.dedent("""
    import resource, sys
    import numpy as np
    from condensed_utils import nearest

    n, k = 2000, 10
    cond = np.arange(n * (n - 1) // 2, dtype=np.float32) % 1000
    rows = np.arange(600, dtype=np.int32)  # 1.2 million cells: a team
    before = [cond.copy(), rows.copy()]
    want = nearest(cond, n, k, rows, threads=1)
    def vm_size():
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    resource.setrlimit(resource.RLIMIT_AS, (vm_size() + int(sys.argv[2]), hard))
    try:
        nearest(cond, n, k, rows, threads=int(sys.argv[1]))
    except (MemoryError, RuntimeError) as e:
        resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
        same = all(a.tobytes() == b.tobytes() for a, b in zip((cond, rows), before))
        print(type(e).__name__, e, "| unchanged" if same else "| changed", end=" ")
    else:
        print("no error")
        sys.exit()
    got = nearest(cond, n, k, rows, threads=int(sys.argv[1]))
    print("| then selected" if all(g.tobytes() == w.tobytes() for g, w in zip(got, want))
          else "| then wrong")
""")


@pytest.mark.parametrize("headroom, words", [
    # Room for the result, not for the scratch of four members (1.6 MB).
    (2**19, "MemoryError nearest: no memory for the selection's scratch"),
    # Room for the scratch, not for a worker's stack.
    (2**22, "RuntimeError nearest: a worker thread could not be started ("),
])
def test_scratch_or_threads_that_cannot_be_had_are_python_exceptions(headroom, words):
    """Under a limit on the address space, in a process of its own: an
    exception before anything is selected, the arguments as they were, and
    the next call without the limit gives the result."""
    done = subprocess.run([sys.executable, "-c", KERNEL_FAILURE, "4", str(headroom)],
                          capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, OMP_NUM_THREADS="1"))
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(words), done.stdout
    assert done.stdout.rstrip().endswith("| unchanged | then selected"), done.stdout
