"""Rows of a condensed vector on disk expanded by one process (one
`_quadrate` call on a np.memmap) and by the workers of a Dask LocalCluster
(docs/dask_rows.py), with the file's pages dropped from the page cache before
every call (cold) and kept there (warm); the full rows brought back to the
client, and only a reduction of each row (the items of its ten largest
values) computed where the rows are.

Two tables. First, the recipe as it was (utils._quadrate, a memmap per
task) on one process against k worker processes of one thread (--workers):
the ratio is one process's time over the cluster's, so above 1 means the
workers are faster. Second, with T = --threads (default: the cores in use),
the layouts of T cores on one machine against the recipe's, one worker
process of T threads that each expand a block with
condensed_utils.quadrate(..., threads=1), the interpreter lock released, on
the worker's one mapping of the file (dask_rows.shared_memmap):

  T processes          T worker processes of one thread, utils._quadrate per
                       block, one mapping per process
  1 x quadrate(T)      one worker of one thread, two blocks, each with
                       condensed_utils.quadrate(threads=T)
  T threads, lock      the recipe's layout with utils._quadrate, which holds
                       the interpreter lock
  T threads, map/task  the recipe's layout with a memmap per task, as the
                       recipe had
  1 process, T threads no cluster: expand_block(threads=T) in this process

The ratio is that layout's time over the recipe's (above 1: the recipe is
faster). Cold calls first drop the workers' mappings, then the file's pages.
These clusters have no memory limit (memory_limit=0), so that no worker is
restarted; memory is that of the worker processes (a LocalCluster keeps its
scheduler and nannies in the client's process) during one more, warm, call,
sampled every few milliseconds: the peak over the processes' sums of
Pss_Anon (their own memory) and Pss_File (the mapped file, each page split
among the processes mapping it), and the largest Rss of one worker, which is
what Dask's nanny holds against the worker's memory limit, beside the limit
a LocalCluster gives that worker by default (the machine's memory times the
worker's share of the cores): it pauses a worker at 80% and restarts it at
95%.

    python benchmarks/bench_dask.py [--n 40000] [--rows 2048] [--workers 2,4]
                                    [--threads T] [--dir DIR]

Needs `distributed` (pip install ".[dask]"), which brings psutil. Writes a
file of n(n-1)/2 float32 values (3.2 GB at the default n) into DIR (default:
build/) and removes it at the end. Not part of tools/bench: it needs its own
large file. --quick: a tiny file, one repetition, --workers 2 and T = 2.
"""
import argparse
import os
import sys
import threading
import time

import numpy as np
import psutil

import condensed_utils
import utils

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "docs"))
sys.path.insert(0, HERE)

import dask_rows  # noqa: E402
import timing  # noqa: E402


def write_condensed(path, n, seed=0):
    """n(n-1)/2 random float32 values, written 64 MiB at a time."""
    rng = np.random.default_rng(seed)
    total = n * (n - 1) // 2
    chunk = 1 << 24
    with open(path, "wb") as f:
        for start in range(0, total, chunk):
            rng.random(min(chunk, total - start), dtype=np.float32).tofile(f)
        f.flush()
        os.fsync(f.fileno())


def drop_cached_pages(path):
    """Asks the kernel to forget the file's cached pages (no root needed);
    pages still mapped by a live memmap stay, so every call opens its own."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def assert_bits_equal(got, want):
    assert np.array_equal(got.view(np.uint32), want.view(np.uint32))


def assert_same_shape(got, want):
    assert got.shape == want.shape


def timed(call, path, cold, repeat, unmap=None):
    """Best of repeat calls; cold: the file's pages dropped before each, after
    unmap() closes the mappings that would keep them."""
    best = float("inf")
    for _ in range(repeat):
        if cold:
            if unmap is not None:
                unmap()
            drop_cached_pages(path)
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best


def locked_block(path, n, rows, reduce=None):
    """The task of the recipe before condensed_utils.quadrate: utils._quadrate,
    which holds the interpreter lock for the whole call, on a memmap of its
    own."""
    block = utils._quadrate(dask_rows.condensed_memmap(path, n), rows, n)
    return block if reduce is None else reduce(block)


def locked_on_cluster(client, path, n, rows, block_rows, reduce):
    """The recipe before condensed_utils.quadrate: locked_block on blocks of
    block_rows rows."""
    blocks = [rows[i:i + block_rows] for i in range(0, len(rows), block_rows)]
    futures = client.map(locked_block, [path] * len(blocks), [n] * len(blocks), blocks,
                         [reduce] * len(blocks), pure=False)
    return np.concatenate(client.gather(futures))


def variant_block(path, n, rows, reduce, locked, shared):
    """A task of the second table's other layouts: utils._quadrate (locked)
    or condensed_utils.quadrate(threads=1), on the process's shared mapping
    or on a memmap of the task's own."""
    cond = dask_rows.shared_memmap(path, n) if shared else dask_rows.condensed_memmap(path, n)
    if locked:
        block = utils._quadrate(cond, rows, n)
    else:
        block = condensed_utils.quadrate(cond, rows, n, threads=1)
    return block if reduce is None else reduce(block)


