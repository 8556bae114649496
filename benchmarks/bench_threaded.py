"""condensed_utils.reorder and condensed_utils.quadrate, the key sort and the
row expansion on several threads, against NumPy's ways of getting the same
result and against the single-threaded utils._reorder, _reorder_data and
_quadrate, in the same run.

    python benchmarks/bench_threaded.py [--sizes 100000,1000000] [--shapes 0..9,sorted]
        [--data-sizes 1000000] [--data-shapes ...] [--n 10000] [--m 1 64 2048]

reorder runs at 1, 2, 4 and all available threads on every key shape of
bench_reorder.py at n = 10^5, 10^6 and 10^7, then with float32 data
(reorder(keys, values, data), against _reorder_data) at n = 10^6 and 10^7;
quadrate at the same thread counts for n = 10,000 items and m = 1, 64, 1,024
and 2,048 random rows. Per figure it prints our time, the single-threaded
function's, the best NumPy peer's (for reorder the faster of np.argsort +
gathers and stable argsort + gathers, for quadrate the faster of
bench_quadrate.py's broadcast np.take expression and its per-row loop), the
ratio of that peer's time over ours, the speed-up over the single-threaded
function (its time over ours) and the parallel efficiency t1 / (k * tk),
where t1 is the single-threaded function's time; a grid of the ratios
follows at the end.

Inputs are made once per size and shape; every call of reorder gets fresh
copies of them. Before anything is timed, the result at every thread count
is checked bit for bit against the single-threaded function's (keys, values
and data), and NumPy's keys or rows against ours. A mismatch is printed with
the function, key shape or rows, size and thread count, that figure is left
out, and the script exits with status 1 once the rest has run. Our calls at
every thread count and the single-threaded function's take turns call by
call (timing.best_times_in_turns: at least 9 rounds up to 10^6 elements,
each timed call there after an untimed one of the same), so that their
ratios compare the same spells of a shared machine; the NumPy peers are
timed alone (timing.best_time). Then each thread count is timed again as a
user's single call after an idle pause (timing.single_call_time), which
calls back to back never show: the kept workers asleep, the caches cold."""
import argparse
import sys

import numpy as np

import bench_quadrate
import timing
import utils
from bench_reorder import ARGSORT, SHAPES, STABLE, numpy_gather
from condensed_utils import quadrate, reorder

REORDER_PEERS = {ARGSORT: numpy_gather(None), STABLE: numpy_gather("stable")}
QUADRATE_PEERS = {"broadcast": bench_quadrate.quadrate_broadcast,
                  "row loop": bench_quadrate.quadrate_row_loop}
LABELS = ("keys", "values", "data")
# The fewest rounds of the calls that take turns, up to 10^6 elements:
# rounds are cheap there, and a threaded call of a few milliseconds spreads
# more than a single-threaded one. None with --quick or --repeat, which
# decide alone.
MIN_ROUNDS = 9


def rounds(size):
    k = timing.repetitions(size)
    return max(k, MIN_ROUNDS) if MIN_ROUNDS and size <= 10**6 else k


def first_difference(a, b):
    """Where two arrays of the same length first differ, as bits."""
    a = a.reshape(-1).view(np.uint32)
    b = b.reshape(-1).view(np.uint32)
    if a.shape != b.shape:
        return f"lengths {a.size} and {b.size}"
    i = int(np.flatnonzero(a != b)[0])
    return f"first at [{i}]: {a[i]:#010x} against {b[i]:#010x}"


def threaded_reorder(k):
    def run(keys, values, data=None):
        reorder(keys, values, data, threads=k)
    return run


def check_reorder(where, single, threads, arrays, fresh):
    """Ours at each thread count against the single-threaded function, bit
    for bit, and NumPy's keys against the single-threaded function's.
    Returns the mismatches, one line each; the thread counts that passed
    are those not named."""
    ref = fresh()
    single(*ref)
    bad = {}
    for k in threads:
        mine = fresh()
        threaded_reorder(k)(*mine)
        for label, a, b in zip(LABELS, mine, ref):
            if a.tobytes() != b.tobytes():
                bad.setdefault(k, []).append(
                    f"MISMATCH reorder{' with data' if len(arrays) == 3 else ''}: {where}, "
                    f"threads = {k}: {label} differ from {single.__name__}'s, "
                    + first_difference(a, b))
    for peer, fn in REORDER_PEERS.items():
        got = fresh()
        fn(*got)
        if not np.array_equal(got[0], ref[0]):
            raise AssertionError(f"{where}: NumPy's {peer} keys differ from {single.__name__}'s")
    return bad


