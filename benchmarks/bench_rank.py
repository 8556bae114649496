"""Row ranking: rank_data (reached through its exported symbol with ctypes,
as a native caller reaches it) against SciPy's and NumPy's ways of getting
ordinal ranks along axis 1, in the same run.

    python benchmarks/bench_rank.py [--repeat N]

Needs the module installed (pip install .[bench]) and SciPy. Prints, per
matrix size, the best time of each peer, then for 1, 2, 4 and all available
threads the time of rank_data, its speed-up over the faster peer, and its
scaling and parallel efficiency against one thread. Ties are ordered
differently by the peers (stably) and by rank_data (as std::sort leaves
them), so results are compared on the rows without ties only."""
import argparse
import ctypes
import os
import time

import numpy as np
import scipy.stats

import utils

SIZES = [(10_000, 100), (2_000, 2_000), (100_000, 16)]

_rank_data = ctypes.CDLL(utils.__file__)._Z9rank_dataPfS_iiPiii
_rank_data.restype = ctypes.c_int
_rank_data.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                       ctypes.c_void_p, ctypes.c_int, ctypes.c_int]


def rank_data(m, out, nthreads):
    _rank_data(m.ctypes.data, out.ctypes.data, m.shape[1], m.shape[0], None, 0, nthreads)
    return out


def best_time(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=5, help="runs per timing; the best counts")
    args = parser.parse_args()

    cores = len(os.sched_getaffinity(0))
    threads = sorted({1, 2, 4, cores})
    print(f"cores: os.cpu_count() = {os.cpu_count()}, available to this process = {cores}")
    print(f"numpy {np.__version__}, scipy {scipy.__version__}; best of {args.repeat} runs\n")
    rng = np.random.default_rng(0)
    for nrows, ncols in SIZES:
        m = rng.random((nrows, ncols), dtype=np.float32)
        out = np.empty_like(m)
        peers = {
            "scipy.stats.rankdata(ordinal)": lambda: scipy.stats.rankdata(m, axis=1,
                                                                          method="ordinal"),
            "argsort(argsort(stable))": lambda: np.argsort(np.argsort(m, axis=1, kind="stable"),
                                                           axis=1),
        }
        reference = np.argsort(np.argsort(m, axis=1, kind="stable"), axis=1)
        distinct = (np.diff(np.sort(m, axis=1), axis=1) != 0).all(axis=1)
        rank_data(m, out, 1)
        assert (out[distinct] == reference[distinct]).all(), "rank_data disagrees with NumPy"

        print(f"{nrows} x {ncols} float32 ({distinct.sum()} of {nrows} rows without ties checked)")
        peer_times = {name: best_time(fn, args.repeat) for name, fn in peers.items()}
        for name, t in peer_times.items():
            print(f"  {name:32s} {t * 1e3:9.2f} ms")
        fastest = min(peer_times.values())
        single = None
        for n in threads:
            t = best_time(lambda: rank_data(m, out, n), args.repeat)
            single = single or t
            print(f"  rank_data, {n:2d} thread{'s' if n > 1 else ' '}           {t * 1e3:9.2f} ms"
                  f"   {fastest / t:6.2f}x faster peer   scaling {single / t:5.2f}"
                  f"   efficiency {single / (n * t):4.2f}")
        print()


if __name__ == "__main__":
    main()