def variant_on_cluster(client, path, n, rows, block_rows, reduce, locked, shared):
    blocks = [rows[i:i + block_rows] for i in range(0, len(rows), block_rows)]
    k = len(blocks)
    futures = client.map(variant_block, [path] * k, [n] * k, blocks, [reduce] * k,
                         [locked] * k, [shared] * k, pure=False)
    return np.concatenate(client.gather(futures))


def smaps_rollup(pid):
    """The kernel's totals for one process, in bytes: Rss, Pss_Anon (the
    process's own memory: interpreter, arrays, buffers) and Pss_File (mapped
    files, the condensed vector's cached pages among them, each page split
    among the processes that map it)."""
    fields = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[2] == "kB":
                fields[parts[0].rstrip(":")] = int(parts[1]) * 1024
    return fields


class PeakMemory:
    """Samples the memory of the processes below this one (a LocalCluster's
    workers, and multiprocessing's small resource tracker; the scheduler and
    the nannies live in this process) on a thread of its own, every few
    milliseconds until stopped. peak holds the largest sums over the
    processes of Pss_Anon and Pss_File, and the largest Rss of one process
    (what Dask's nanny holds against the worker's memory limit), in bytes."""

    def __init__(self):
        self.peak = {"anon": 0, "file": 0, "rss": 0}
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _sample(self):
        anon = file = 0
        for proc in psutil.Process().children(recursive=True):
            try:
                fields = smaps_rollup(proc.pid)
            except OSError:  # ended meanwhile
                continue
            anon += fields.get("Pss_Anon", 0) + fields.get("Pss_Shmem", 0)
            file += fields.get("Pss_File", 0)
            self.peak["rss"] = max(self.peak["rss"], fields.get("Rss", 0))
        self.peak["anon"] = max(self.peak["anon"], anon)
        self.peak["file"] = max(self.peak["file"], file)

    def _run(self):
        while not self._stop.is_set():
            self._sample()
            self._stop.wait(0.005)

    def __enter__(self):
        self._sample()
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self._sample()


def gib(nbytes):
    return f"{nbytes / 2**30:.2f}"


def default_memory_limit(threads_per_worker):
    """The memory limit a LocalCluster gives a worker of that many threads
    when not told otherwise: the machine's memory times its share of the
    cores."""
    import logging

    from distributed.worker_memory import parse_memory_limit
    return parse_memory_limit("auto", threads_per_worker, logger=logging.getLogger(__name__))


