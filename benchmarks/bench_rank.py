"""Row ranking: rank_data (reached through its exported symbol with ctypes,
as a native caller reaches it) against SciPy's and NumPy's ways of getting
ordinal ranks along axis 1, in the same run.

    python benchmarks/bench_rank.py [--matrices 2000x2000,ties,...]

Prints, per matrix, the time of rank_data with 1, 2, 4 and all available
threads, its ratio to each peer, and the parallel efficiency t1 / (k * tk)
against one thread. The peers: scipy.stats.rankdata(m, axis=1,
method="ordinal"), the double stable argsort, and one argsort whose order
scatters the ranks with np.put_along_axis, of the default kind (NumPy's
vector sort kernels, the fastest NumPy way here) and of the stable one.
Without SciPy only the NumPy peers run.

The matrices: uniform values in three shapes, 2,000 x 2,000 integers 0..99
(every row full of ties) and 2,000 x 2,000 normal values with 5% NaN, all
float32. SciPy's default policy gives NaN for every cell of a row that holds
a NaN, which costs it as much as ranking the row; the double stable argsort
ranks NaN above every number, as NumPy sorts.

Before timing, every row of rank_data's result is checked to hold each rank
0..n-1 once; on rows without NaN the values taken in rank order must be the
sorted row (ties may come in any order), and rows without ties or NaN must
equal the stable reference. Whether the numbers of NaN rows come out in
their true order is reported, not required."""
import argparse
import ctypes
import time

import numpy as np

import timing
import utils

try:
    import scipy.stats
except ImportError:  # SciPy is the optional `bench` extra; PyPy has no wheel
    scipy = None

_rank_data = ctypes.CDLL(utils.__file__)._Z9rank_dataPfS_iiPiii
_rank_data.restype = ctypes.c_int
_rank_data.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                       ctypes.c_void_p, ctypes.c_int, ctypes.c_int]


def rank_data(m, out, nthreads):
    assert _rank_data(m.ctypes.data, out.ctypes.data, m.shape[1], m.shape[0], None, 0,
                      nthreads) == 0
    return out


def uniform(rows, cols, rng):
    return rng.random((rows, cols), dtype=np.float32)


def ties(rows, cols, rng):
    return rng.integers(0, 100, (rows, cols)).astype(np.float32)


def with_nan(rows, cols, rng):
    m = rng.standard_normal((rows, cols), dtype=np.float32)
    m[rng.random((rows, cols)) < 0.05] = np.nan
    return m


# name: (rows, cols, maker, quick rows, quick cols)
MATRICES = {
    "10000x100": (10_000, 100, uniform, 300, 100),
    "2000x2000": (2_000, 2_000, uniform, 40, 40),
    "100000x16": (100_000, 16, uniform, 2000, 16),
    "ties 2000x2000": (2_000, 2_000, ties, 40, 40),
    "NaN 2000x2000": (2_000, 2_000, with_nan, 40, 40),
}


def stable_ranks(m):
    return np.argsort(np.argsort(m, axis=1, kind="stable"), axis=1)


def put_along_ranks(m, kind="stable"):
    """Ranks from one argsort: position order[r, p] gets rank p. The default
    kind runs NumPy's vector sort kernels (AVX2, AVX-512) and is the fastest
    NumPy way to ordinal ranks; its ties come in no set order, which ordinal
    ranks allow. The stable kind puts ties in column order."""
    order = np.argsort(m, axis=1, kind=kind)
    ranks = np.empty(m.shape, dtype=np.float32)
    np.put_along_axis(ranks, order, np.arange(m.shape[1], dtype=np.float32)[None, :], axis=1)
    return ranks


def peers_of(name, m, ours):
    """The peers of a ranking of m, by name: the double stable argsort, one
    argsort of the default kind or the stable one with its ranks scattered
    by put_along_axis (each first checked against ours on the rows without
    ties, where every exact ranking agrees), and SciPy's ordinal ranks where
    SciPy is installed."""
    distinct = (np.diff(np.sort(m, axis=1), axis=1) != 0).all(axis=1) & ~np.isnan(m).any(axis=1)
    for kind in ("quicksort", "stable"):
        if not np.array_equal(put_along_ranks(m, kind)[distinct], ours[distinct]):
            raise AssertionError(f"{name}: put_along_axis ({kind}) disagrees on rows without ties")
    peers = {"argsort(argsort(stable))": lambda: stable_ranks(m),
             "argsort + put_along_axis": lambda: put_along_ranks(m, "quicksort"),
             "stable argsort + put_along_axis": lambda: put_along_ranks(m)}
    if scipy is not None:
        peers["scipy rankdata(ordinal)"] = lambda: scipy.stats.rankdata(m, axis=1,
                                                                        method="ordinal")
    return peers


