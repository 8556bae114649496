"""Times _reorder and _reorder_data against NumPy's argsort followed by
gathers (default kind and stable) and the literal index-vector std::sort.

    python benchmarks/bench_reorder.py [--sizes 1000,100000,...] [--shapes 0..9,...]

The literal method is tests/native/literal_reorder.hpp, built with CMake in
the module's own release configuration (tests/reference_library.py). Inputs
are made once per size and shape; every call gets fresh copies of them.
Before anything is timed, our keys, values and data are checked against the
literal method's, bit for bit, and NumPy's keys against ours."""
import argparse
import os
import sys

import numpy as np

import timing
import utils

HERE = os.path.dirname(os.path.abspath(__file__))
INT_MIN, INT_MAX = -(2**31), 2**31 - 1


def literal_method():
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


def organ_pipe(n):
    """Keys rising over the first half and falling over the second: two
    runs that a sort can find in linear time, and must then merge."""
    h = n // 2
    return np.concatenate([np.arange(h), np.arange(n - h)[::-1]]).astype(np.int32)


# Key shapes: the scattered ones that a sort must really sort, and the
# presorted, reversed, organ-pipe and constant ones whose runs a sort can
# find in linear time.
SHAPES = {
    "permutation": lambda n, rng: rng.permutation(n).astype(np.int32),
    "full range": lambda n, rng: rng.integers(INT_MIN, INT_MAX, n, dtype=np.int32, endpoint=True),
    "0..999": lambda n, rng: rng.integers(0, 1000, n, dtype=np.int32),
    "0..99": lambda n, rng: rng.integers(0, 100, n, dtype=np.int32),
    "0..9": lambda n, rng: rng.integers(0, 10, n, dtype=np.int32),
    "sorted": lambda n, rng: np.arange(n, dtype=np.int32),
    "sorted 0..n/8": lambda n, rng: np.sort(rng.integers(0, max(n // 8, 1), n, dtype=np.int32)),
    "reversed": lambda n, rng: np.arange(n, dtype=np.int32)[::-1].copy(),
    "organ pipe": lambda n, rng: organ_pipe(n),
    "constant": lambda n, rng: np.full(n, 7, dtype=np.int32),
}
# The peers: NumPy's ways (the default kind, then the stable one) and the
# plain method our results are defined by.
PEERS = ("np.argsort + gathers", "stable argsort + gathers", "literal index sort")
ARGSORT, STABLE, LITERAL = PEERS


def check(name, ours, literal, peers, arrays):
    """Ours against the literal method bit for bit; NumPy's keys against ours."""
    mine = [a.copy() for a in arrays]
    ours(*mine)
    theirs = [a.copy() for a in arrays]
    literal(*theirs)
    for label, a, b in zip(("keys", "values", "data"), mine, theirs):
        if a.view(np.int32).tobytes() != b.view(np.int32).tobytes():
            raise AssertionError(f"{name}: {label} differ from the literal index sort")
    for peer, fn in peers.items():
        got = [a.copy() for a in arrays]
        fn(*got)
        if not np.array_equal(got[0], mine[0]):
            raise AssertionError(f"{name}: NumPy's {peer} keys differ from ours")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="1000,10000,100000,1000000,10000000")
    parser.add_argument("--shapes", default=",".join(SHAPES),
                        help="comma-separated key shapes, of: " + ", ".join(SHAPES))
    timing.add_arguments(parser)
    args = parser.parse_args(argv)
    timing.configure(args)
    sizes = [200, 3000] if args.quick else [int(s) for s in args.sizes.split(",")]
    shapes = args.shapes.split(",")
    for s in shapes:
        if s not in SHAPES:
            parser.error(f"unknown key shape {s!r}")

    h = timing.print_header("bench_reorder.py")
    literal = literal_method()
    functions = (("_reorder", utils._reorder, 2), ("_reorder_data", utils._reorder_data, 3))
    print("single-threaded; ms per call, best of k on fresh copies")
    print(f"{'function':>13} {'n':>9} {'keys':>18} {'ours ms':>9} {'argsort':>8} {'stable':>8}"
          f" {'literal':>8} {'x argsort':>9} {'x stable':>9} {'x literal':>9}")
    records = []
    rng = np.random.default_rng(0)
    for n in sizes:
        for shape in shapes:
            keys = SHAPES[shape](n, rng)
            values = rng.permutation(n).astype(np.int32)
            data = rng.standard_normal(n).astype(np.float32)
            for name, ours, count in functions:
                arrays = [keys, values, data][:count]
                peers = {ARGSORT: numpy_gather(None), STABLE: numpy_gather("stable"),
                         LITERAL: literal}
                check(f"{name}, n = {n}, keys {shape}", ours, literal,
                      {p: peers[p] for p in (ARGSORT, STABLE)}, arrays)

                def fresh(arrays=arrays):
                    return [a.copy() for a in arrays]

                t = timing.best_time(ours, n, fresh)
                times = {p: timing.best_time(peers[p], n, fresh) for p in PEERS}
                rec = timing.record(name, shape, n, t, times)
                records.append(rec)
                r = rec["ratios"]
                print(f"{name:>13} {n:>9} {shape:>18} {timing.ms(t):>9} "
                      + " ".join(f"{timing.ms(times[p]):>8}" for p in PEERS) + " "
                      + " ".join(f"{r[p]:>9.2f}" for p in PEERS), flush=True)
    timing.finish(args, "bench_reorder.py", h, records)


if __name__ == "__main__":
    main()
