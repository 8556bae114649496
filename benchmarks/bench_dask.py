"""Rows of a condensed vector on disk expanded by one process (one
`_quadrate` call on a np.memmap) and by the worker processes of a Dask
LocalCluster (docs/dask_rows.py), with the file's pages dropped from the page
cache before every call (cold) and kept there (warm); the full rows brought
back to the client, and only a reduction of each row (the items of its ten
largest values) computed where the rows are. Ratio: one process's time over
the cluster's, so above 1 means the workers are faster.

    python benchmarks/bench_dask.py [--n 40000] [--rows 2048] [--workers 2,4] [--dir DIR]

Needs `distributed` (pip install ".[dask]"). Writes a file of n(n-1)/2
float32 values (3.2 GB at the default n) into DIR (default: build/) and
removes it at the end. Not part of tools/bench: it needs its own large file.
"""
import argparse
import os
import sys
import time

import numpy as np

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


def timed(call, path, cold, repeat):
    best = float("inf")
    for _ in range(repeat):
        if cold:
            drop_cached_pages(path)
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=40_000, help="items of the condensed vector")
    parser.add_argument("--rows", type=int, default=2048, help="rows expanded per call")
    parser.add_argument("--workers", default="2,4", help="worker counts, comma-separated")
    parser.add_argument("--dir", default=os.path.join(ROOT, "build"),
                        help="where the file goes (default: build/)")
    parser.add_argument("--quick", action="store_true", help="a tiny file, one repetition")
    args = parser.parse_args()
    from distributed import Client, LocalCluster

    n, m = (2000, 64) if args.quick else (args.n, args.rows)
    repeat = 1 if args.quick else 3
    workers = [int(k) for k in args.workers.split(",")]
    os.makedirs(args.dir, exist_ok=True)
    path = os.path.join(args.dir, f"bench-dask-{n}.f32")
    timing.QUICK = args.quick
    timing.print_header("bench_dask.py")
    print(f"n = {n} items ({n * (n - 1) // 2 * 4 / 2**30:.1f} GiB file), {m} random rows "
          f"per call, result {m * n * 4 / 2**20:.0f} MiB; best of {repeat}; here the ratio is "
          "one process's time over the cluster's")
    write_condensed(path, n)
    rows = np.random.default_rng(1).integers(0, n, m).astype(np.int32)
    try:
        for reduce in (None, dask_rows.largest_ten):
            print(f"\n{'full rows' if reduce is None else 'largest ten of each row':<24}"
                  f"{'cold':>10} {'warm':>10}")
            want = dask_rows.expand_block(path, n, rows, reduce)
            one = {cold: timed(lambda: dask_rows.expand_block(path, n, rows, reduce), path, cold,
                               repeat)
                   for cold in (True, False)}
            print(f"{'1 process':<24}{one[True]:>9.3f}s {one[False]:>9.3f}s")
            for k in workers:
                with LocalCluster(n_workers=k, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, Client(cluster) as client:
                    block = max(1, -(-m // (2 * k)))  # two blocks per worker
                    call = lambda: dask_rows.quadrate_on_cluster(client, path, n, rows, block,
                                                                 reduce)
                    got = call()  # warm-up: every worker imports the module
                    if reduce is None:
                        assert np.array_equal(got.view(np.uint32), want.view(np.uint32))
                    else:
                        assert got.shape == want.shape
                    t = {cold: timed(call, path, cold, repeat) for cold in (True, False)}
                print(f"{f'{k} workers':<24}{t[True]:>9.3f}s {t[False]:>9.3f}s   ratio "
                      f"{one[True] / t[True]:.2f} cold, {one[False] / t[False]:.2f} warm")
    finally:
        os.remove(path)


if __name__ == "__main__":
    main()