def compare_layouts(LocalCluster, Client, path, n, rows, reduce, threads, repeat, check):
    """The second table, for one kind of work: the recipe's layout, one
    worker of `threads` threads, against the others. The clusters run without
    a memory limit (memory_limit=0), so that Dask's nanny restarts no worker;
    the last column says which would pass the default one."""
    m = len(rows)
    block = max(1, -(-m // (2 * threads)))  # two blocks per thread of the cluster
    one_worker = dict(n_workers=1, threads_per_worker=threads)
    layouts = [
        # name, LocalCluster arguments, the call on a client
        (f"1 worker x {threads} threads", one_worker,
         lambda c: dask_rows.quadrate_on_cluster(c, path, n, rows, block, reduce, threads=1)),
        (f"{threads} processes", dict(n_workers=threads, threads_per_worker=1),
         lambda c: variant_on_cluster(c, path, n, rows, block, reduce, locked=True, shared=True)),
        (f"1 x quadrate({threads})", dict(n_workers=1, threads_per_worker=1),
         # two blocks, one after the other, each on every core
         lambda c: dask_rows.quadrate_on_cluster(c, path, n, rows, -(-m // 2), reduce,
                                                 threads=threads)),
        (f"{threads} threads, lock", one_worker,
         lambda c: variant_on_cluster(c, path, n, rows, block, reduce, locked=True, shared=True)),
        (f"{threads} threads, map/task", one_worker,
         lambda c: variant_on_cluster(c, path, n, rows, block, reduce, locked=False,
                                      shared=False)),
    ]
    print(f"{'':<24}{'cold':>10} {'warm':>10}   {'cold':>6} {'warm':>6}   "
          "peak memory, GiB: own + file (PSS), largest RSS / default limit")
    ours = None
    for name, kwargs, make_call in layouts:
        with LocalCluster(processes=True, dashboard_address=":0", memory_limit=0,
                          **kwargs) as cluster, Client(cluster) as client:
            def forget():
                client.run(dask_rows.forget_memmaps)
            call = lambda: make_call(client)
            check(call())  # warm-up: every worker imports the module
            t = {cold: timed(call, path, cold, repeat, forget) for cold in (True, False)}
            with PeakMemory() as mem:
                call()
            forget()
        if ours is None:
            ours = t
        limit = default_memory_limit(kwargs["threads_per_worker"])
        peak = mem.peak
        print(f"{name:<24}{t[True]:>9.3f}s {t[False]:>9.3f}s   {t[True] / ours[True]:>6.2f} "
              f"{t[False] / ours[False]:>6.2f}   {gib(peak['anon'])} + {gib(peak['file'])}, "
              f"{gib(peak['rss'])} / {gib(limit)}"
              + ("" if peak["rss"] < 0.8 * limit else
                 " (over 80%: the nanny would pause the worker)" if peak["rss"] < 0.95 * limit
                 else " (over 95%: the nanny would restart the worker)"))
    call = lambda: dask_rows.expand_block(path, n, rows, reduce, threads=threads)
    check(call())
    t = {cold: timed(call, path, cold, repeat, dask_rows.forget_memmaps) for cold in (True, False)}
    dask_rows.forget_memmaps()
    print(f"{f'1 process, {threads} threads':<24}{t[True]:>9.3f}s {t[False]:>9.3f}s   "
          f"{t[True] / ours[True]:>6.2f} {t[False] / ours[False]:>6.2f}   (no cluster)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=40_000, help="items of the condensed vector")
    parser.add_argument("--rows", type=int, default=2048, help="rows expanded per call")
    parser.add_argument("--workers", default="2,4",
                        help="worker counts of the first table, comma-separated; '' for none")
    parser.add_argument("--threads", type=int, default=None,
                        help="cores of the second table (default: the cores in use)")
    parser.add_argument("--dir", default=os.path.join(ROOT, "build"),
                        help="where the file goes (default: build/)")
    parser.add_argument("--quick", action="store_true", help="a tiny file, one repetition")
    args = parser.parse_args()
    from distributed import Client, LocalCluster

    n, m = (2000, 64) if args.quick else (args.n, args.rows)
    repeat = 1 if args.quick else 3
    workers = [2] if args.quick else [int(k) for k in args.workers.split(",") if k.strip()]
    threads = 2 if args.quick else (args.threads or timing.usable_cores())
    os.makedirs(args.dir, exist_ok=True)
    path = os.path.join(args.dir, f"bench-dask-{n}.f32")
    timing.QUICK = args.quick
    timing.print_header("bench_dask.py")
    print(f"n = {n} items ({n * (n - 1) // 2 * 4 / 2**30:.1f} GiB file), {m} random rows "
          f"per call, result {m * n * 4 / 2**20:.0f} MiB; best of {repeat}; "
          f"{timing.usable_cores()} cores in use, T = {threads}")
    write_condensed(path, n)
    rows = np.random.default_rng(1).integers(0, n, m).astype(np.int32)
    try:
        print("\nOne process against k worker processes of one thread; ratio: one "
              "process's time over the cluster's")
        for reduce in (None, dask_rows.largest_ten):
            print(f"\n{'full rows' if reduce is None else 'largest ten of each row':<24}"
                  f"{'cold':>10} {'warm':>10}")
            want = locked_block(path, n, rows, reduce)
            one = {cold: timed(lambda: locked_block(path, n, rows, reduce), path, cold, repeat)
                   for cold in (True, False)}
            print(f"{'1 process':<24}{one[True]:>9.3f}s {one[False]:>9.3f}s")
            for k in workers:
                with LocalCluster(n_workers=k, threads_per_worker=1, processes=True,
                                  dashboard_address=":0") as cluster, Client(cluster) as client:
                    block = max(1, -(-m // (2 * k)))  # two blocks per worker
                    call = lambda: locked_on_cluster(client, path, n, rows, block, reduce)
                    got = call()  # warm-up: every worker imports the module
                    if reduce is None:
                        assert np.array_equal(got.view(np.uint32), want.view(np.uint32))
                    else:
                        assert got.shape == want.shape
                    t = {cold: timed(call, path, cold, repeat) for cold in (True, False)}
                print(f"{f'{k} workers':<24}{t[True]:>9.3f}s {t[False]:>9.3f}s   ratio "
                      f"{one[True] / t[True]:.2f} cold, {one[False] / t[False]:.2f} warm")
        print(f"\n{threads} cores on one machine, the recipe (1 worker x {threads} threads, "
              "condensed_utils.quadrate(threads=1) per block) against the other layouts; "
              "ratio: that layout's time over the recipe's")
        for reduce in (None, dask_rows.largest_ten):
            want = locked_block(path, n, rows, reduce)
            if reduce is None:
                check = lambda got: assert_bits_equal(got, want)
            else:
                check = lambda got: assert_same_shape(got, want)
            print(f"\n{'full rows' if reduce is None else 'largest ten of each row'}")
            compare_layouts(LocalCluster, Client, path, n, rows, reduce, threads, repeat, check)
    finally:
        os.remove(path)


if __name__ == "__main__":
    main()
