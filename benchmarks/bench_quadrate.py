"""Times _quadrate and _unary_matrix against their NumPy and SciPy peers.

For each size the inputs are made once; every peer gets the same inputs and
its result is checked against ours before it is timed. Ratios are peer time
over our time, so 5.0 means ours is five times faster. Peak memory is the
largest traced NumPy allocation during one call (tracemalloc), and, with
--rss, the growth of the peak resident set of a fresh process making the
call, which also sees native scratch memory.

    python benchmarks/bench_quadrate.py            # the full grid
    python benchmarks/bench_quadrate.py --n 10000 --m 1024 --rss
"""
import argparse
import os
import subprocess
import sys
import time
import tracemalloc

import numpy as np

import utils

try:
    from scipy.spatial.distance import squareform
except ImportError:  # SciPy is the optional `bench` extra
    squareform = None


def column_base(n, dtype):
    """base[c] = row_start(c) - c - 1, so that the condensed index of the
    distinct items i and j is base[min(i, j)] + max(i, j)."""
    c = np.arange(n, dtype=dtype)
    return c * (2 * n - c - 1) // 2 - c - 1


def index_dtype(n):
    return np.int32 if n * (n - 1) // 2 < 2**31 else np.int64


# ---- peers of _quadrate -------------------------------------------------------

def quadrate_squareform(cond, rows, n):
    out = squareform(cond, checks=False)[rows]
    out[np.arange(len(rows)), rows] = 1.0
    return out


def quadrate_broadcast(cond, rows, n):
    base = column_base(n, index_dtype(n))
    items = rows[:, None]
    cols = np.arange(n, dtype=base.dtype)[None, :]
    k = base[np.minimum(items, cols)]
    k += np.maximum(items, cols)
    out = np.take(cond, k, mode="clip")  # the diagonal is overwritten next
    out[np.arange(len(rows)), rows] = 1.0
    return out


def quadrate_row_loop(cond, rows, n):
    base = column_base(n, index_dtype(n))
    out = np.empty((len(rows), n), dtype=np.float32)
    for r, i in enumerate(rows.tolist()):
        np.take(cond, base[:i] + i, out=out[r, :i])
        out[r, i] = 1.0
        start = base[i] + i + 1
        out[r, i + 1:] = cond[start:start + n - 1 - i]
    return out


# ---- peers of _unary_matrix ---------------------------------------------------

