"""The recipe of docs/dask_rows.py: rows of a condensed vector on disk,
expanded in blocks by the worker processes of a Dask LocalCluster, reached
through its scheduler's address as a remote cluster would be, equal one
_quadrate call on the same file."""
import os
import sys

import numpy as np
import pytest

from inputs import condensed

distributed = pytest.importorskip(
    "distributed", reason="Dask's distributed scheduler is not installed (pip install '.[dask]')")

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(__file__)), "docs"))
import dask_rows  # noqa: E402

N = 700


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster:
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
    want = dask_rows.expand_block(path, N, rows)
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
    full = dask_rows.expand_block(path, N, rows)
    assert got.shape == (150, 10)
    # The same ten values per row as the full rows hold, whatever their order.
    chosen = np.sort(np.take_along_axis(full, got, axis=1), axis=1)
    kth = np.sort(full, axis=1)[:, -10:]
    assert np.array_equal(chosen, kth, equal_nan=True)
