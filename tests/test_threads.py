"""Several Python threads calling the module at once, each on its own
arguments, get the same results as one thread does."""
import threading
import time

import numpy as np
import pytest

import utils
from inputs import condensed, float32_patterns, keys as make_keys
from utils import _quadrate, _reorder_data, _unary_matrix

THREADS = 8
ROUNDS = 200


def pair_index_work(seed):
    n = 50 + seed
    return [(utils._unary_index(a, n - 1 - a, n), utils._paired_index(a * 7, n),
             utils._unary_vector(a, n)) for a in range(n // 2)]


def row_expansion_work(seed):
    n = 2100 + seed  # enough items for _quadrate to sort its requests
    cond = condensed(n, seed)
    rows = np.arange(seed, n, 97, dtype=np.int32)[::-1].copy()
    return [utils._quadrate(cond, rows, n).tobytes(), utils._unary_matrix(rows, n).tobytes()]


def reorder_work(seed):
    out = []
    for n in (5, 17, 300, 5000):
        keys = make_keys("few values", n, seed)
        values = np.arange(n, dtype=np.int32)
        data = float32_patterns(n, seed)
        utils._reorder_data(keys, values, data)
        utils._reorder(data.view(np.int32), values)
        out.append((keys.tobytes(), values.tobytes(), data.tobytes()))
    return out


WORKLOADS = [pair_index_work, row_expansion_work, reorder_work]


@pytest.mark.parametrize("work", WORKLOADS, ids=lambda w: w.__name__)
def test_threads_calling_at_once_get_single_thread_results(work):
    expected = [work(seed) for seed in range(THREADS)]
    results = [[] for _ in range(THREADS)]
    start = threading.Barrier(THREADS)

    def run(seed):
        start.wait()
        for _ in range(ROUNDS // 10):
            results[seed].append(work(seed))

    threads = [threading.Thread(target=run, args=(seed,)) for seed in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for seed in range(THREADS):
        assert results[seed] == [expected[seed]] * (ROUNDS // 10), f"thread {seed}"


# ---- a caller's thread writing the arguments meanwhile ----------------------
# NumPy's ufuncs release the interpreter lock, so another thread of the caller
# can rewrite an argument while a module function runs. Flipping bit 30 of the
# items takes each one between a valid and an invalid value; whatever the
# function sees, it must refuse the call or return a result made from items it
# checked, and never read or write outside its arrays.

RACE_SECONDS = 2.0
FLIP = 1 << 30


def flipping(big):
    """A context in which a thread keeps flipping bit 30 of every element of
    big in place, as `np.bitwise_xor(big, 1 << 30, out=big)` in a loop."""
    class Flipper:
        def __enter__(self):
            self.stop = threading.Event()
            self.thread = threading.Thread(target=self.run)
            self.thread.start()
            return self

        def run(self):
            while not self.stop.is_set():
                np.bitwise_xor(big, FLIP, out=big)

        def __exit__(self, *exc):
            self.stop.set()
            self.thread.join()

    return Flipper()


def race(call, big):
    """Calls call() for RACE_SECONDS while big is being flipped; returns the
    counts of results and of refusals, each checked by call itself."""
    returned = refused = 0
    deadline = time.monotonic() + RACE_SECONDS
    with flipping(big):
        while time.monotonic() < deadline:
            outcome = call()
            returned += outcome
            refused += not outcome
    return returned, refused


def test_quadrate_with_rows_rewritten_meanwhile():
    n = 600
    cond = np.random.default_rng(1).standard_normal(n * (n - 1) // 2).astype(np.float32)
    # Items 0 .. n-1; with bit 30 set each is 2^30 or more, not an item.
    big = (np.arange(1_000_000) % n).astype(np.int32)
    rows = big[-4000:]
    expected = _quadrate(cond, rows.copy(), n).view(np.uint32)

    def call():
        try:
            result = _quadrate(cond, rows, n)
        except (IndexError, OverflowError):
            return False
        # Returned only if every item it read was in range: the unflipped rows.
        assert result.shape == (len(rows), n)
        assert np.array_equal(result.view(np.uint32), expected)
        return True

    returned, refused = race(call, big)
    assert returned + refused > 0


def test_unary_matrix_with_rows_rewritten_meanwhile():
    n = 600
    # Items -1 .. -n fit every cell; with bit 30 cleared they fall below
    # -2^30, where every cell overflows.
    big = (-1 - np.arange(1_000_000) % n).astype(np.int32)
    rows = big[-4000:]
    expected = _unary_matrix(rows.copy(), n)

    def call():
        try:
            result = _unary_matrix(rows, n)
        except OverflowError:
            return False
        assert np.array_equal(result, expected)
        return True

    returned, refused = race(call, big)
    assert returned + refused > 0


def test_reorder_with_keys_rewritten_meanwhile():
    n = 4000
    big = np.random.default_rng(2).integers(-5, 5, 1_000_000).astype(np.int32)
    keys = big[-n:]

    def call():
        values = np.arange(n, dtype=np.int32)
        data = np.arange(n, dtype=np.float32)
        assert _reorder_data(keys, values, data) == 0
        # Whatever the keys were, the companions were moved by one permutation.
        assert np.array_equal(np.sort(values), np.arange(n))
        assert np.array_equal(data, values.astype(np.float32))
        return True

    returned, _ = race(call, big)
    assert returned > 0
