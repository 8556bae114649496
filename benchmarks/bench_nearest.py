"""condensed_utils.nearest, the k nearest items of rows of a condensed
vector, against the NumPy idiom for the same result, in the same run.

    python benchmarks/bench_nearest.py [--n 2000 20000] [--m 1000] [--k 1 10 100]
        [--no-rss]

The peer is what a NumPy user writes: the rows expanded by utils._quadrate,
the diagonal overwritten with inf so that no item is its own neighbour,
np.argpartition for the k smallest of each row, and a sort of those k by
value (take_along_axis and a stable argsort). For each n the condensed
vector is made once (random float32 values in [0, 1)), and m = 1,000
random rows, sorted; ours runs on one thread and on every available core,
the calls taking turns (timing.best_times_in_turns, at least 9 rounds), the
peer alone (timing.best_time). Before anything is timed, ours at each thread count is
checked against the peer: the same values bit for bit, and the same items
wherever a value does not tie (argpartition does not order ties by item).
A mismatch is printed, its figure left out, and the script exits with
status 1 once the rest has run.

Memory: the growth of the peak resident set (VmHWM) of a fresh process over
one call, with the condensed vector already made, which counts NumPy's
arrays and the native scratch alike; --no-rss leaves it out. For ours it
is bounded by the result (m x k ints and floats) and, per thread, a window
of 256 columns of up to 256 rows and the pools of those rows' candidates;
the peer's is the m x n block and its int64 index arrays."""
import argparse
import os
import subprocess
import sys

import numpy as np

import timing
import utils
from condensed_utils import nearest

PEER = "quadrate + argpartition"
# The fewest rounds of our calls, which take turns: a call on every core
# lasts as long as its slowest worker, and on a shared machine some core is
# now and then slowed for a spell; the calls are cheap enough for more
# rounds than timing.repetitions() gives their size. None with --quick or
# --repeat, which decide alone.
MIN_ROUNDS = 9


def numpy_nearest(cond, rows, n, k, expand=utils._quadrate):
    """The k smallest other items of each row and their values, smallest
    first, the NumPy way, with the rows expanded by expand(cond, rows, n)."""
    block = expand(cond, rows, n)
    block[np.arange(len(rows)), rows] = np.inf
    idx = np.argpartition(block, min(k, n - 1), axis=1)[:, :k]
    values = np.take_along_axis(block, idx, axis=1)
    order = np.argsort(values, axis=1, kind="stable")
    return np.take_along_axis(idx, order, axis=1), np.take_along_axis(values, order, axis=1)


