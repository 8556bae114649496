"""condensed_utils.rank_rows, the Python route to the ranking kernel, against
SciPy's and NumPy's ways of getting ordinal ranks along axis 1, and against
the bare kernel that it calls, in the same run; then every method on float32
and float64 against its peers.

    python benchmarks/bench_rank_rows.py [--matrices 2000x2000,ties,...]

The matrices are bench_rank.py's. Per matrix and thread count (1, 2, 4 and
all available) it prints rank_rows's time, its ratio to each peer, and the
ratio of the bare kernel's time to ours ("bare rank_data", through ctypes
into an array allocated once; 1 means rank_rows costs nothing beyond the
kernel, below 1 is what its checks and its new result cost). The peers:
scipy.stats.rankdata(m, axis=1, method="ordinal"), the double stable
argsort, and one argsort whose order scatters the ranks with
np.put_along_axis, of the default kind (NumPy's vector sort kernels) and of
the stable one. Without SciPy only the NumPy peers run.

Before timing, rank_rows's result must equal the kernel's bit for bit and
pass bench_rank.py's checks.

The second part ("methods") takes each matrix as float32 and as float64
(the same values) and times rank_rows with each method at the same thread
counts. Peers, in the matrix's dtype: for "ordinal" one argsort of the
default kind and of the stable one scattered by np.put_along_axis, and
SciPy's ordinal ranks; for the other methods scipy.stats.rankdata(m,
axis=1, method=...). Every result is checked first: equal to SciPy's ranks
minus one on the rows without NaN (float32 ordinal, whose ties come in the
kernel's order: equal on rows without ties), the NaNs after the numbers, one
rank each in column order. Per figure it prints the time, the ratios
peer / ours, the speed-up over one thread and, for float64, that speed-up
over the float32 one's ("x float32 speed-up"); the peak of the memory that
NumPy allocates during one float64 call is printed beside the result's
size, to show that no copy of the matrix is made."""
import time
import tracemalloc

import numpy as np

import bench_rank
import timing

try:
    import scipy.stats
except ImportError:  # the NumPy peers only
    scipy = None
from bench_rank import rank_data
from condensed_utils import rank_rows


ROUNDS = 40


def thread_times(m, out, threads, rounds, warm_up):
    """Best seconds per call of rank_rows and of the bare kernel at each
    thread count, taking turns call by call (see bench_rank.thread_times),
    so that both see the same spells of a shared machine."""
    calls = {("rank_rows", k): (lambda k=k: rank_rows(m, threads=k)) for k in threads}
    calls.update({("kernel", k): (lambda k=k: rank_data(m, out, k)) for k in threads})
    if warm_up:
        for fn in calls.values():
            fn()
    best = {key: float("inf") for key in calls}
    for _ in range(rounds):
        for key, fn in calls.items():
            start = time.perf_counter()
            fn()
            best[key] = min(best[key], time.perf_counter() - start)
    return best


def main(argv=None):
    args, names = bench_rank.parse_args(__doc__, argv)
    h = timing.print_header("bench_rank_rows.py")
    cores = timing.usable_cores()
    threads = sorted({1, 2, 4, cores})
    print("ms per call, best of k; x bare rank_data = the kernel's time / rank_rows's")
    records = []
    rng = np.random.default_rng(0)
    for name in names:
        m = bench_rank.make_matrix(name, args.quick, rng)
        rows, cols = m.shape
        out = np.empty_like(m)
        size = rows * cols
        ours = rank_rows(m, threads=1)
        if not np.array_equal(ours.view(np.uint32), rank_data(m, out, 1).view(np.uint32)):
            raise AssertionError(f"{name}: rank_rows differs from rank_data")
        bench_rank.check(name, m, ours)
        peers = bench_rank.peers_of(name, m, ours)
        peer_times = {p: timing.best_time(fn, size) for p, fn in peers.items()}
        print(f"{name} float32 ({rows} x {cols}): "
              + ", ".join(f"{p} {timing.ms(t)} ms" for p, t in peer_times.items()))
        times = thread_times(m, out, threads, 1 if args.quick else args.repeat or ROUNDS,
                             warm_up=not args.quick)
        single = times[("rank_rows", 1)]
        for k in threads:
            t = times[("rank_rows", k)]
            efficiency = single / (k * t)
            rec = timing.record("rank_rows", name, size, t, peer_times,
                                context={"bare rank_data": times[("kernel", k)]}, threads=k,
                                shape=[rows, cols], efficiency=efficiency)
            records.append(rec)
            print(f"  {k:2d} thread{'s' if k > 1 else ' '} {timing.ms(t):>8} ms  "
                  + "  ".join(f"x {p} {r:6.2f}" for p, r in rec["ratios"].items())
                  + f"  x bare rank_data {rec['context_ratios']['bare rank_data']:5.3f}"
                  + f"  efficiency {efficiency:4.2f}", flush=True)
    methods_part(args, names, threads, records)
    timing.finish(args, "bench_rank_rows.py", h, records)



METHODS = ["ordinal", "average", "min", "max", "dense"]
METHOD_ROUNDS = 10


