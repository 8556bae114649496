"""Times _quadrate and _unary_matrix against their NumPy and SciPy peers.

For each size the inputs are made once; every peer gets the same inputs and
its result is checked against ours before it is timed. Ratios are peer time
over our time, so 5.0 means ours is five times faster. Without SciPy the
squareform peer is left out. Peak memory is the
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

import numpy as np

import timing
import utils

try:
    import tracemalloc
except ImportError:  # PyPy has no tracemalloc: no peak memory there
    tracemalloc = None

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
    out = np.empty((len(rows), n), dtype=cond.dtype)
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


def traced_call(f, args):
    """The result of one call and the largest traced NumPy allocation
    during it (None without tracemalloc)."""
    if tracemalloc is None:
        return f(*args), None
    tracemalloc.start()
    try:
        result = f(*args)
        return result, tracemalloc.get_traced_memory()[1]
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
    print("single-threaded; ms per call, best of k; peak = largest traced NumPy allocation "
          "in one call, MiB; best NumPy = the faster of the broadcast and the row loop")
    records = []
    for n in ns:
        cond = make_cond(n)
        for m in ms:
            for order in orders:
                rows = make_inputs(n, m, order)
                for func, table, args in (("_quadrate", QUADRATE, (cond, rows, n)),
                                          ("_unary_matrix", UNARY, (rows, n))):
                    names = [p for p in peers if p != "squareform" or squareform is not None]
                    ours, peak = traced_call(table["utils"], args)
                    peaks = {"utils": peak}
                    for name in names:
                        theirs, peaks[name] = traced_call(table[name], args)
                        np.testing.assert_array_equal(theirs, ours, err_msg=f"{func} {name}")
                        del theirs
                    size = m * n
                    t = timing.best_time(lambda: table["utils"](*args), size)
                    times = {name: timing.best_time(lambda: table[name](*args), size)
                             for name in names}
                    rec = timing.record(func, f"m={m} {order} rows", n, t, times,
                                        m=m, order=order, result_bytes=ours.nbytes,
                                        peak_bytes=peaks)
                    line = [f"{func:14s} n={n:6d} m={m:5d} {order:6s} utils {timing.ms(t):>8} ms"]
                    line += [f"{name} {rec['ratios'][name]:8.2f}x" for name in names]
                    best = [rec["ratios"][p] for p in NUMPY_PEERS if p in rec["ratios"]]
                    if best:
                        line.append(f"| best NumPy {min(best):6.2f}x")
                    print("  ".join(line))
                    mem = [f"{'':14s} peak MiB: result {mib(ours.nbytes)}"]
                    mem += [f"{name} {mib(p)}" for name, p in peaks.items() if p is not None]
                    if rss:
                        short = "quadrate" if func == "_quadrate" else "unary"
                        rec["rss_bytes"] = {}
                        for name in ["utils", *NUMPY_PEERS]:
                            rec["rss_bytes"][name] = rss_growth(short, name, n, m, order)
                            mem.append(f"rss[{name}] {mib(rec['rss_bytes'][name])}")
                    print("  ".join(mem), flush=True)
                    records.append(rec)
                    del ours
        del cond
    return records


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--n", type=int, nargs="+", default=[2000, 10000, 30000])
    p.add_argument("--m", type=int, nargs="+", default=[1, 64, 1024])
    p.add_argument("--order", nargs="+", default=["random", "sorted"],
                   choices=["random", "sorted"])
    p.add_argument("--peers", nargs="+", default=["squareform", *NUMPY_PEERS],
                   choices=["squareform", *NUMPY_PEERS])
    p.add_argument("--rss", action="store_true",
                   help="also measure peak resident set growth in fresh processes")
    timing.add_arguments(p)
    a = p.parse_args(argv)
    timing.configure(a)
    ns, ms = ([60, 700], [1, 600]) if a.quick else (a.n, a.m)
    h = timing.print_header("bench_quadrate.py")
    records = run(ns, ms, a.order, a.peers, a.rss)
    timing.finish(a, "bench_quadrate.py", h, records)


if __name__ == "__main__":
    main()
