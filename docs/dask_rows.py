"""Rows of a condensed vector on disk, expanded by the worker processes of a
Dask cluster: each task opens the file as a np.memmap itself and expands one
block of rows with utils._quadrate; the client joins the blocks in order.

    from dask.distributed import Client, LocalCluster
    with LocalCluster(n_workers=4, threads_per_worker=1, processes=True) as cluster, \\
            Client(cluster) as client:
        full_rows = quadrate_on_cluster(client, "cond.f32", n, rows)

Against a running cluster, give its scheduler's address instead:
Client("tcp://scheduler-host:8786"). Every worker must then see the file at
the same path (a shared filesystem) and have the module installed.
"""
import numpy as np

import utils


def condensed_memmap(path, n):
    """The condensed vector of n items stored in path as raw float32."""
    return np.memmap(path, dtype=np.float32, mode="r", shape=(n * (n - 1) // 2,))


def expand_block(path, n, rows, reduce=None):
    """What one task does, in the worker's own process: the functions hold
    the interpreter lock, so processes, not threads, run blocks side by
    side. The memmap is opened here, so only the path travels to the worker,
    and only the pages these rows touch are read. With reduce, the task
    returns reduce(block) instead of the block."""
    block = utils._quadrate(condensed_memmap(path, n), rows, n)
    return block if reduce is None else reduce(block)


def largest_ten(block):
    """A reduction for expand_block: the items of the ten largest values of
    each row (the row's own item, 1.0 on the diagonal, among them), in no
    particular order."""
    k = min(10, block.shape[1])
    return np.argpartition(block, block.shape[1] - k, axis=1)[:, block.shape[1] - k:]


def quadrate_on_cluster(client, path, n, rows, block_rows=256, reduce=None):
    """utils._quadrate(condensed_memmap(path, n), rows, n), computed in
    blocks of block_rows rows by the cluster's workers; with reduce, the
    reduce(block) of each block instead, joined in order. The expanded rows
    are n floats each: moving them back to the client can cost more than
    making them, and a reduction on the workers moves only its result."""
    rows = np.ascontiguousarray(rows, dtype=np.int32)
    blocks = [rows[i:i + block_rows] for i in range(0, len(rows), block_rows)]
    # pure=False: two equal blocks are still two tasks, each with its result.
    futures = client.map(expand_block, [path] * len(blocks), [n] * len(blocks), blocks,
                         [reduce] * len(blocks), pure=False)
    parts = client.gather(futures)
    if not parts:
        return expand_block(path, n, rows, reduce)  # no rows: the empty result's shape
    return np.concatenate(parts)