def parse_args(doc, argv):
    """The options of the ranking benchmarks; returns them and the names of
    the matrices asked for."""
    parser = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    parser.add_argument("--matrices", default=",".join(MATRICES),
                        help="comma-separated, of: " + ", ".join(MATRICES))
    timing.add_arguments(parser)
    args = parser.parse_args(argv)
    timing.configure(args)
    names = args.matrices.split(",")
    for name in names:
        if name not in MATRICES:
            parser.error(f"unknown matrix {name!r}")
    return args, names


def make_matrix(name, quick, rng):
    """The matrix of that name, at its quick size with quick."""
    rows, cols, make, quick_rows, quick_cols = MATRICES[name]
    if quick:
        rows, cols = quick_rows, quick_cols
    return make(rows, cols, rng)


def check(name, m, ranks):
    """The checks the docstring lists; returns the share of NaN rows whose
    numbers come out in their true order (None without NaN rows)."""
    ncols = m.shape[1]
    r = ranks.astype(np.int64)
    if not (np.sort(r, axis=1) == np.arange(ncols)).all():
        raise AssertionError(f"{name}: a row does not hold every rank once")
    order = np.argsort(r, axis=1)
    in_rank_order = np.take_along_axis(m, order, axis=1)
    nan_rows = np.isnan(m).any(axis=1)
    good = (in_rank_order == np.sort(m, axis=1)).all(axis=1)
    if not good[~nan_rows].all():
        raise AssertionError(f"{name}: values in rank order are not the sorted row")
    distinct = (np.diff(np.sort(m, axis=1), axis=1) != 0).all(axis=1) & ~nan_rows
    if not (r[distinct] == stable_ranks(m[distinct])).all():
        raise AssertionError(f"{name}: rank_data disagrees with NumPy on rows without ties")
    if not nan_rows.any():
        return None
    numbers_first = np.array([np.array_equal(a, b, equal_nan=True) for a, b in
                              zip(in_rank_order[nan_rows], np.sort(m[nan_rows], axis=1))])
    return float(numbers_first.mean())


# Rounds of rank_data calls per matrix, one call per thread count each.
RANK_REPEAT = 40


def thread_times(m, out, threads, rounds, warm_up):
    """Best seconds per rank_data call at each thread count. A threaded call
    of a few milliseconds spreads far more than a single-threaded one: on a
    VM its workers' cores are now and then slowed by work the guest cannot
    see, for spells longer than many calls. So the thread counts take turns,
    one call each per round, and every count sees the same spells; timed one
    count after the other, the efficiency would compare different spells."""
    if warm_up:
        for k in threads:
            rank_data(m, out, k)
    best = {k: float("inf") for k in threads}
    for _ in range(rounds):
        for k in threads:
            start = time.perf_counter()
            rank_data(m, out, k)
            best[k] = min(best[k], time.perf_counter() - start)
    return best


def main(argv=None):
    args, names = parse_args(__doc__, argv)
    h = timing.print_header("bench_rank.py")
    cores = timing.usable_cores()
    threads = sorted({1, 2, 4, cores})
    print("ms per call, best of k; efficiency = t1 / (k * tk) at k threads")
    records = []
    rng = np.random.default_rng(0)
    for name in names:
        m = make_matrix(name, args.quick, rng)
        rows, cols = m.shape
        out = np.empty_like(m)
        size = rows * cols
        ours = rank_data(m, out, 1).copy()
        nan_order = check(name, m, ours)
        peers = peers_of(name, m, ours)
        peer_times = {p: timing.best_time(fn, size) for p, fn in peers.items()}
        print(f"{name} float32 ({rows} x {cols}): "
              + ", ".join(f"{p} {timing.ms(t)} ms" for p, t in peer_times.items())
              + ("" if nan_order is None else
                 f"; NaN rows with their numbers in true order: {100 * nan_order:.0f}%"))
        times = thread_times(m, out, threads, 1 if args.quick else args.repeat or RANK_REPEAT,
                             warm_up=not args.quick)
        single = times[1]
        for k in threads:
            t = times[k]
            efficiency = single / (k * t)
            rec = timing.record("rank_data", name, size, t, peer_times, threads=k,
                                shape=[rows, cols], efficiency=efficiency)
            if nan_order is not None:
                rec["nan_rows_in_true_order"] = nan_order
            records.append(rec)
            print(f"  {k:2d} thread{'s' if k > 1 else ' '} {timing.ms(t):>8} ms  "
                  + "  ".join(f"x {p} {r:6.2f}" for p, r in rec["ratios"].items())
                  + f"  efficiency {efficiency:4.2f}", flush=True)
    timing.finish(args, "bench_rank.py", h, records)


if __name__ == "__main__":
    main()