def make_cond(n, seed=0):
    return np.random.default_rng(seed).random(n * (n - 1) // 2, dtype=np.float32)


def make_rows(n, m, seed=1):
    return np.sort(np.random.default_rng(seed).choice(n, m, replace=False)).astype(np.int32)


def mismatch(ours, peer):
    """Where ours differs from the peer's result beyond the order of ties,
    as text; None when it does not."""
    (items, values), (peer_items, peer_values) = ours, peer
    if values.shape != peer_values.shape:
        return f"shape {values.shape}, the peer's {peer_values.shape}"
    bits = np.uint32 if values.itemsize == 4 else np.uint64
    if values.dtype != peer_values.dtype:
        return f"dtype {values.dtype}, the peer's {peer_values.dtype}"
    if values.view(bits).tobytes() != peer_values.view(bits).tobytes():
        r, j = np.argwhere(values.view(bits) != peer_values.view(bits))[0]
        return f"value [{r}, {j}]: {values[r, j]!r}, the peer's {peer_values[r, j]!r}"
    # A value that occurs twice in a row, or is the row's last, may tie with
    # an item the peer picked instead.
    tied = np.zeros(values.shape, dtype=bool)
    tied[:, 1:] |= values[:, 1:] == values[:, :-1]
    tied[:, :-1] |= values[:, :-1] == values[:, 1:]
    tied |= values == values[:, -1:]
    wrong = np.argwhere((items != peer_items) & ~tied)
    if wrong.size:
        r, j = wrong[0]
        return f"item [{r}, {j}]: {items[r, j]}, the peer's {peer_items[r, j]}"
    return None


def peak_rss():
    """Peak resident set of this process in bytes (VmHWM: this process
    alone, not a parent's peak carried over fork and exec)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise OSError("no VmHWM in /proc/self/status")


def _rss_child(func, n, m, k, threads):
    cond, rows = make_cond(n), make_rows(n, m)
    before = peak_rss()
    if func == "ours":
        nearest(cond, n, k, rows, threads=threads)
    else:
        numpy_nearest(cond, rows, n, k)
    print(peak_rss() - before)


def rss_growth(func, n, m, k, threads=None):
    """Peak resident set growth (bytes) of a fresh process for one call."""
    code = (f"import sys; sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r});"
            f"import bench_nearest as b; b._rss_child({func!r}, {n}, {m}, {k}, {threads!r})")
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
    return int(out.stdout.split()[-1])


HEAD = (f"{'n':>7} {'m':>6} {'k':>5} {'threads':>7} {'ours ms':>9} {'NumPy ms':>9} {'x NumPy':>8}"
        f" {'eff.':>5} {'peak MiB ours':>14} {'NumPy':>8}")


def mib(x):
    return "—" if x is None else f"{x / 2**20:.1f}"


def run(ns, m, ks, threads, rss, mismatches):
    records = []
    for n in ns:
        cond = make_cond(n)
        rows = make_rows(n, min(m, n))
        size = len(rows) * n
        for k in ks:
            if k > n - 1:
                continue
            case = f"k={k}"
            peer = numpy_nearest(cond, rows, n, k)
            bad = set()
            for t in threads:
                wrong = mismatch(nearest(cond, n, k, rows, threads=t), peer)
                if wrong:
                    line = f"MISMATCH nearest: {case}, n = {n}, threads = {t}: {wrong}"
                    print(line, flush=True)
                    mismatches.append(line)
                    bad.add(t)
            del peer
            peer_time = timing.best_time(lambda: numpy_nearest(cond, rows, n, k), size)
            calls = {t: (lambda t=t: nearest(cond, n, k, rows, threads=t))
                     for t in threads if t not in bad}
            rounds = max(timing.repetitions(size), MIN_ROUNDS) if MIN_ROUNDS else None
            times = timing.best_times_in_turns(calls, size, repeat=rounds) if calls else {}
            peer_peak = rss_growth("peer", n, len(rows), k) if rss else None
            for t in threads:
                if t in bad:
                    continue
                ours_peak = rss_growth("ours", n, len(rows), k, t) if rss else None
                efficiency = times[1] / (t * times[t]) if 1 in times else float("nan")
                rec = timing.record("nearest", case, n, times[t], {PEER: peer_time}, threads=t,
                                    efficiency=efficiency, m=len(rows), k=k,
                                    peak_bytes={"utils": ours_peak, PEER: peer_peak})
                records.append(rec)
                print(f"{n:>7} {len(rows):>6} {k:>5} {t:>7} {timing.ms(times[t]):>9}"
                      f" {timing.ms(peer_time):>9} {rec['best_ratio']:>8.2f} {efficiency:>5.2f}"
                      f" {mib(ours_peak):>14} {mib(peer_peak):>8}", flush=True)
    return records


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--n", type=int, nargs="+", default=[2000, 20000], help="items")
    parser.add_argument("--m", type=int, default=1000, help="rows (random, sorted)")
    parser.add_argument("--k", type=int, nargs="+", default=[1, 10, 100], help="neighbours")
    parser.add_argument("--no-rss", action="store_true", help="leave out the peak memory")
    timing.add_arguments(parser)
    args = parser.parse_args(argv)
    timing.configure(args)
    global MIN_ROUNDS
    if args.quick or args.repeat:
        MIN_ROUNDS = None
    ns, m, ks = ([300, 700], 50, [1, 10]) if args.quick else (args.n, args.m, args.k)

    h = timing.print_header("bench_nearest.py")
    cores = timing.usable_cores()
    threads = sorted({1, cores})
    print(f"threads {', '.join(map(str, threads))} (all: {cores}); ms per call, best of k; "
          f"NumPy = {PEER}; x NumPy = its time / ours; eff. = ours on 1 thread / (threads * ours);"
          " peak = growth of the peak resident set over one call in a fresh process")
    print(HEAD)
    mismatches = []
    records = run(ns, m, ks, threads, not args.no_rss, mismatches)
    return timing.finish(args, "bench_nearest.py", h, records, mismatches)


if __name__ == "__main__":
    sys.exit(main())