def run_reorder(function, single, sizes, shapes, threads, with_data, mismatches):
    records = []
    for n in sizes:
        rng = np.random.default_rng(0)
        for shape in shapes:
            keys = SHAPES[shape](n, rng)
            values = rng.permutation(n).astype(np.int32)
            data = rng.standard_normal(n).astype(np.float32)
            arrays = [keys, values, data] if with_data else [keys, values]

            def fresh(arrays=arrays):
                return [a.copy() for a in arrays]

            where = f"keys {shape}, n = {n}"
            bad = check_reorder(where, single, threads, arrays, fresh)
            for lines in bad.values():
                for line in lines:
                    print(line, flush=True)
                    mismatches.append(line)
            peer_times = {p: timing.best_time(fn, n, fresh) for p, fn in REORDER_PEERS.items()}
            calls = {single.__name__: single}
            calls.update({k: threaded_reorder(k) for k in threads if k not in bad})
            times = timing.best_times_in_turns(calls, n, fresh, repeat=rounds(n))
            once = single_calls({k: threaded_reorder(k) for k in threads if k not in bad}, fresh)
            t1 = times[single.__name__]
            for k in threads:
                if k in bad:
                    continue
                records.append(report(function, shape, n, k, times[k], peer_times,
                                      single.__name__, t1, once))
    return records


def run_quadrate(n, ms, orders, threads, mismatches):
    records = []
    cond = bench_quadrate.make_cond(n)
    for m in ms:
        for order in orders:
            rows = bench_quadrate.make_inputs(n, m, order)
            case = f"m={m} {order} rows"
            ref = utils._quadrate(cond, rows, n)
            bad = set()
            for k in threads:
                mine = quadrate(cond, rows, n, threads=k)
                if mine.shape != ref.shape or mine.tobytes() != ref.tobytes():
                    line = (f"MISMATCH quadrate: {case}, n = {n}, threads = {k}: "
                            + ("shape " + str(mine.shape) if mine.shape != ref.shape
                               else first_difference(mine, ref)))
                    print(line, flush=True)
                    mismatches.append(line)
                    bad.add(k)
                del mine
            for name, fn in QUADRATE_PEERS.items():
                np.testing.assert_array_equal(fn(cond, rows, n), ref,
                                              err_msg=f"quadrate {name}, {case}, n = {n}")
            del ref
            size = m * n
            peer_times = {name: timing.best_time(lambda fn=fn: fn(cond, rows, n), size)
                          for name, fn in QUADRATE_PEERS.items()}
            calls = {"_quadrate": lambda: utils._quadrate(cond, rows, n)}
            calls.update({k: (lambda k=k: quadrate(cond, rows, n, threads=k))
                          for k in threads if k not in bad})
            times = timing.best_times_in_turns(calls, size, repeat=rounds(size))
            once = single_calls({k: calls[k] for k in threads if k not in bad})
            for k in threads:
                if k not in bad:
                    records.append(report("quadrate", case, n, k, times[k], peer_times,
                                          "_quadrate", times["_quadrate"], once, m=m,
                                          order=order))
    return records


HEAD = (f"{'function':>14} {'n':>9} {'case':>18} {'threads':>7} {'ours ms':>9} {'t1 ms':>9}"
        f" {'NumPy ms':>9} {'best NumPy':>24} {'x NumPy':>8} {'x t1':>6} {'eff.':>5}"
        f" {'once ms':>9} {'x NumPy':>8} {'x once1':>7}")


def single_calls(calls, fresh=None):
    """Each call's time as a user's single call after an idle pause
    (timing.single_call_time), by thread count."""
    return {k: timing.single_call_time(fn, fresh) for k, fn in calls.items()}


def report(function, case, n, k, t, peer_times, single, t1, once, **extra):
    """The record of one figure, printed as a line of the table: back to
    back, then as a single call after a pause (`once`, by thread count),
    against the peer and against the single call on one thread."""
    efficiency = t1 / (k * t)
    best_peer = min(peer_times.values())
    rec = timing.record(function, case, n, t, peer_times, context={single: t1}, threads=k,
                        efficiency=efficiency, once=once[k],
                        once_ratio=timing.ratio(best_peer, once[k]),
                        once_speedup=timing.ratio(once[min(once)], once[k]), **extra)
    best = rec["best_peer"]
    print(f"{function:>14} {n:>9} {case:>18} {k:>7} {timing.ms(t):>9} {timing.ms(t1):>9}"
          f" {timing.ms(peer_times[best]):>9} {best:>24} {rec['best_ratio']:>8.2f}"
          f" {rec['context_ratios'][single]:>6.2f} {efficiency:>5.2f}"
          f" {timing.ms(once[k]):>9} {rec['once_ratio']:>8.2f} {rec['once_speedup']:>7.2f}",
          flush=True)
    return rec


