"""Call overhead of small _unary_index calls, on whichever interpreter runs
this file (CPython or PyPy).

A loop of single-pair calls is what scalar code pays per call: argument
conversion and the trip through the interpreter's C API, which on PyPy is an
emulation layer. It is timed against the same arithmetic written in plain
Python and with NumPy scalars, in the same kind of loop, and beside NumPy
computing all pairs at once. Each figure is the best of several repeats after
a warm-up run (PyPy's JIT compiles the loops in the warm-up).

    python benchmarks/bench_calls.py [--sizes 1000,10000,100000,1000000] [--repeat 5]
"""
import argparse

import numpy as np

import timing
import utils

ITEMS = 4096  # pairs are drawn from this many items, so every index fits


def plain_index(i, j, n):
    if i == j:
        return -1
    lo, hi = (i, j) if i < j else (j, i)
    return lo * (2 * n - lo - 1) // 2 + (hi - lo - 1)


def module_loop(left, right, n):
    f = utils._unary_index
    return [f(i, j, n) for i, j in zip(left, right)]


def plain_loop(left, right, n):
    return [plain_index(i, j, n) for i, j in zip(left, right)]


def numpy_scalar_loop(left, right, n):
    # The same expression on NumPy int64 scalars, one pair at a time.
    n = np.int64(n)
    return [plain_index(i, j, n) for i, j in zip(left, right)]


def numpy_vectorised(left, right, n):
    lo, hi = np.minimum(left, right), np.maximum(left, right)
    k = lo * (2 * n - lo - 1) // 2 + (hi - lo - 1)
    k[left == right] = -1
    return k


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="1000,10000,100000,1000000",
                        help="comma-separated numbers of pairs per loop")
    timing.add_arguments(parser)
    args = parser.parse_args(argv)
    timing.configure(args)
    sizes = [100, 1000] if args.quick else [int(s) for s in args.sizes.split(",")]

    h = timing.print_header("bench_calls.py")
    print(f"single-threaded; pairs drawn from n = {ITEMS} items; ns per pair, best of k; "
          "NumPy over all pairs at once is shown for scale, not as a peer of a loop")
    print(f"{'pairs':>8} {'module':>8} {'python':>8} {'np-scal':>8} {'np-vec':>8}"
          f" {'x python':>9} {'x np-scal':>9} {'x np-vec':>9}")
    records = []
    rng = np.random.default_rng(7)
    for size in sizes:
        left_a = rng.integers(0, ITEMS, size)
        right_a = rng.integers(0, ITEMS, size)
        right_a[::97] = left_a[::97]  # some pairs of an item with itself
        left, right = left_a.tolist(), right_a.tolist()
        left_s, right_s = list(left_a), list(right_a)  # NumPy int64 scalars

        expected = numpy_vectorised(left_a, right_a, ITEMS)
        for got in (module_loop(left, right, ITEMS), plain_loop(left, right, ITEMS),
                    numpy_scalar_loop(left_s, right_s, ITEMS)):
            if not np.array_equal(np.array(got), expected):
                raise AssertionError("a loop disagrees with NumPy over all pairs")

        def best(f, *a):
            return timing.best_time(lambda: f(*a), size)

        t = best(module_loop, left, right, ITEMS)
        peers = {"plain Python loop": best(plain_loop, left, right, ITEMS),
                 "NumPy scalar loop": best(numpy_scalar_loop, left_s, right_s, ITEMS)}
        context = {"NumPy all pairs at once": best(numpy_vectorised, left_a, right_a, ITEMS)}
        rec = timing.record("_unary_index", "loop of single calls", size, t, peers, context)
        records.append(rec)
        ns = [x / size * 1e9 for x in (t, *peers.values(), *context.values())]
        r = [*rec["ratios"].values(), *rec["context_ratios"].values()]
        print(f"{size:>8} " + " ".join(f"{x:>8.1f}" for x in ns) + " "
              + " ".join(f"{x:>9.3f}" for x in r), flush=True)
    timing.finish(args, "bench_calls.py", h, records)


if __name__ == "__main__":
    main()
