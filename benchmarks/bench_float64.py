"""condensed_utils on pdist's float64 vectors: quadrate and nearest on
float64 against the NumPy idioms on float64, beside the same calls on
float32 against the idioms on float32, in the same run.

    python benchmarks/bench_float64.py [--n-quadrate 10000] [--m-quadrate 1024]
        [--n-nearest 20000] [--m-nearest 1000] [--k 10]

quadrate's peers are those of bench_quadrate.py (squareform(cond)[rows],
the broadcast index expression with np.take, a row loop), of cond's dtype;
nearest's peer expands the rows by the broadcast index expression, sets the
diagonal to inf, and takes np.argpartition and a stable sort of the k (for
float32 bench_nearest.py's peer, utils._quadrate, is the faster expansion
and is used instead; squareform of n = 20,000 would be 3.2 GB of float64).
Every result is checked against the peer's before it is timed (nearest:
values bit for bit, items wherever a value does not tie). Ours runs on one
thread and on every core, back to back (best of several, the thread counts
taking turns) and as a single call after 0.5 s idle. "x NumPy" is the best
peer's time over ours; "speed-up" ours on one thread over ours on all
cores. Memory: the largest traced NumPy allocation during one of our calls
(tracemalloc), beside the result's size: a float32 copy of a float64 cond
would show there."""
import argparse
import sys

import numpy as np

import bench_nearest
import bench_quadrate
import timing
import utils
from condensed_utils import nearest, quadrate

try:
    from scipy.spatial.distance import squareform
except ImportError:  # SciPy is the optional `bench` extra
    squareform = None

DTYPES = (np.float32, np.float64)


def make_cond(n, dtype, seed=0):
    return np.random.default_rng(seed).random(n * (n - 1) // 2, dtype=dtype)


def quadrate_peers(dtype):
    peers = {"broadcast": bench_quadrate.quadrate_broadcast,
             "row loop": bench_quadrate.quadrate_row_loop}
    if squareform is not None:
        peers["squareform"] = bench_quadrate.quadrate_squareform
    return peers


def gathered_nearest(cond, rows, n, k):
    """bench_nearest's idiom with the rows gathered by NumPy's index
    expression, which takes float64."""
    return bench_nearest.numpy_nearest(cond, rows, n, k, expand=bench_quadrate.quadrate_broadcast)


def nearest_peer(dtype):
    if dtype == np.float32:
        return "quadrate + argpartition", bench_nearest.numpy_nearest
    return "gather + argpartition", gathered_nearest


def traced_peak(fn):
    result, peak = bench_quadrate.traced_call(fn, ())
    return result, peak


HEAD = (f"{'function':9} {'dtype':8} {'threads':>7} {'ours ms':>9} {'once ms':>9} {'peer ms':>9}"
        f" {'x NumPy':>8} {'once x':>7} {'speed-up':>8} {'peak MiB':>9} {'result MiB':>10}  best peer")


def time_case(function, dtype, size, ours_at, peers, result_bytes, peak, threads, records, extra):
    """Times ours at each thread count (in turns, and once after a pause)
    against the best of the peers, prints a line per thread count and
    records it."""
    peer_times = {name: timing.best_time(fn, size) for name, fn in peers.items()}
    best = min(peer_times, key=peer_times.get)
    turns = timing.best_times_in_turns({t: ours_at(t) for t in threads}, size)
    once = {t: timing.single_call_time(ours_at(t)) for t in threads}
    for t in threads:
        rec = timing.record("float64 paths", f"{function} {np.dtype(dtype).name}", size, turns[t],
                            peer_times,
                            threads=t, dtype=np.dtype(dtype).name, single_call=once[t],
                            single_ratio=timing.ratio(peer_times[best], once[t]),
                            speed_up=turns[1] / turns[t], efficiency=turns[1] / (t * turns[t]),
                            peak_bytes={"utils": peak},
                            result_bytes=result_bytes, **extra)
        records.append(rec)
        print(f"{function:9} {np.dtype(dtype).name:8} {t:>7} {timing.ms(turns[t]):>9}"
              f" {timing.ms(once[t]):>9} {timing.ms(peer_times[best]):>9} {rec['best_ratio']:>8.2f}"
              f" {rec['single_ratio']:>7.2f} {rec['speed_up']:>8.2f}"
              f" {(peak or 0) / 2**20:>9.1f} {result_bytes / 2**20:>10.1f}  {best}", flush=True)


def run_quadrate(n, m, threads, records, mismatches):
    rows = bench_quadrate.make_inputs(n, m, "random")
    for dtype in DTYPES:
        cond = make_cond(n, dtype)
        ours, peak = traced_peak(lambda: quadrate(cond, rows, n, threads=1))
        peers = {}
        for name, fn in quadrate_peers(dtype).items():
            if not np.array_equal(fn(cond, rows, n), ours):
                line = f"MISMATCH quadrate {np.dtype(dtype).name}: {name}"
                print(line, flush=True)
                mismatches.append(line)
                continue
            peers[name] = lambda fn=fn: fn(cond, rows, n)
        time_case("quadrate", dtype, m * n, lambda t: (lambda: quadrate(cond, rows, n, threads=t)),
                  peers, ours.nbytes, peak, threads, records, {"n": n, "m": m})
        del cond, ours


def run_nearest(n, m, k, threads, records, mismatches):
    rows = bench_nearest.make_rows(n, min(m, n))
    for dtype in DTYPES:
        cond = make_cond(n, dtype)
        (items, values), peak = traced_peak(lambda: nearest(cond, n, k, rows, threads=1))
        name, fn = nearest_peer(dtype)
        wrong = bench_nearest.mismatch((items, values), fn(cond, rows, n, k))
        if wrong:
            line = f"MISMATCH nearest {np.dtype(dtype).name}: {wrong}"
            print(line, flush=True)
            mismatches.append(line)
            continue
        time_case("nearest", dtype, len(rows) * n,
                  lambda t: (lambda: nearest(cond, n, k, rows, threads=t)),
                  {name: lambda: fn(cond, rows, n, k)}, items.nbytes + values.nbytes, peak,
                  threads, records, {"n": n, "m": len(rows), "k": k})
        del cond


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--n-quadrate", type=int, default=10000)
    parser.add_argument("--m-quadrate", type=int, default=1024)
    parser.add_argument("--n-nearest", type=int, default=20000)
    parser.add_argument("--m-nearest", type=int, default=1000)
    parser.add_argument("--k", type=int, default=10)
    timing.add_arguments(parser)
    args = parser.parse_args(argv)
    timing.configure(args)
    if args.quick:
        args.n_quadrate, args.m_quadrate, args.n_nearest, args.m_nearest = 700, 64, 700, 50
    h = timing.print_header("bench_float64.py")
    threads = sorted({1, timing.usable_cores()})
    print(f"quadrate n = {args.n_quadrate}, {args.m_quadrate} random rows; nearest n = "
          f"{args.n_nearest}, {args.m_nearest} rows, k = {args.k}; threads {threads}; "
          "ms per call: best back to back, and once after 0.5 s idle")
    print(HEAD)
    records, mismatches = [], []
    run_quadrate(args.n_quadrate, args.m_quadrate, threads, records, mismatches)
    run_nearest(args.n_nearest, args.m_nearest, args.k, threads, records, mismatches)
    return timing.finish(args, "bench_float64.py", h, records, mismatches)


if __name__ == "__main__":
    sys.exit(main())