def unary_squareform(rows, n):
    out = squareform(np.arange(n * (n - 1) // 2, dtype=np.int32), checks=False)[rows]
    out[np.arange(len(rows)), rows] = -1
    return out


def unary_broadcast(rows, n):
    base = column_base(n, np.int32)
    items = rows[:, None]
    cols = np.arange(n, dtype=np.int32)[None, :]
    out = base[np.minimum(items, cols)]
    out += np.maximum(items, cols)
    out[np.arange(len(rows)), rows] = -1
    return out


def unary_row_loop(rows, n):
    base = column_base(n, np.int32)
    out = np.empty((len(rows), n), dtype=np.int32)
    for r, i in enumerate(rows.tolist()):
        np.add(base[:i], i, out=out[r, :i])
        out[r, i] = -1
        start = base[i] + i + 1
        out[r, i + 1:] = np.arange(start, start + n - 1 - i, dtype=np.int32)
    return out


QUADRATE = {"utils": utils._quadrate, "squareform": quadrate_squareform,
            "broadcast": quadrate_broadcast, "row loop": quadrate_row_loop}
UNARY = {"utils": utils._unary_matrix, "squareform": unary_squareform,
         "broadcast": unary_broadcast, "row loop": unary_row_loop}
NUMPY_PEERS = ("broadcast", "row loop")


def best_time(f, args, budget=0.3, least=3):
    times = []
    start = time.perf_counter()
    while len(times) < least or time.perf_counter() - start < budget:
        t0 = time.perf_counter()
        f(*args)
        times.append(time.perf_counter() - t0)
        if len(times) >= 50:
            break
    return min(times)


def traced_peak(f, args):
    tracemalloc.start()
    try:
        f(*args)
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def make_inputs(n, m, order, seed=1):
    rng = np.random.default_rng(seed)
    rows = rng.integers(0, n, m).astype(np.int32)
    if order == "sorted":
        rows.sort()
    return rows


def make_cond(n, seed=0):
    return np.random.default_rng(seed).random(n * (n - 1) // 2, dtype=np.float32)


def rss_growth(func, peer, n, m, order):
    """Peak resident set growth (bytes) of a fresh process for one call."""
    code = (f"import sys; sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r});"
            f"import bench_quadrate as b; b._rss_child({func!r}, {peer!r}, {n}, {m}, {order!r})")
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
    return int(out.stdout.split()[-1])


def peak_rss():
    """Peak resident set of this process in bytes. ru_maxrss would carry the
    parent's peak over fork and exec; VmHWM belongs to this process alone."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise OSError("no VmHWM in /proc/self/status")


def _rss_child(func, peer, n, m, order):
    rows = make_inputs(n, m, order)
    if func == "quadrate":
        f, args = QUADRATE[peer], (make_cond(n), rows, n)
    else:
        f, args = UNARY[peer], (rows, n)
    before = peak_rss()
    f(*args)
    print(peak_rss() - before)


def mib(x):
    return f"{x / 2**20:8.1f}"


def run(ns, ms, orders, peers, rss):
    print(f"cores: os.cpu_count() = {os.cpu_count()}, usable = {len(os.sched_getaffinity(0))}; "
          f"load average {' '.join(f'{x:.1f}' for x in os.getloadavg())}; all single-threaded")
    print("ratio = peer time / utils time; peak = largest traced NumPy allocation in one call; "
          "result = bytes of the result")
    for n in ns:
        cond = make_cond(n)
        for m in ms:
            for order in orders:
                rows = make_inputs(n, m, order)
                for func, table, args in (("_quadrate", QUADRATE, (cond, rows, n)),
                                          ("_unary_matrix", UNARY, (rows, n))):
                    ours = table["utils"](*args)
                    t_ours = best_time(table["utils"], args)
                    line = [f"{func:14s} n={n:6d} m={m:5d} {order:6s} utils {t_ours * 1e3:9.3f} ms"]
                    ratios = {}
                    for name in peers:
                        if name == "squareform" and squareform is None:
                            continue
                        np.testing.assert_array_equal(table[name](*args), ours)
                        t = best_time(table[name], args)
                        ratios[name] = t / t_ours
                        line.append(f"{name} {ratios[name]:7.2f}x")
                    best = [ratios[p] for p in NUMPY_PEERS if p in ratios]
                    if best:
                        line.append(f"| best NumPy {min(best):6.2f}x")
                    print("  ".join(line))
                    peaks = {name: traced_peak(table[name], args) for name in ["utils", *peers]
                             if name != "squareform" or squareform is not None}
                    mem = [f"{'':14s} peak MiB: result {mib(ours.nbytes)}"]
                    mem += [f"{name} {mib(p)}" for name, p in peaks.items()]
                    if rss:
                        short = "quadrate" if func == "_quadrate" else "unary"
                        for name in ["utils", *NUMPY_PEERS]:
                            mem.append(f"rss[{name}] {mib(rss_growth(short, name, n, m, order))}")
                    print("  ".join(mem))
        del cond


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--n", type=int, nargs="+", default=[2000, 10000, 30000])
    p.add_argument("--m", type=int, nargs="+", default=[1, 64, 1024])
    p.add_argument("--order", nargs="+", default=["random", "sorted"],
                   choices=["random", "sorted"])
    p.add_argument("--peers", nargs="+", default=["squareform", *NUMPY_PEERS],
                   choices=["squareform", *NUMPY_PEERS])
    p.add_argument("--rss", action="store_true",
                   help="also measure peak resident set growth in fresh processes")
    a = p.parse_args()
    run(a.n, a.m, a.order, a.peers, a.rss)


if __name__ == "__main__":
    main()
