"""The recipe of docs/dask_rows.py: rows of a condensed vector on disk,
expanded in blocks by the workers of a Dask LocalCluster, reached through its
scheduler's address as a remote cluster would be, equal one _quadrate call on
the same file: on worker processes of one thread, and on one worker process
of several threads, the recipe's layout, with each block on one thread or on
several."""
import os
import sys

import numpy as np
import pytest

import condensed_utils
import utils
from inputs import condensed

distributed = pytest.importorskip(
    "distributed", reason="Dask's distributed scheduler is not installed (pip install '.[dask]')")

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(__file__)), "docs"))
import dask_rows  # noqa: E402

N = 700


def one_call(path, n, rows):
    """What the recipe must equal: one utils._quadrate call on the file."""
    return utils._quadrate(dask_rows.condensed_memmap(path, n), np.asarray(rows, np.int32), n)


# Each scheduler's web server on a port of its own (":0"): the two clusters
# of this module, and any other on the machine, would all ask for 8787.
@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=":0") as cluster:
        with distributed.Client(cluster.scheduler_address) as c:
            yield c


@pytest.fixture(scope="module")
def threaded_client():
    """One worker process of four threads, the recipe's layout."""
    with distributed.LocalCluster(n_workers=1, threads_per_worker=4, processes=True,
                                  dashboard_address=":0") as cluster:
        with distributed.Client(cluster.scheduler_address) as c:
            yield c


@pytest.mark.parametrize("rows, block_rows", [
    (np.arange(N)[::-1], 64),                       # every row, ten blocks
    (np.random.default_rng(3).integers(0, N, 300), 37),  # repeats, a short last block
    ([5], 256),                                     # one block of one row
    ([], 256),                                      # no rows, no tasks
])
def test_blocks_on_worker_processes_equal_one_call(client, tmp_path, rows, block_rows):
    path = str(tmp_path / "cond.f32")
    condensed(N, seed=11).tofile(path)
    rows = np.asarray(rows, dtype=np.int32)
    got = dask_rows.quadrate_on_cluster(client, path, N, rows, block_rows)
    want = one_call(path, N, rows)
    assert got.shape == (len(rows), N)
    # Bit patterns, so that NaN payloads in the file count.
    assert np.array_equal(got.view(np.uint32), want.view(np.uint32))
    # The workers are processes of their own.
    assert all(pid != os.getpid() for pid in client.run(os.getpid).values())


def test_a_reduction_runs_on_the_workers_block_by_block(client, tmp_path):
    path = str(tmp_path / "cond.f32")
    condensed(N, seed=12).tofile(path)
    rows = np.random.default_rng(4).integers(0, N, 150).astype(np.int32)
    got = dask_rows.quadrate_on_cluster(client, path, N, rows, 40, dask_rows.largest_ten)
    full = one_call(path, N, rows)
    assert got.shape == (150, 10)
    # The same ten values per row as the full rows hold, whatever their order.
    chosen = np.sort(np.take_along_axis(full, got, axis=1), axis=1)
    kth = np.sort(full, axis=1)[:, -10:]
    assert np.array_equal(chosen, kth, equal_nan=True)


@pytest.mark.parametrize("k, largest, block_rows", [(10, True, 40), (1, False, 7), (0, False, 64)])
def test_nearest_on_the_workers_equals_one_call(client, tmp_path, k, largest, block_rows):
    path = str(tmp_path / "cond.f32")
    condensed(N, seed=14).tofile(path)
    rows = np.random.default_rng(6).integers(0, N, 150).astype(np.int32)
    items, values = dask_rows.nearest_on_cluster(client, path, N, k, rows, largest, block_rows)
    want_items, want_values = condensed_utils.nearest(dask_rows.condensed_memmap(path, N), N, k,
                                                      rows, largest=largest)
    assert items.shape == values.shape == (150, k)
    assert np.array_equal(items, want_items)
    assert np.array_equal(values.view(np.uint32), want_values.view(np.uint32))


def test_nearest_on_the_workers_of_no_rows(client, tmp_path):
    path = str(tmp_path / "cond.f32")
    condensed(N, seed=15).tofile(path)
    items, values = dask_rows.nearest_on_cluster(client, path, N, 5, np.zeros(0, np.int32))
    assert items.shape == values.shape == (0, 5)
    assert items.dtype == np.int32 and values.dtype == np.float32


@pytest.mark.parametrize("threads", [1, 3, None])
def test_blocks_on_the_threads_of_one_worker_equal_one_call(threaded_client, tmp_path, threads):
    path = str(tmp_path / "cond.f32")
    condensed(N, seed=13).tofile(path)
    rows = np.random.default_rng(5).integers(0, N, 400).astype(np.int32)
    got = dask_rows.quadrate_on_cluster(threaded_client, path, N, rows, 23, threads=threads)
    want = one_call(path, N, rows)
    assert np.array_equal(got.view(np.uint32), want.view(np.uint32))
    assert len(threaded_client.run(os.getpid)) == 1



def mappings_of(path):
    """How many times this process maps path (its lines in /proc/self/maps)."""
    with open("/proc/self/maps") as maps:
        return sum(line.rstrip("\n").endswith(" " + path) for line in maps)


def test_the_threads_of_a_worker_share_one_mapping(threaded_client, tmp_path):
    path = str(tmp_path / "cond.f32")
    condensed(N, seed=14).tofile(path)
    rows = np.arange(N, dtype=np.int32)
    dask_rows.quadrate_on_cluster(threaded_client, path, N, rows, 10)  # 70 tasks, 4 threads
    assert list(threaded_client.run(mappings_of, path).values()) == [1]
    # Forgotten, the mapping closes, so that the file's pages can be dropped.
    threaded_client.run(dask_rows.forget_memmaps)
    assert list(threaded_client.run(mappings_of, path).values()) == [0]


def test_a_mapping_is_made_once_and_anew_for_a_replaced_file(tmp_path):
    import threading

    path = str(tmp_path / "cond.f32")
    condensed(N, seed=15).tofile(path)
    got = []
    threads = [threading.Thread(target=lambda: got.append(dask_rows.shared_memmap(path, N)))
               for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len({id(m) for m in got}) == 1
    first = got[0]
    # Replaced by another file (another inode): the rows are the new file's.
    condensed(N, seed=16).tofile(path + ".new")
    os.replace(path + ".new", path)
    again = dask_rows.shared_memmap(path, N)
    assert again is not first
    rows = np.arange(0, N, 7, dtype=np.int32)
    want = one_call(path, N, rows)
    got_rows = dask_rows.expand_block(path, N, rows)
    assert np.array_equal(got_rows.view(np.uint32), want.view(np.uint32))
    dask_rows.forget_memmaps()
    assert dask_rows.shared_memmap(path, N) is not again
    dask_rows.forget_memmaps()
