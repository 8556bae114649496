"""condensed_utils.reorder(..., stable=True), the stable key sort, on one
thread and on all available threads, against NumPy's stable argsort + gathers
(the same result) and its default argsort + gathers (another order of ties,
the fastest NumPy sort), in the same run.

    python benchmarks/bench_stable.py [--sizes 10000,100000] [--shapes 0..9,organ pipe]
        [--no-data]

Every key shape of bench_reorder.py at n = 10^4 to 10^7, with int32 values
(reorder(keys, values, stable=True)), then also float32 data
(reorder(keys, values, data, stable=True), against three gathers), and
then int64 values with float64 data instead, which the sort moves through
the positions it sorts ("wide"; --no-wide leaves it out). Inputs are
made once per size and shape; every call gets fresh copies of them. Before
anything is timed, our keys, values and data at every thread count are
checked bit for bit against NumPy's stable argsort + gathers; a mismatch is
printed, that figure left out, and the script exits with status 1 once the
rest has run. Our calls at 1 and all threads take turns call by call
(timing.best_times_in_turns), the NumPy peers are timed alone. Per figure:
our time, each peer's, the ratios (peer's time over ours) and the parallel
efficiency t1 / (k * tk) against our own time on one thread."""
import argparse
import sys

import numpy as np

import timing
from bench_reorder import ARGSORT, SHAPES, STABLE, numpy_gather
from condensed_utils import reorder

PEERS = {STABLE: numpy_gather("stable"), ARGSORT: numpy_gather(None)}
LABELS = ("keys", "values", "data")


def mismatch(arrays, threads):
    """Where reorder(stable=True) on copies differs from NumPy's stable
    argsort + gathers, or None."""
    want = [a.copy() for a in arrays]
    numpy_gather("stable")(*want)
    got = [a.copy() for a in arrays]
    reorder(*got, stable=True, threads=threads)
    for label, g, w in zip(LABELS, got, want):
        if g.view(np.int32).tobytes() != w.view(np.int32).tobytes():
            return label
    return None


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="10000,100000,1000000,10000000")
    parser.add_argument("--shapes", default=",".join(SHAPES),
                        help="comma-separated key shapes, of: " + ", ".join(SHAPES))
    parser.add_argument("--no-data", action="store_true", help="keys and values only")
    parser.add_argument("--no-wide", action="store_true",
                        help="no int64 values with float64 data")
    timing.add_arguments(parser)
    args = parser.parse_args(argv)
    timing.configure(args)
    sizes = [3000, 200_000] if args.quick else [int(s) for s in args.sizes.split(",")]
    shapes = args.shapes.split(",")
    for s in shapes:
        if s not in SHAPES:
            parser.error(f"unknown key shape {s!r}")
    cores = timing.usable_cores()
    thread_counts = sorted({1, cores})

    h = timing.print_header("bench_stable.py")
    print("reorder(..., stable=True); ms per call, best of k on fresh copies; "
          "ratios are NumPy's time over ours")
    print(f"{'function':>21} {'n':>9} {'keys':>14} {'threads':>7} {'ours ms':>9} {'stable':>8}"
          f" {'argsort':>8} {'x stable':>9} {'x argsort':>9} {'eff':>5}")
    records, mismatches = [], []
    rng = np.random.default_rng(0)
    # name: the companions' positions in (values, data, int64 values,
    # float64 data).
    functions = {"reorder stable": (0,)}
    if not args.no_data:
        functions["reorder stable (data)"] = (0, 1)
    if not (args.no_data or args.no_wide):
        functions["reorder stable (wide)"] = (2, 3)
    for n in sizes:
        for shape in shapes:
            keys = SHAPES[shape](n, rng)
            values = rng.permutation(n).astype(np.int32)
            data = rng.standard_normal(n).astype(np.float32)
            companions = [values, data, values.astype(np.int64) << 20, data.astype(np.float64)]
            for name, chosen in functions.items():
                arrays = [keys] + [companions[c] for c in chosen]
                good = []
                for k in thread_counts:
                    wrong = mismatch(arrays, k)
                    if wrong:
                        mismatches.append(f"{name}, n = {n}, keys {shape}, threads {k}: "
                                          f"{wrong} differ from NumPy's stable order")
                    else:
                        good.append(k)

                def fresh(arrays=arrays):
                    return [a.copy() for a in arrays]

                calls = {k: (lambda *a, k=k: reorder(*a, stable=True, threads=k)) for k in good}
                ours = timing.best_times_in_turns(calls, n, fresh)
                peer_times = {p: timing.best_time(fn, n, fresh) for p, fn in PEERS.items()}
                for k in good:
                    t = ours[k]
                    efficiency = ours[1] / (k * t) if 1 in ours else float("nan")
                    rec = timing.record(name, shape, n, t, peer_times, threads=k,
                                        efficiency=efficiency)
                    records.append(rec)
                    r = rec["ratios"]
                    print(f"{name:>21} {n:>9} {shape:>14} {k:>7} {timing.ms(t):>9} "
                          f"{timing.ms(peer_times[STABLE]):>8} {timing.ms(peer_times[ARGSORT]):>8} "
                          f"{r[STABLE]:>9.2f} {r[ARGSORT]:>9.2f} {efficiency:>5.2f}", flush=True)
    return timing.finish(args, "bench_stable.py", h, records, mismatches)


if __name__ == "__main__":
    sys.exit(main())
