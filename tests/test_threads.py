"""Several Python threads calling the module at once, each on its own
arguments, get the same results as one thread does."""
import threading

import numpy as np
import pytest

import utils

THREADS = 8
ROUNDS = 200


def pair_index_work(seed):
    n = 50 + seed
    return [(utils._unary_index(a, n - 1 - a, n), utils._paired_index(a * 7, n),
             utils._unary_vector(a, n)) for a in range(n // 2)]


def row_expansion_work(seed):
    n = 2100 + seed  # enough items for _quadrate to sort its requests
    cond = np.arange(n * (n - 1) // 2, dtype=np.float32)
    rows = np.arange(seed, n, 97, dtype=np.int32)[::-1].copy()
    return [utils._quadrate(cond, rows, n).tobytes(), utils._unary_matrix(rows, n).tobytes()]


def reorder_work(seed):
    rng = np.random.default_rng(seed)
    out = []
    for n in (5, 17, 300, 5000):
        keys = rng.integers(-3, 3, n, dtype=np.int32)
        values = np.arange(n, dtype=np.int32)
        data = rng.standard_normal(n).astype(np.float32)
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
