"""Times _reorder and _reorder_data against the literal index-vector
std::sort and against NumPy's argsort followed by gathers.

    python benchmarks/bench_reorder.py [--sizes 1000,100000,...]

The literal method is tests/native/literal_reorder.hpp, built with CMake in
the module's own release configuration (tests/reference_library.py). Each
figure is the best of several runs on fresh copies of inputs made once per
size; ratios above 1 mean _reorder is faster."""
import argparse
import os
import sys
import time

import numpy as np

import utils

HERE = os.path.dirname(os.path.abspath(__file__))


def build_literal():
    sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))
    from reference_library import literal_reorder
    return literal_reorder


def numpy_gather(kind):
    def run(keys, values, data=None):
        p = np.argsort(keys, kind=kind)
        keys[:] = keys[p]
        values[:] = values[p]
        if data is not None:
            data[:] = data[p]
    return run


def make_keys(shape, n, rng):
    if shape == "unique":
        return rng.permutation(n).astype(np.int32)
    if shape == "0..999":
        return rng.integers(0, 1000, n).astype(np.int32)
    return np.full(n, 7, dtype=np.int32)


def best_time(fn, arrays, with_data):
    """Best seconds per call; every call gets fresh copies."""
    n = len(arrays[0])
    calls = max(1, min(200, 200_000 // max(n, 1)))
    repeats = 3 if n >= 10**7 else 5
    best = float("inf")
    for _ in range(repeats):
        batch = [[a.copy() for a in (arrays if with_data else arrays[:2])] for _ in range(calls)]
        start = time.perf_counter()
        for args in batch:
            fn(*args)
        best = min(best, (time.perf_counter() - start) / calls)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="1000,100000,1000000,10000000")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    print(f"Python {sys.version.split()[0]}, NumPy {np.__version__}, "
          f"os.cpu_count() = {os.cpu_count()}, usable cores = {cores} (all single-threaded)")
    literal = build_literal()
    rng = np.random.default_rng(0)
    methods = [("ours", None), ("literal", literal), ("argsort", numpy_gather(None)),
               ("stable", numpy_gather("stable"))]
    print("\nms per call; ratio = other method's time / ours")
    header = (f"{'function':>13} {'n':>9} {'keys':>8} {'ours':>9} {'literal':>9} "
              f"{'argsort':>9} {'stable':>9} {'x literal':>9} {'x argsort':>9} {'x stable':>9}")
    print(header)
    for n in sizes:
        for shape in ("unique", "0..999", "constant"):
            keys = make_keys(shape, n, rng)
            values = rng.permutation(n).astype(np.int32)
            data = rng.standard_normal(n).astype(np.float32)
            for name, ours, with_data in (("_reorder", utils._reorder, False),
                                          ("_reorder_data", utils._reorder_data, True)):
                times = {m: best_time(fn or ours, [keys, values, data], with_data)
                         for m, fn in methods}
                t = times["ours"]
                print(f"{name:>13} {n:>9} {shape:>8} {1e3 * t:9.3f} "
                      f"{1e3 * times['literal']:9.3f} {1e3 * times['argsort']:9.3f} "
                      f"{1e3 * times['stable']:9.3f} {times['literal'] / t:9.2f} "
                      f"{times['argsort'] / t:9.2f} {times['stable'] / t:9.2f}")


if __name__ == "__main__":
    main()
