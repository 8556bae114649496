"""Rows of a condensed vector on disk, expanded by the workers of a Dask
cluster: each task expands one block of rows with condensed_utils.quadrate,
which releases the interpreter lock, so the threads of one worker run blocks
side by side; the client joins the blocks in order.

    from dask.distributed import Client, LocalCluster
    with LocalCluster(n_workers=1, threads_per_worker=15, processes=True) as cluster, \\
            Client(cluster) as client:
        full_rows = quadrate_on_cluster(client, "cond.f32", n, rows)
        items, values = nearest_on_cluster(client, "cond.f32", n, 10, rows)

One worker process per machine with a thread per core: its threads share
one mapping of the file, one interpreter and one set of Dask buffers
(docs/distributed.md, "Threads or processes"). Worker processes of one
thread each give the same results; they are for a `reduce` of your own that
holds the interpreter lock for most of its time, and need a memory limit
above the file's size (memory_limit=0 for none): Dask counts the mapped file
in each worker's memory.
Against a running cluster, give its scheduler's address instead:
Client("tcp://scheduler-host:8786"). Every worker must then see the file at
the same path (a shared filesystem) and have the module installed.
"""
import os
import threading

import numpy as np

import condensed_utils


def condensed_memmap(path, n):
    """The condensed vector of n items stored in path as raw float32."""
    return np.memmap(path, dtype=np.float32, mode="r", shape=(n * (n - 1) // 2,))


_maps = {}  # (path, n) -> (the file's identity when mapped, its memmap)
_maps_lock = threading.Lock()


def shared_memmap(path, n):
    """condensed_memmap(path, n), mapped once per process: the tasks on a
    worker's threads share it. One mapping each would cost a page fault per
    page again in every task, and Dask's nanny, which counts the mapped pages
    of each (its RSS), would see threads x the file's size and restart the
    worker. A file replaced or rewritten since (another inode, size or
    modification time) is mapped anew."""
    st = os.stat(path)
    identity = (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)
    key = (os.path.abspath(path), n)
    with _maps_lock:  # one mapping, even when every thread asks at once
        kept = _maps.get(key)
        if kept is None or kept[0] != identity:
            kept = _maps[key] = (identity, condensed_memmap(path, n))
        return kept[1]


def forget_memmaps():
    """Drops the mappings shared_memmap keeps in this process; each closes
    when the last task using it ends. client.run(forget_memmaps) does it on
    every worker, to free the address space, or before dropping the file's
    pages from the page cache (the kernel keeps the pages of a live
    mapping)."""
    with _maps_lock:
        _maps.clear()


def expand_block(path, n, rows, reduce=None, threads=1):
    """What one task does, on one of the worker's threads: the rows of
    utils._quadrate(condensed_memmap(path, n), rows, n), bit for bit, made
    without the interpreter lock. threads is that of condensed_utils.quadrate
    for this one block: 1 when the worker's threads are the parallelism (a
    thread per core), None for every core (a worker of one thread). The file
    is mapped here (shared_memmap), so only the path travels to the worker,
    and only the pages these rows touch are read. With reduce, the task
    returns reduce(block) instead of the block."""
    block = condensed_utils.quadrate(shared_memmap(path, n), rows, n, threads=threads)
    return block if reduce is None else reduce(block)


def largest_ten(block):
    """A reduction of your own for expand_block, in NumPy: the items of the
    ten largest values of each row (the row's own item, 1.0 on the
    diagonal, among them), in no particular order. nearest_on_cluster gives
    the k largest without the row's own item, ordered, and without
    expanding the rows."""
    k = min(10, block.shape[1])
    return np.argpartition(block, block.shape[1] - k, axis=1)[:, block.shape[1] - k:]


def nearest_block(path, n, k, rows, largest=False, threads=1):
    """What one task of nearest_on_cluster does: condensed_utils.nearest of
    these rows, read straight from the mapped file, so that neither the
    rows nor an n-wide block is ever made; only the (len(rows), k) items and
    values travel back."""
    return condensed_utils.nearest(shared_memmap(path, n), n, k, rows, largest=largest,
                                   threads=threads)


def nearest_on_cluster(client, path, n, k, rows, largest=False, block_rows=256, threads=1):
    """condensed_utils.nearest(condensed_memmap(path, n), n, k, rows,
    largest=largest), computed in blocks of block_rows rows by the cluster's
    workers and joined in order: the items (int32) and values (float32) of
    each row's k smallest values (largest with largest=True), the row's own
    item never among them, ties by item, bit for bit those of one call."""
    rows = np.ascontiguousarray(rows, dtype=np.int32)
    blocks = [rows[i:i + block_rows] for i in range(0, len(rows), block_rows)]
    if not blocks:
        return nearest_block(path, n, k, rows, largest, threads)  # no rows: the empty shapes
    futures = client.map(nearest_block, [path] * len(blocks), [n] * len(blocks),
                         [k] * len(blocks), blocks, [largest] * len(blocks),
                         [threads] * len(blocks), pure=False)
    parts = client.gather(futures)
    return np.concatenate([p[0] for p in parts]), np.concatenate([p[1] for p in parts])


def quadrate_on_cluster(client, path, n, rows, block_rows=256, reduce=None, threads=1):
    """utils._quadrate(condensed_memmap(path, n), rows, n), computed in
    blocks of block_rows rows by the cluster's workers, each block with
    expand_block(..., threads=threads); with reduce, the reduce(block) of each
    block instead, joined in order. The expanded rows are n floats each:
    moving them back to the client can cost more than making them, and a
    reduction on the workers moves only its result."""
    rows = np.ascontiguousarray(rows, dtype=np.int32)
    blocks = [rows[i:i + block_rows] for i in range(0, len(rows), block_rows)]
    # pure=False: two equal blocks are still two tasks, each with its result.
    futures = client.map(expand_block, [path] * len(blocks), [n] * len(blocks), blocks,
                         [reduce] * len(blocks), [threads] * len(blocks), pure=False)
    parts = client.gather(futures)
    if not parts:
        return expand_block(path, n, rows, reduce, threads)  # no rows: the empty result's shape
    return np.concatenate(parts)
