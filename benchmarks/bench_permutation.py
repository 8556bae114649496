"""condensed_utils.take against the NumPy idiom, and the permutation tests
of docs/permutation_tests.py (Mantel, PERMANOVA) against scikit-bio's, in
the same run.

    python benchmarks/bench_permutation.py [--take-n 4000 20000] [--n 4000]
        [--permutations 199]

take: the condensed vector of a random permutation of n items of a float64
vector (pdist's dtype), on one thread and on every available core, the
calls taking turns, against what a NumPy user writes for it: the index
formula i(2n - i - 1)/2 + (j - i - 1) applied to the pairs (p[i], p[j])
and a gather, row by row of the result (for each row a, the items p[a+1:]
against p[a]), and at n = 4,000 also all pairs at once (np.triu_indices;
beyond that its index arrays take many GB). Checked bit for bit first.

The permutation tests: Mantel (Pearson and Spearman) and PERMANOVA (four
groups) at n = 4,000 with 199 permutations, from two pdist vectors of
random points, ours through the example's functions, scikit-bio's
mantel(...) and permanova(...) on DistanceMatrix objects made beforehand
(not timed) from the square form, its fastest route here (on the
condensed form its Mantel test took several times as long). Each side
runs in a fresh process per thread count with OMP_NUM_THREADS set, which
is how scikit-bio's OpenMP loops and our default thread count are both
capped: 1 and every available core. The statistics must agree to 1e-9
(relative) and the p-values exactly, with the same seed, before a figure
counts. Ours gets threads=k as well (the example ranks Spearman's two
vectors on two threads unless one is asked for). Time per call: the best of three, or fewer once 3 s are spent.
scikit-bio comes with the test extra (CPython 3.11+ on x86-64 Linux);
without it those figures are left out, saying so."""
import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

import timing
from condensed_utils import take

HERE = os.path.dirname(os.path.abspath(__file__))
DOCS = os.path.join(os.path.dirname(HERE), "docs")
ROWS_PEER = "NumPy, row by row"
ALL_PEER = "NumPy, all pairs"
SKBIO = "scikit-bio"
MIN_ROUNDS = 5


