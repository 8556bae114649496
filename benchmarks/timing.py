"""The timing, the header and the records that every benchmark script shares.

Every figure is the best of k timed repetitions after one warm-up call (PyPy's
JIT, NumPy's first-call setup, first touch of fresh pages), with k chosen by
the size of the input. A call that changes its inputs gets fresh copies for
every repetition, made outside the timed region. Ratios always point one way:
the peer's time over ours, so above 1 means the module is faster.

A script builds its records with `record()`, prints them as it goes and
hands them to `finish()`, which writes them with the header as JSON when the
script was given `--json PATH` (tools/bench collects those files).
`--quick` makes every script run tiny sizes once: a check that the benchmark
still runs, not a measurement.
"""
import json
import os
import platform
import subprocess
import sys
import time

import numpy as np

QUICK = False  # set by configure(): one repetition, no warm-up
_REPEAT = None  # set by configure(): --repeat, or 1 in quick mode


def add_arguments(parser):
    """The options every script takes."""
    parser.add_argument("--quick", action="store_true",
                        help="tiny sizes, one repetition: checks that the script runs")
    parser.add_argument("--json", metavar="PATH",
                        help="also write the header and every figure to this JSON file")
    parser.add_argument("--repeat", type=int, default=None,
                        help="timed repetitions per figure (default: chosen by size)")


def configure(args):
    global QUICK, _REPEAT
    QUICK = args.quick
    _REPEAT = 1 if args.quick else args.repeat


def repetitions(size):
    """k of best-of-k: small calls are noisy and cheap, large ones steady and
    slow. `size` is the number of elements a call reads or writes."""
    if _REPEAT is not None:
        return _REPEAT
    if size <= 10**4:
        return 15
    if size <= 10**5:
        return 9
    if size <= 10**6:
        return 5
    return 3