def put_along_ranks(m, kind):
    """Ordinal ranks in m's dtype from one argsort (bench_rank's, without
    its float32 result)."""
    order = np.argsort(m, axis=1, kind=kind)
    ranks = np.empty(m.shape, dtype=m.dtype)
    np.put_along_axis(ranks, order, np.arange(m.shape[1], dtype=m.dtype)[None, :], axis=1)
    return ranks


def check_method(name, m, method, ours):
    """ours against SciPy, with the NaNs as rank_rows puts them."""
    nan = np.isnan(m)
    plain = ~nan.any(axis=1)
    if m.dtype == np.float32 and method == "ordinal":
        distinct = plain & (np.diff(np.sort(m, axis=1), axis=1) != 0).all(axis=1)
        rows = distinct
        want = bench_rank.stable_ranks(m[rows])
    elif scipy is not None:
        rows = plain
        want = scipy.stats.rankdata(m[rows], axis=1, method=method) - 1
    else:
        rows = plain
        want = put_along_ranks(m[rows], "stable") if method == "ordinal" else None
    if want is not None and not np.array_equal(ours[rows], want):
        raise AssertionError(f"{name} {m.dtype} {method}: rank_rows differs from the reference")
    for r in np.flatnonzero(~plain):
        numbers = m[r, ~nan[r]]
        first = len(np.unique(numbers)) if method == "dense" else numbers.size
        got = ours[r, nan[r]]
        if m.dtype == np.float32 and method == "ordinal":
            got = np.sort(got)  # the NaNs tie, in the kernel's order
        if not np.array_equal(got, first + np.arange(nan[r].sum())):
            raise AssertionError(f"{name} {m.dtype} {method}: NaN ranks in row {r}")
        if scipy is not None and not (m.dtype == np.float32 and method == "ordinal"):
            if not np.array_equal(ours[r, ~nan[r]],
                                  scipy.stats.rankdata(numbers, method=method) - 1):
                raise AssertionError(f"{name} {m.dtype} {method}: numbers of row {r}")


def peers_of_method(m, method):
    if method == "ordinal":
        peers = {"argsort + put_along_axis": lambda: put_along_ranks(m, "quicksort"),
                 "stable argsort + put_along_axis": lambda: put_along_ranks(m, "stable")}
    else:
        peers = {}
    if scipy is not None:
        peers[f"scipy rankdata({method})"] = lambda: scipy.stats.rankdata(m, axis=1,
                                                                         method=method)
    return peers


def peak_bytes(fn):
    """Peak bytes that NumPy allocates during fn() (tracemalloc sees its
    arrays' data)."""
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        fn()
        return tracemalloc.get_traced_memory()[1] - before
    finally:
        tracemalloc.stop()


def methods_part(args, names, threads, records):
    print()
    print("methods: ms per call, best of k; x peer = the peer's time / ours; "
          "speed-up = one thread's time / ours")
    rng = np.random.default_rng(1)
    rounds = 1 if args.quick else args.repeat or METHOD_ROUNDS
    for name in names:
        single = bench_rank.make_matrix(name, args.quick, rng)
        speedups = {}
        for m in (single, single.astype(np.float64)):
            rows, cols = m.shape
            size = rows * cols
            dtype = str(m.dtype)
            if m.dtype == np.float64:
                peak = peak_bytes(lambda: rank_rows(m, threads=1))
                print(f"{name} float64: peak NumPy memory of a call {peak / 2**20:.1f} MiB, "
                      f"result {rows * cols * 8 / 2**20:.1f} MiB, matrix "
                      f"{m.nbytes / 2**20:.1f} MiB")
            for method in METHODS:
                ours = rank_rows(m, method=method, threads=1)
                check_method(name, m, method, ours)
                if not all(np.array_equal(rank_rows(m, method=method, threads=k), ours)
                           for k in threads):
                    raise AssertionError(f"{name} {dtype} {method}: thread counts differ")
                peers = peers_of_method(m, method)
                peer_times = {p: timing.best_time(fn, size) for p, fn in peers.items()}
                calls = {k: (lambda k=k: rank_rows(m, method=method, threads=k)) for k in threads}
                times = timing.best_times_in_turns(calls, size, repeat=rounds)
                for k in threads:
                    speedup = times[1] / times[k]
                    speedups[(dtype, method, k)] = speedup
                    extra = {}
                    if dtype == "float64":
                        extra["speedup_vs_float32"] = speedup / speedups[("float32", method, k)]
                    rec = timing.record(f"rank_rows {method}", f"{name} {dtype}", size,
                                        times[k], peer_times, threads=k, shape=[rows, cols],
                                        dtype=dtype, method=method, speedup=speedup, **extra)
                    records.append(rec)
                    print(f"{name} {dtype:7} {method:7} {k:2d} thread{'s' if k > 1 else ' '}"
                          f" {timing.ms(times[k]):>8} ms  "
                          + "  ".join(f"x {p} {r:6.2f}" for p, r in rec["ratios"].items())
                          + f"  speed-up {speedup:5.2f}"
                          + (f"  x float32 speed-up {extra['speedup_vs_float32']:4.2f}"
                             if extra else ""), flush=True)

if __name__ == "__main__":
    main()
