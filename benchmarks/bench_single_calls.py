"""The threaded functions of condensed_utils as a user calls them: once, after
the process has been idle, against the same call made back to back.

    python benchmarks/bench_single_calls.py [--pause 0.5]

A user's single call finds the workers kept between calls asleep and the
caches cold; calls timed back to back never see that. Per case and thread
count (1, 2, 4 and all available) it prints the best of the back-to-back
calls (timing.best_times_in_turns), the best of three single calls each made
after `--pause` seconds idle (timing.single_call_time), the ratio of the
first over the second (1 means a single call is as fast as one back to
back), and the single call's speed-up over the single call on one thread.
The cases:

  nearest   nearest(cond, 20000, 15): every row of 20,000 items (a
            neighbour graph), float32 (800 MB of condensed vector)
  quadrate  quadrate(cond, rows, 10000) of 2,048 random rows
  rank_rows rank_rows of a 10,000 x 100 and a 2,000 x 2,000 uniform matrix

(reorder's single calls are in bench_threaded.py, beside its back-to-back
figures.) Every result is checked against the one-thread call's first."""
import argparse
import sys

import numpy as np

import timing
from condensed_utils import nearest, quadrate, rank_rows


def cases(quick):
    """(name, size, call of a thread count, check of a result against
    another) per case; inputs made once."""
    rng = np.random.default_rng(0)
    n_near = 600 if quick else 20_000
    cond = rng.random(n_near * (n_near - 1) // 2, dtype=np.float32)
    n_quad = 700 if quick else 10_000
    cond_q = rng.random(n_quad * (n_quad - 1) // 2, dtype=np.float32)
    rows = rng.integers(0, n_quad, 64 if quick else 2048).astype(np.int32)
    small = rng.random((300, 100) if quick else (10_000, 100), dtype=np.float32)
    square = rng.random((200, 200) if quick else (2000, 2000), dtype=np.float32)

    def same_pair(a, b):
        return all(x.tobytes() == y.tobytes() for x, y in zip(a, b))

    def same(a, b):
        return a.tobytes() == b.tobytes()

    return [
        (f"nearest n={n_near} k=15", n_near * n_near,
         lambda k: nearest(cond, n_near, 15, threads=k), same_pair),
        (f"quadrate n={n_quad} m={len(rows)}", len(rows) * n_quad,
         lambda k: quadrate(cond_q, rows, n_quad, threads=k), same),
        (f"rank_rows {small.shape[0]}x{small.shape[1]}", small.size,
         lambda k: rank_rows(small, threads=k), same),
        (f"rank_rows {square.shape[0]}x{square.shape[1]}", square.size,
         lambda k: rank_rows(square, threads=k), same),
    ]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--pause", type=float, default=timing.PAUSE,
                        help="seconds idle before each single call")
    timing.add_arguments(parser)
    args = parser.parse_args(argv)
    timing.configure(args)
    timing.PAUSE = args.pause
    h = timing.print_header("bench_single_calls.py")
    cores = timing.usable_cores()
    threads = sorted({1, 2, 4, cores})
    print(f"threads {', '.join(map(str, threads))} (all: {cores}); ms per call; back to back = "
          f"best of k taking turns; once = best of 3 single calls, each after {timing.PAUSE} s "
          "idle; x = back to back / once; speed-up = once on one thread / once")
    print(f"{'case':>28} {'threads':>7} {'b2b ms':>9} {'once ms':>9} {'x':>6} {'speed-up':>8}")
    records, mismatches = [], []
    for name, size, call, same in cases(args.quick):
        want = call(1)
        bad = {k for k in threads if not same(call(k), want)}
        for k in sorted(bad):
            line = f"MISMATCH {name}, threads = {k}: differs from threads = 1"
            print(line, flush=True)
            mismatches.append(line)
        del want
        ks = [k for k in threads if k not in bad]
        back_to_back = timing.best_times_in_turns({k: (lambda k=k: call(k)) for k in ks}, size)
        once = {k: timing.single_call_time(lambda k=k: call(k)) for k in ks}
        for k in ks:
            speedup = timing.ratio(once[1], once[k]) if 1 in once else float("nan")
            rec = timing.record("single calls", name, size, once[k],
                                {"back to back": back_to_back[k]}, threads=k,
                                efficiency=speedup / k, once_speedup=speedup)
            records.append(rec)
            print(f"{name:>28} {k:>7} {timing.ms(back_to_back[k]):>9} {timing.ms(once[k]):>9}"
                  f" {rec['best_ratio']:>6.2f} {speedup:>8.2f}", flush=True)
    return timing.finish(args, "bench_single_calls.py", h, records, mismatches)


if __name__ == "__main__":
    sys.exit(main())