def grid(records, threads, once=False):
    """Per function, case and size, the ratio NumPy / ours at each thread
    count with the efficiency in brackets; with `once`, of the single calls
    after a pause, with the speed-up over one thread's single call."""
    cores = max(threads)
    title = ("single calls after a pause: ratio best NumPy / ours at k threads (speed-up over "
             "the single call on one thread):" if once else
             "back to back: ratio best NumPy / ours at k threads (efficiency t1 / (k * tk)):")
    ratio, extra = ("once_ratio", "once_speedup") if once else ("best_ratio", "efficiency")
    lines = ["", title,
             f"{'function':>14} {'n':>9} {'case':>18} "
             + " ".join(f"{str(k) + (' (all)' if k == cores else ''):>14}" for k in threads)]
    cells = {}
    for r in records:
        cells.setdefault((r["function"], r["size"], r["case"]), {})[r["threads"]] = r
    for (function, n, case), by_k in cells.items():
        lines.append(f"{function:>14} {n:>9} {case:>18} " + " ".join(
            f"{by_k[k][ratio]:>7.2f} ({by_k[k][extra]:.2f})" if k in by_k
            else f"{'—':>14}" for k in threads))
    return lines


def ints(text):
    return [int(s) for s in text.split(",") if s]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="100000,1000000,10000000",
                        help="n of reorder without data, comma-separated")
    parser.add_argument("--shapes", default=",".join(SHAPES),
                        help="key shapes of reorder without data, of: " + ", ".join(SHAPES))
    parser.add_argument("--data-sizes", default="1000000,10000000",
                        help="n of reorder with data, comma-separated (empty: none)")
    parser.add_argument("--data-shapes", default=",".join(SHAPES),
                        help="key shapes of reorder with data")
    parser.add_argument("--n", type=int, default=10_000, help="items of quadrate")
    parser.add_argument("--m", type=int, nargs="+", default=[1, 64, 1024, 2048],
                        help="rows of quadrate")
    parser.add_argument("--order", nargs="+", default=["random"], choices=["random", "sorted"],
                        help="order of quadrate's rows")
    timing.add_arguments(parser)
    args = parser.parse_args(argv)
    timing.configure(args)
    global MIN_ROUNDS
    if args.quick or args.repeat:
        MIN_ROUNDS = None
    shapes, data_shapes = args.shapes.split(","), args.data_shapes.split(",")
    for s in shapes + data_shapes:
        if s not in SHAPES:
            parser.error(f"unknown key shape {s!r}")
    if args.quick:
        sizes, data_sizes, n, ms = [200, 3000], [3000], 700, [1, 600]
    else:
        sizes, data_sizes, n, ms = ints(args.sizes), ints(args.data_sizes), args.n, args.m

    h = timing.print_header("bench_threaded.py")
    cores = timing.usable_cores()
    threads = sorted({1, 2, 4, cores})
    print(f"threads {', '.join(map(str, threads))} (all: {cores}); ms per call, best of k, "
          "fresh copies for reorder; t1 = utils._reorder, _reorder_data or _quadrate on one "
          "thread; x NumPy = best NumPy / ours; x t1 = t1 / ours; eff. = t1 / (k * ours); "
          f"once = best of 3 single calls, each after {timing.PAUSE} s idle; x once1 = the "
          "single call on one thread / ours")
    print(HEAD)
    mismatches = []
    records = run_reorder("reorder", utils._reorder, sizes, shapes, threads, False, mismatches)
    records += run_reorder("reorder (data)", utils._reorder_data, data_sizes, data_shapes,
                           threads, True, mismatches)
    records += run_quadrate(n, ms, args.order, threads, mismatches)
    for line in grid(records, threads) + grid(records, threads, once=True):
        print(line)
    return timing.finish(args, "bench_threaded.py", h, records, mismatches)


if __name__ == "__main__":
    sys.exit(main())
