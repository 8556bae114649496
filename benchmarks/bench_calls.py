"""Call overhead of small _unary_index calls, on whichever interpreter runs
this file (CPython or PyPy).

A loop of single-pair calls is what scalar code pays per call: argument
conversion and the trip through the interpreter's C API, which on PyPy is an
emulation layer. It is timed against the same arithmetic written in plain
Python and with NumPy scalars, in the same kind of loop, and against NumPy
computing all pairs at once. Each figure is the best of several repeats after
a warm-up run (PyPy's JIT compiles the loops in the warm-up).

    python benchmarks/bench_calls.py [--sizes 1000,10000,100000,1000000] [--repeat 5]
"""
import argparse
import os
import platform
import sys
import time

import numpy as np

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


def usable_cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # PyPy 3.9's os lacks it; the kernel says the same
        with open("/proc/self/status") as status:
            line = next(x for x in status if x.startswith("Cpus_allowed_list:"))
        spans = [span.split("-") for span in line.split(":")[1].strip().split(",")]
        return sum(int(span[-1]) - int(span[0]) + 1 for span in spans)


def best_time(f, args, repeat):
    f(*args)  # warm-up: PyPy's JIT, NumPy's first-call setup
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        f(*args)
        best = min(best, time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="1000,10000,100000,1000000",
                        help="comma-separated numbers of pairs per loop")
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]

    impl = sys.implementation
    name = "PyPy %d.%d.%d" % sys.pypy_version_info[:3] if impl.name == "pypy" else "CPython"
    print(f"{name}, Python {platform.python_version()}, NumPy {np.__version__}; "
          f"cores: os.cpu_count()={os.cpu_count()}, "
          f"usable={usable_cores()} (single-threaded benchmark)")
    print(f"pairs drawn from n = {ITEMS} items; times are ns per pair, best of {args.repeat}; "
          "ratio = module loop time / peer time (above 1: the module is slower)")
    header = (f"{'pairs':>8} {'module':>8} {'python':>8} {'np-scal':>8} {'np-vec':>8}"
              f" {'/python':>8} {'/np-scal':>8} {'/np-vec':>8}")
    print(header)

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
            assert np.array_equal(np.array(got), expected), "peers disagree"

        t_mod = best_time(module_loop, (left, right, ITEMS), args.repeat)
        t_py = best_time(plain_loop, (left, right, ITEMS), args.repeat)
        t_nps = best_time(numpy_scalar_loop, (left_s, right_s, ITEMS), args.repeat)
        t_npv = best_time(numpy_vectorised, (left_a, right_a, ITEMS), args.repeat)
        ns = [t / size * 1e9 for t in (t_mod, t_py, t_nps, t_npv)]
        print(f"{size:>8} {ns[0]:>8.1f} {ns[1]:>8.1f} {ns[2]:>8.1f} {ns[3]:>8.1f}"
              f" {t_mod / t_py:>8.2f} {t_mod / t_nps:>8.3f} {t_mod / t_npv:>8.1f}")


if __name__ == "__main__":
    main()