def calls_per_repetition(size):
    """Calls timed together in one repetition, so that a small call is not
    lost in the timer's resolution and the loop around it."""
    if QUICK:
        return 1
    return max(1, min(100, 20_000 // max(size, 1)))


BUDGET = 3.0  # seconds of timed calls after which a figure takes no more repetitions


def best_time(fn, size, fresh=None, repeat=None):
    """Best seconds per call of fn(*fresh()) (or fn() without `fresh`).

    `fresh` makes the arguments of one call; it runs before each timed
    repetition, once per call in it, so that an in-place call never sees
    its own output. Calls above 10^6 elements are not warmed up: each maps
    its scratch anew, so there is nothing to warm, and a warm-up would cost
    as much as a repetition. A peer that takes seconds a call (squareform
    building a 3.6 GB matrix) stops repeating once BUDGET is spent: it is
    far from ours either way."""
    k = repeat or repetitions(size)
    number = calls_per_repetition(size)
    if not QUICK and size <= 10**6:
        if fresh:
            fn(*fresh())
        else:
            fn()
    best = float("inf")
    spent = 0.0
    for _ in range(k):
        if spent > BUDGET:
            break
        elapsed = _timed_repetition(fn, fresh, number)
        spent += elapsed
        best = min(best, elapsed / number)
    return best


def _timed_repetition(fn, fresh, number):
    """Seconds of `number` calls of fn, each on its own fresh() arguments
    made before the clock starts."""
    batch = [fresh() for _ in range(number)] if fresh else None
    start = time.perf_counter()
    if batch is None:
        for _ in range(number):
            fn()
    else:
        for args in batch:
            fn(*args)
    return time.perf_counter() - start


def best_times_in_turns(fns, size, fresh=None, repeat=None):
    """Best seconds per call of each of fns (a dict of callables), the calls
    taking turns: every round times one repetition of each, in order, so
    that all of them see the same spells of a shared machine (a threaded
    call lasts as long as its slowest worker, and on a VM a core is now and
    then slowed for spells longer than many calls; timed one after the
    other, two thread counts would be compared across different spells).
    Up to 10^6 elements each repetition follows an untimed call of the same
    callable, which also serves as the warm-up: the call after a threaded
    one finds the caches its workers left (at 10^6 keys, a single-threaded
    sort right after one on 15 threads took 1.5 times as long as the next
    one). Repetitions, calls per repetition and fresh arguments are those
    of best_time(); rounds stop once BUDGET is spent per callable."""
    k = repeat or repetitions(size)
    number = calls_per_repetition(size)
    lead_in = not QUICK and size <= 10**6
    best = {name: float("inf") for name in fns}
    spent = 0.0
    for _ in range(k):
        if spent > BUDGET * len(fns):
            break
        for name, fn in fns.items():
            if lead_in:
                if fresh:
                    fn(*fresh())
                else:
                    fn()
            elapsed = _timed_repetition(fn, fresh, number)
            spent += elapsed
            best[name] = min(best[name], elapsed / number)
    return best


PAUSE = 0.5  # seconds idle before each single call of single_call_time()


def single_call_time(fn, fresh=None, repeat=3):
    """Best seconds of one call of fn(*fresh()) (or fn()), each made after
    PAUSE seconds idle, as a user calls a function once: the workers kept
    between calls have gone to sleep and the caches have cooled, which calls
    back to back never see. The best of `repeat` such calls (one in quick
    mode, without the pause)."""
    repeat, pause = (1, 0.0) if QUICK else (repeat, PAUSE)
    best = float("inf")
    for _ in range(repeat):
        args = fresh() if fresh else ()
        time.sleep(pause)
        start = time.perf_counter()
        fn(*args)
        best = min(best, time.perf_counter() - start)
    return best


def ratio(peer_time, our_time):
    """The peer's time over ours: above 1 means we are faster."""
    return peer_time / our_time if our_time > 0 else float("inf")


def record(function, case, size, ours, peers, context=None, **extra):
    """One figure: our time and each peer's, in seconds, with the ratios.

    `peers` are the other ways to get the same result; the best of them is
    the fastest. `context` holds timings shown beside them that are not
    alternatives to the call (NumPy computing all pairs at once against a
    loop of single calls, say): printed, recorded, never the best peer."""
    ratios = {name: ratio(t, ours) for name, t in peers.items()}
    best = min(peers, key=peers.get) if peers else None
    rec = {"function": function, "case": case, "size": size, "ours": ours,
           "peers": dict(peers), "ratios": ratios, "best_peer": best,
           "best_ratio": ratios[best] if best else None}
    if context:
        rec["context"] = dict(context)
        rec["context_ratios"] = {name: ratio(t, ours) for name, t in context.items()}
    rec.update(extra)
    return rec


# ---- the header ---------------------------------------------------------------

def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith(("model name", "Model", "Hardware")):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def usable_cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # PyPy 3.9's os lacks it; the kernel says the same
        with open("/proc/self/status") as status:
            line = next(x for x in status if x.startswith("Cpus_allowed_list:"))
        spans = [span.split("-") for span in line.split(":")[1].strip().split(",")]
        return sum(int(span[-1]) - int(span[0]) + 1 for span in spans)


def numpy_simd():
    """NumPy's SIMD extensions as np.show_runtime() reports them: the
    baseline it was built for, and which of the extensions it dispatches to
    this CPU has. NumPy before 1.22 (or a build without dispatch) says
    nothing of the kind."""
    umath = None
    for name in ("numpy._core._multiarray_umath", "numpy.core._multiarray_umath"):
        try:
            umath = __import__(name, fromlist=["_"])
            break
        except ImportError:
            continue
    features = getattr(umath, "__cpu_features__", None)
    if features is None:
        return {"baseline": [], "found": [], "not_found": [], "note": "not reported by this NumPy"}
    baseline = list(getattr(umath, "__cpu_baseline__", []))
    dispatch = list(getattr(umath, "__cpu_dispatch__", []))
    return {"baseline": baseline,
            "found": [f for f in dispatch if features.get(f)],
            "not_found": [f for f in dispatch if not features.get(f)]}


def vector_level():
    """The vector level that our kernels run at here, as their dispatch
    chooses it (core/simd/dispatch.hpp: sse2, avx2 or avx512, capped by
    UTILS_SIMD_MAX). The dispatch's own code answers, built into the
    reference library of tests/; on other machines than x86-64 the
    baseline is the only level."""
    if platform.machine() not in ("x86_64", "AMD64"):
        return f"baseline ({platform.machine()} has no other)"
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                    "tests"))
    import reference_library
    if not os.environ.get("UTILS_REFERENCE_LIBRARY"):
        missing = reference_library._missing_tools()
        if missing:
            return f"not known (no {' or '.join(missing)} to build the reference library)"
    try:
        return reference_library.simd_level()
    except AttributeError:  # a library given by UTILS_REFERENCE_LIBRARY, built before the dispatch
        return "not known (the reference library has no simd_level_c)"