def take_rows(cond, n, p):
    """The idiom row by row: memory of one row of the result at a time."""
    p = np.asarray(p, dtype=np.int64)
    m = len(p)
    out = np.empty(m * (m - 1) // 2, dtype=cond.dtype)
    start = 0
    for a in range(m - 1):
        u, v = p[a], p[a + 1:]
        lo, hi = np.minimum(u, v), np.maximum(u, v)
        stop = start + len(v)
        np.take(cond, lo * (2 * n - lo - 1) // 2 + (hi - lo - 1), out=out[start:stop])
        start = stop
    return out


def take_all(cond, n, p):
    """The idiom over all pairs at once."""
    i, j = np.triu_indices(len(p), 1)
    pi, pj = p[i], p[j]
    lo, hi = np.minimum(pi, pj), np.maximum(pi, pj)
    return cond[lo * (2 * n - lo - 1) // 2 + (hi - lo - 1)]


def run_take(ns, threads, mismatches):
    records = []
    for n in ns:
        rng = np.random.default_rng(n)
        cond = rng.random(n * (n - 1) // 2)
        p = rng.permutation(n)
        size = len(cond)
        peers = {ROWS_PEER: lambda: take_rows(cond, n, p)}
        if n <= 4000:
            peers[ALL_PEER] = lambda: take_all(cond, n, p)
        want = take_rows(cond, n, p)
        bad = set()
        for t in threads:
            got = take(cond, n, p, threads=t)
            if got.tobytes() != want.tobytes():
                at = int(np.flatnonzero(got.view(np.uint64) != want.view(np.uint64))[0])
                line = f"MISMATCH take: permutation of n = {n}, threads = {t}: value {at}"
                print(line, flush=True)
                mismatches.append(line)
                bad.add(t)
        del want, got
        peer_times = {name: timing.best_time(fn, size) for name, fn in peers.items()}
        calls = {t: (lambda t=t: take(cond, n, p, threads=t)) for t in threads if t not in bad}
        rounds = max(timing.repetitions(size), MIN_ROUNDS) if MIN_ROUNDS else None
        times = timing.best_times_in_turns(calls, size, repeat=rounds) if calls else {}
        for t in threads:
            if t in bad:
                continue
            efficiency = times[1] / (t * times[t]) if 1 in times else float("nan")
            rec = timing.record("take", "permutation, float64", n, times[t], peer_times,
                                threads=t, efficiency=efficiency)
            records.append(rec)
            print(f"take  {n:>7} {t:>7} {timing.ms(times[t]):>10}"
                  + "".join(f" {timing.ms(peer_times[k]) if k in peer_times else '—':>12}"
                            for k in (ROWS_PEER, ALL_PEER))
                  + f" {rec['best_ratio']:>8.2f} {efficiency:>5.2f}", flush=True)
    return records


# ---- the permutation tests, one process per side and thread count -------------------

def make_data(n, seed=0):
    from scipy.spatial.distance import pdist
    rng = np.random.default_rng(seed)
    points = rng.normal(size=(n, 5))
    labels = rng.integers(0, 4, n)
    other = points + rng.normal(size=points.shape)
    return pdist(points), pdist(other), labels


CASES = ("Mantel Pearson", "Mantel Spearman", "PERMANOVA")


def _child(side, n, permutations, repeat, threads):
    """Times each case on one side; prints {case: [seconds, stat, p]}."""
    x, y, labels = make_data(n)
    if side == "ours":
        sys.path.insert(0, DOCS)
        import permutation_tests as example
        t = {"seed": 1, "threads": threads}
        calls = {"Mantel Pearson": lambda: example.mantel(x, y, n, "pearson", permutations, **t),
                 "Mantel Spearman": lambda: example.mantel(x, y, n, "spearman", permutations, **t),
                 "PERMANOVA": lambda: example.permanova(x, n, labels, permutations, **t)}
    else:
        from scipy.spatial.distance import squareform
        from skbio import DistanceMatrix
        from skbio.stats.distance import mantel, permanova
        dx, dy = DistanceMatrix(squareform(x)), DistanceMatrix(squareform(y))

        def test(result):
            return result["test statistic"], result["p-value"]

        calls = {"Mantel Pearson": lambda: mantel(dx, dy, "pearson", permutations, seed=1)[:2],
                 "Mantel Spearman": lambda: mantel(dx, dy, "spearman", permutations, seed=1)[:2],
                 "PERMANOVA": lambda: test(permanova(dx, labels, permutations=permutations, seed=1))}
    out = {}
    for case, call in calls.items():
        best, spent = float("inf"), 0.0
        for _ in range(repeat):
            if spent > timing.BUDGET:
                break
            start = time.perf_counter()
            stat, p = call()
            elapsed = time.perf_counter() - start
            spent += elapsed
            best = min(best, elapsed)
        out[case] = [best, float(stat), float(p)]
    print(json.dumps(out))


def run_side(side, threads, n, permutations, repeat):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    code = (f"import sys; sys.path.insert(0, {HERE!r}); import bench_permutation as b; "
            f"b._child({side!r}, {n}, {permutations}, {repeat}, {threads})")
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{side} at {threads} threads failed:\n{done.stderr}")
    return json.loads(done.stdout.splitlines()[-1])


def have_skbio():
    try:
        import skbio  # noqa: F401
    except ImportError:
        return False
    return True


def run_tests(n, permutations, threads, repeat, mismatches):
    if not have_skbio():
        print("permutation tests: scikit-bio is not installed (pip install '.[test]'): left out")
        return []
    ours = {t: run_side("ours", t, n, permutations, repeat) for t in threads}
    theirs = {t: run_side("skbio", t, n, permutations, repeat) for t in threads}
    records = []
    for case in CASES:
        for t in threads:
            (mine, stat, p), (peer, want_stat, want_p) = ours[t][case], theirs[t][case]
            if not (abs(stat - want_stat) <= 1e-9 * abs(want_stat) and p == want_p):
                line = (f"MISMATCH {case}, n = {n}, threads = {t}: ({stat!r}, {p!r}), "
                        f"scikit-bio ({want_stat!r}, {want_p!r})")
                print(line, flush=True)
                mismatches.append(line)
                continue
            efficiency = ours[1][case][0] / (t * mine) if 1 in ours else float("nan")
            rec = timing.record("permutation tests", case, n, mine, {SKBIO: peer}, threads=t,
                                efficiency=efficiency, permutations=permutations)
            records.append(rec)
            print(f"{case:<16} {n:>6} {t:>7} {timing.ms(mine):>10} {timing.ms(peer):>12}"
                  f" {rec['best_ratio']:>8.2f} {efficiency:>5.2f}", flush=True)
    return records


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--take-n", type=int, nargs="+", default=[4000, 20000],
                        help="items of take's permutations")
    parser.add_argument("--n", type=int, default=4000, help="items of the permutation tests")
    parser.add_argument("--permutations", type=int, default=199)
    timing.add_arguments(parser)
    args = parser.parse_args(argv)
    timing.configure(args)
    global MIN_ROUNDS
    if args.quick or args.repeat:
        MIN_ROUNDS = None
    take_ns, n, permutations = (([300, 700], 200, 19) if args.quick
                                else (args.take_n, args.n, args.permutations))
    repeat = 1 if args.quick else (args.repeat or 3)

    h = timing.print_header("bench_permutation.py")
    cores = timing.usable_cores()
    threads = sorted({1, cores})
    print(f"threads {', '.join(map(str, threads))} (all: {cores}); ms per call, best of k; "
          "x = the best peer's time / ours; eff. = ours on 1 thread / (threads * ours)")
    print(f"{'':<5} {'n':>7} {'threads':>7} {'ours ms':>10} {ROWS_PEER:>12} {ALL_PEER:>12}"
          f" {'x':>8} {'eff.':>5}")
    mismatches = []
    records = run_take(take_ns, threads, mismatches)
    print(f"\n{'test':<16} {'n':>6} {'threads':>7} {'ours ms':>10} {SKBIO + ' ms':>12}"
          f" {'x':>8} {'eff.':>5}   ({permutations} permutations; scikit-bio at the same "
          "thread count)")
    records += run_tests(n, permutations, threads, repeat, mismatches)
    return timing.finish(args, "bench_permutation.py", h, records, mismatches)


if __name__ == "__main__":
    sys.exit(main())
