"""condensed_utils.rank_rows, the Python route to the ranking kernel, against
SciPy's and NumPy's ways of getting ordinal ranks along axis 1, and against
the bare kernel that it calls, in the same run.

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
pass bench_rank.py's checks."""
import time

import numpy as np

import bench_rank
import timing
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
    timing.finish(args, "bench_rank_rows.py", h, records)


if __name__ == "__main__":
    main()