def interpreter():
    impl = sys.implementation
    if impl.name == "pypy":
        return "PyPy %d.%d.%d (Python %s)" % (*sys.pypy_version_info[:3], platform.python_version())
    return f"{platform.python_implementation()} {platform.python_version()}"


def scipy_version():
    try:
        import scipy
    except ImportError:
        return None
    return scipy.__version__


def commit():
    """The commit of the checkout the scripts come from, '+' if it has
    local changes; None outside a git checkout."""
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    try:
        head = subprocess.run(["git", "-C", root, "rev-parse", "--short", "HEAD"],
                              capture_output=True, text=True, check=True).stdout.strip()
        # The benchmarks' own results do not make the measured code dirty.
        dirty = subprocess.run(["git", "-C", root, "status", "--porcelain", "--", "core",
                                "bindings", "benchmarks", ":!benchmarks/results",
                                "CMakeLists.txt"],
                               capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return None
    return head + ("+" if dirty else "")


def header():
    return {"cpu": cpu_model(), "cores_in_use": usable_cores(), "cpu_count": os.cpu_count(),
            "numpy": np.__version__, "scipy": scipy_version(), "numpy_simd": numpy_simd(),
            "vector_level": vector_level(),
            "interpreter": interpreter(), "machine": platform.machine(),
            "load_average": [round(x, 2) for x in os.getloadavg()], "commit": commit(),
            "quick": QUICK}


def header_lines(h):
    simd = h["numpy_simd"]
    if simd.get("note"):
        level = simd["note"]
    else:
        level = (f"baseline {' '.join(simd['baseline']) or '-'}; found {' '.join(simd['found']) or '-'}"
                 f"; not found {' '.join(simd['not_found']) or '-'}")
    return [f"CPU: {h['cpu']} ({h['machine']}); cores in use {h['cores_in_use']} of "
            f"os.cpu_count() = {h['cpu_count']}; load average "
            f"{' '.join(f'{x:.1f}' for x in h['load_average'])}",
            f"{h['interpreter']}; NumPy {h['numpy']}, SciPy {h['scipy'] or 'not installed'}; "
            f"NumPy SIMD: {level}",
            # Records written before the dispatch existed have no level.
            f"our vector level: {h.get('vector_level', 'not recorded')} (of sse2, avx2, avx512)",
            "ratio = peer's time / our time (above 1: we are faster)"
            + ("; QUICK MODE: tiny sizes, one repetition, figures mean nothing" if h["quick"] else "")]


def print_header(script):
    """Prints the header every script starts with, and returns it."""
    h = header()
    print(f"== {script}")
    for line in header_lines(h):
        print(line)
    print()
    return h


def finish(args, script, h, records, mismatches=()):
    """Writes the header and the records to --json, if given; lists the
    mismatches found while checking the results, and returns the script's
    exit status: 1 when there was any."""
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"script": script, "header": h, "results": records}, f, indent=1)
    if mismatches:
        print(f"\n{len(mismatches)} mismatch(es):", *mismatches, sep="\n", file=sys.stderr)
        return 1
    return 0


def ms(seconds):
    """Milliseconds with three significant digits or more."""
    x = seconds * 1e3
    return f"{x:.3g}" if x < 100 else f"{x:.0f}"
