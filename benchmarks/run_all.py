"""Runs every benchmark script and writes one report of all their figures.

    python benchmarks/run_all.py [--quick] [--out DIR] [--only rank,reorder] [--no-chart]

(tools/bench runs this with the chosen interpreter.) Each script runs in its
own process with the interpreter that runs this file and writes its figures
as JSON; they are gathered into DIR:

  benchmarks.json  the header of this run, each script's header, and every
                   figure (function, case, size, our time and each peer's,
                   in seconds, the ratios and the best peer)
  benchmarks.md    the tables, with the header above them
  benchmarks.png   per function, the ratio against the best peer across
                   sizes and input shapes, with the line at 1x
  benchmarks.log   what the scripts printed

DIR is benchmarks/results by default; with --quick (tiny sizes, one
repetition) a temporary directory that is removed at the end, so that a
quick run never overwrites the committed results and leaves nothing behind. `--only` reruns some scripts and keeps the other
scripts' figures from DIR's benchmarks.json. If any script fails, nothing is
written and the exit status is 1."""
import argparse
import datetime
import json
import math
import os
import subprocess
import sys
import tempfile
import time

import timing

# The functions whose figures are a case x threads grid (for those of
# bench_threaded.py, a case at each size x threads).
THREADED = ("rank_data", "rank_rows", "reorder", "reorder (data)", "reorder stable",
            "reorder stable (data)", "quadrate", "nearest", "single calls", "take",
            "permutation tests", "float64 paths")
# The single-threaded function that the parallel efficiency of each of those
# is measured against: t1 / (k · tk), t1 the time of this one on one thread.
EFFICIENCY_BASE = {"rank_data": "itself", "rank_rows": "itself", "reorder": "_reorder",
                   "reorder (data)": "_reorder_data", "reorder stable": "itself",
                   "reorder stable (data)": "itself", "quadrate": "_quadrate",
                   "nearest": "itself", "single calls": "itself", "take": "itself",
                   "permutation tests": "itself", "float64 paths": "itself"}

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = {"calls": "bench_calls.py", "quadrate": "bench_quadrate.py",
           "reorder": "bench_reorder.py", "rank": "bench_rank.py",
           "rank_rows": "bench_rank_rows.py", "threaded": "bench_threaded.py",
           "nearest": "bench_nearest.py", "stable": "bench_stable.py",
           "single": "bench_single_calls.py", "permutation": "bench_permutation.py",
           "float64": "bench_float64.py"}
# The order of the functions in the tables and the chart.
FUNCTIONS = ["_reorder", "_reorder_data", "reorder", "reorder (data)", "reorder stable",
             "reorder stable (data)", "rank_data", "rank_rows",
             "_quadrate", "quadrate", "nearest", "float64 paths", "single calls", "take",
             "permutation tests", "_unary_matrix", "_unary_index"]
WHAT = {
    "_reorder": "sorts int32 keys in place, moving int32 values with them",
    "_reorder_data": "the same, moving int32 values and float32 data",
    "reorder": "condensed_utils.reorder: _reorder on k threads, the same result",
    "reorder (data)": "condensed_utils.reorder with data: _reorder_data on k threads",
    "reorder stable": "condensed_utils.reorder(stable=True): equal keys in input order",
    "reorder stable (data)": "the same with float32 data",
    "rank_data": "ordinal ranks along the rows of a float32 matrix, on k threads",
    "rank_rows": "the same from Python: condensed_utils.rank_rows, a new result each call",
    "_quadrate": "rows of the full matrix of a condensed float32 vector",
    "quadrate": "condensed_utils.quadrate: _quadrate with the rows split over k threads",
    "nearest": "condensed_utils.nearest: the k nearest items of 1,000 rows, on k threads",
    "float64 paths": "quadrate and nearest on float64 (pdist's dtype) against the NumPy idioms "
                     "on float64, beside float32 against the idioms on float32",
    "single calls": "the threaded functions called once after 0.5 s idle, against the same "
                    "call back to back (efficiency: of the single calls, against one thread's)",
    "take": "condensed_utils.take: the condensed vector of a permutation of n items, on k threads",
    "permutation tests": "the Mantel test and PERMANOVA of docs/permutation_tests.py, 199 "
                         "permutations, against scikit-bio at the same thread count",
    "_unary_matrix": "rows of the full matrix of condensed indices",
    "_unary_index": "one pair's condensed index, called once per pair from Python",
}


def run_script(script, fragment, quick, log):
    """Runs one script, echoing and logging its output; True if it succeeded."""
    cmd = [sys.executable, os.path.join(HERE, script), "--json", fragment]
    if quick:
        cmd.append("--quick")
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    for line in proc.stdout:
        sys.stdout.write(line)
        sys.stdout.flush()
        log.append(line)
    status = proc.wait()
    seconds = time.perf_counter() - start
    log.append(f"-- {script}: exit status {status}, {seconds:.1f} s\n")
    print(f"-- {script}: exit status {status}, {seconds:.1f} s\n", flush=True)
    return status == 0, seconds


# ---- the tables ---------------------------------------------------------------

def fmt_ratio(x):
    if x is None:
        return "—"
    if x >= 100:
        return f"{x:,.0f}×"
    return f"{x:.2f}×"


def fmt_size(r):
    if "shape" in r:
        rows, cols = r["shape"]
        return f"{rows:,} × {cols:,}"
    n = r["size"]
    if n >= 10**5 and n == 10 ** (len(str(n)) - 1):
        return f"10^{len(str(n)) - 1}"
    return f"{n:,}"


def fmt_ms(seconds):
    return timing.ms(seconds) + " ms"


def peer_names(records, key="peers"):
    names = []
    for r in records:
        for p in r.get(key, {}):
            if p not in names:
                names.append(p)
    return names


def table(head, rows):
    out = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    out += ["| " + " | ".join(row) + " |" for row in rows]
    return out


def ratio_of(r, peer):
    return r["best_ratio"] if peer is None else r["ratios"].get(peer)


def table_label(function):
    """The heading of the first column of a function's tables."""
    if function in ("_reorder", "_reorder_data", "reorder", "reorder (data)"):
        return "keys"
    return "matrix" if function in ("rank_data", "rank_rows") else "case"


def summary_table(function, records, peer=None):
    """A case x size grid of the ratio against the best peer, or against
    `peer` (for the threaded functions, a case x threads grid with the
    parallel efficiency; a case at each size where there are several)."""
    if function in THREADED:
        keys = list(dict.fromkeys((r["case"], r["size"]) for r in records))
        several_sizes = len(keys) > len({case for case, _ in keys})  # a case at two sizes
        threads = sorted({r["threads"] for r in records})
        cores = max(threads)
        head = [table_label(function)]
        head += [f"{k} thread{'s' if k > 1 else ''}" + (" (all)" if k == cores else "")
                 for k in threads]
        rows = []
        for case, size in keys:
            cells = {r["threads"]: r for r in records if (r["case"], r["size"]) == (case, size)}
            some = next(iter(cells.values()))
            label = case.replace("x", " × ") if "shape" in some else case
            if several_sizes:
                label += ", n = " + fmt_size(some)
            row = [label]
            for k in threads:
                r = cells.get(k)
                if r is None:
                    row.append("—")
                elif k == 1 and EFFICIENCY_BASE[function] == "itself":
                    row.append(fmt_ratio(ratio_of(r, peer)))
                else:
                    row.append(f"{fmt_ratio(ratio_of(r, peer))} ({r['efficiency']:.2f})")
            rows.append(row)
        return table(head, rows)
    cases = list(dict.fromkeys(r["case"] for r in records))
    sizes = sorted({r["size"] for r in records})
    by = {(r["case"], r["size"]): r for r in records}
    head = [table_label(function)]
    unit = "pairs" if function == "_unary_index" else "n"
    head += [f"{unit} = " + fmt_size(by[next(k for k in by if k[1] == s)]) for s in sizes]
    rows = [[case] + [fmt_ratio(ratio_of(by[(case, s)], peer)) if (case, s) in by else "—"
                      for s in sizes] for case in cases]
    return table(head, rows)


def detail_table(function, records):
    peers = peer_names(records)
    context = peer_names(records, "context")
    head = ["case", "size"]
    if function in THREADED:
        head.append("threads")
    threaded_base = EFFICIENCY_BASE.get(function, "itself") != "itself"
    scale = " (one thread)" if threaded_base else " (for scale)"
    head += ["ours"] + [f"vs {p}" for p in peers] + [f"vs {p}{scale}" for p in context]
    head += ["best peer"]
    if function in THREADED:
        head.append("efficiency")
    if any("peak_bytes" in r for r in records):
        head.append("peak MiB ours / best peer")
    rows = []
    for r in records:
        row = [r["case"], fmt_size(r)]
        if function in THREADED:
            row.append(str(r["threads"]))
        row.append(fmt_ms(r["ours"]))
        row += [fmt_ratio(r["ratios"].get(p)) for p in peers]
        row += [fmt_ratio(r.get("context_ratios", {}).get(p)) for p in context]
        row.append(r["best_peer"] or "—")
        if function in THREADED:
            row.append(f"{r['efficiency']:.2f}")
        if "peak_bytes" in r:
            mine, theirs = r["peak_bytes"]["utils"], r["peak_bytes"].get(r["best_peer"])
            row.append("—" if mine is None or theirs is None
                       else f"{mine / 2**20:.1f} / {theirs / 2**20:.1f}")
        rows.append(row)
    return table(head, rows)


def markdown(report):
    h = report["header"]
    out = ["# Benchmark results", ""]
    out += [line + "  " for line in timing.header_lines(h)]
    out.append(f"Run {report['date']} UTC, commit {h['commit'] or 'unknown'}, "
               f"{report['seconds']:.0f} s of benchmarks in all: `{report['command']}`.")
    for script, s in report["scripts"].items():
        sh = s["header"]
        if sh["cores_in_use"] != h["cores_in_use"] or s.get("command", report["command"]) != \
                report["command"]:
            out.append(f"{script}: {sh['cores_in_use']} cores in use, run {s.get('date')} UTC "
                       f"by `{s.get('command')}`, commit {sh['commit'] or 'unknown'}.")
    out += ["", "Every figure is a ratio of the peer's time over ours (above 1: we are faster), "
            "the best of k runs measured in the same process; the best peer is the fastest peer "
            "of that row.", "", "![ratio against the best peer](benchmarks.png)", ""]
    records = report["results"]
    for function in FUNCTIONS + sorted({r["function"] for r in records} - set(FUNCTIONS)):
        rs = [r for r in records if r["function"] == function]
        if not rs:
            continue
        out += [f"## `{function}`: {WHAT.get(function, '')}", ""]
        peers = peer_names(rs)
        base = EFFICIENCY_BASE.get(function)
        if function == "permutation tests":
            out.append("At k threads, against scikit-bio at k threads (OMP_NUM_THREADS=k for both "
                       "sides), with our parallel efficiency t1 / (k · tk) in brackets.")
        elif base == "itself":
            out.append(f"Against the best of {', '.join(peers)} on one thread; then against the "
                       "same single-threaded peers at k threads, with the parallel efficiency "
                       "t1 / (k · tk) in brackets.")
        elif base:
            out.append(f"At k threads, against the best of {', '.join(peers)} (on one thread), "
                       f"with the parallel efficiency t1 / (k · tk) in brackets, t1 being "
                       f"`{base}`'s time on one thread; the table of every figure also "
                       f"gives the speed-up over `{base}`.")
        else:
            out.append(f"Against the best of: {', '.join(peers)}.")
        out += [""] + summary_table(function, rs) + [""]
        if len(peers) > 1:
            for peer in peers:
                out += [f"Against {peer} alone:", ""] + summary_table(function, rs, peer) + [""]
        out += ["<details><summary>every figure</summary>", ""]
        out += detail_table(function, rs) + ["", "</details>", ""]
    return "\n".join(out)


# ---- the chart ----------------------------------------------------------------

def ratio_ticks(lo, hi):
    """The labelled ratios of a log axis from lo to hi: 1, 2 and 5 of each
    decade, or a finer series where that gives fewer than four, so that a
    panel whose points all lie between two powers of ten can still be read.
    Where even the finest series gives fewer than four (points within a few
    percent of each other, such as 1.01 to 1.07), the multiples of a round
    step (5, 2 or 1 times a power of ten) between lo and hi, the widest step
    that gives four: a lone 1 would make a spread of 6% look like a steep
    rise."""
    decades = range(math.floor(math.log10(lo)) - 1, math.ceil(math.log10(hi)) + 1)
    for mantissas in ((1, 2, 5), (1, 1.5, 2, 3, 5, 7), (1, 1.2, 1.5, 2, 2.5, 3, 4, 5, 6, 7, 8)):
        ticks = [m * 10.0 ** d for d in decades for m in mantissas]
        ticks = [round(t, 6) for t in ticks if lo <= t <= hi]
        if len(ticks) >= 4:
            return ticks
    top = math.floor(math.log10(hi - lo))
    for step in (m * 10.0 ** d for d in range(top, top - 4, -1) for m in (5, 2, 1)):
        steps = range(math.ceil(lo / step), math.floor(hi / step) + 1)
        ticks = [round(k * step, 9) for k in steps]
        if len(ticks) >= 4:
            break
    return ticks


def chart(report, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import FixedLocator, FuncFormatter, NullFormatter, NullLocator

    records = report["results"]
    functions = [f for f in FUNCTIONS if any(r["function"] == f for r in records)]
    functions += sorted({r["function"] for r in records} - set(FUNCTIONS))
    cols = 3 if len(functions) > 4 else max(1, min(len(functions), 2))
    rows = (len(functions) + cols - 1) // cols
    fig, axes = plt.subplots(rows, cols, figsize=(5.2 * cols, 4.0 * rows), squeeze=False)
    for ax in axes.flat[len(functions):]:
        ax.set_visible(False)
    for ax, function in zip(axes.flat, functions):
        rs = [r for r in records if r["function"] == function]
        ax.axhline(1.0, color="black", linewidth=1.2)
        title = function
        if function in THREADED:
            # Where a case comes at several sizes, the largest, where threads
            # pay most.
            largest = max(r["size"] for r in rs)
            if len({(r["case"], r["size"]) for r in rs}) > len({r["case"] for r in rs}):
                rs = [r for r in rs if r["size"] == largest]
                title += f", n = {fmt_size(rs[0])}"
            cases = list(dict.fromkeys(r["case"] for r in rs))
            for k in sorted({r["threads"] for r in rs}):
                pts = {r["case"]: r["best_ratio"] for r in rs if r["threads"] == k}
                xs = [i for i, c in enumerate(cases) if c in pts]
                ax.plot(xs, [pts[cases[i]] for i in xs], marker="o",
                        label=f"{k} thread{'s' if k > 1 else ''}")
            ax.set_xticks(range(len(cases)))
            ax.set_xticklabels([c.replace(" ", "\n") for c in cases], fontsize=7)
        else:
            for case in dict.fromkeys(r["case"] for r in rs):
                pts = sorted((r["size"], r["best_ratio"]) for r in rs if r["case"] == case)
                ax.plot([p[0] for p in pts], [p[1] for p in pts], marker="o", label=case)
            ax.set_xscale("log")
            ax.set_xlabel("pairs" if function == "_unary_index" else "n")
        ax.set_yscale("log")
        ax.yaxis.set_major_locator(FixedLocator(ratio_ticks(*ax.get_ylim())))
        ax.yaxis.set_major_formatter(FuncFormatter(lambda y, _: f"{y:g}×"))
        ax.yaxis.set_minor_formatter(NullFormatter())
        if function not in THREADED:
            sizes = sorted({r["size"] for r in rs})
            ax.xaxis.set_minor_locator(NullLocator())
            ax.set_xticks(sizes)
            ax.set_xticklabels([fmt_size({"function": function, "size": n}) for n in sizes],
                               fontsize=8)
        ax.set_title(title, fontsize=10)
        ax.set_ylabel("best peer's time / ours")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=6.5, ncol=2)
    h = report["header"]
    simd = h["numpy_simd"]
    fig.suptitle(f"Ratio against the best peer (above 1: we are faster). {h['cpu']}, "
                 f"{h['cores_in_use']} of {h['cpu_count']} cores, {h['interpreter']}, NumPy "
                 f"{h['numpy']} ({' '.join(simd.get('found', [])) or 'no dispatch'}), SciPy "
                 f"{h['scipy']}; {report['date']} UTC" + ("; QUICK" if h["quick"] else ""),
                 fontsize=8.5)
    fig.tight_layout(rect=(0, 0, 1, 0.96))
    fig.savefig(path, dpi=110)
    plt.close(fig)


# ---- the run ------------------------------------------------------------------

def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="tiny sizes, one repetition, into a temporary directory removed afterwards")
    parser.add_argument("--out", help="where the report goes (default: benchmarks/results, "
                        "or a temporary directory with --quick)")
    parser.add_argument("--only", help="comma-separated scripts to run, of: " + ", ".join(SCRIPTS))
    parser.add_argument("--no-chart", action="store_true",
                        help="leave out the chart (where matplotlib cannot be installed: PyPy)")
    parser.add_argument("--render", metavar="JSON",
                        help="run nothing: write the tables and the chart of this report again")
    args = parser.parse_args(argv)
    if args.render:
        with open(args.render) as f:
            report = json.load(f)
        out = args.out or os.path.dirname(os.path.abspath(args.render))
        write_report(report, out, args.no_chart, log=None)
        return 0
    only = args.only.split(",") if args.only else list(SCRIPTS)
    for name in only:
        if name not in SCRIPTS:
            parser.error(f"unknown script {name!r}")
    if args.out:
        out = args.out
        os.makedirs(out, exist_ok=True)
    elif args.quick:
        # A quick run only shows that every script still runs; its report
        # is written (the chart included) and removed with the directory.
        with tempfile.TemporaryDirectory(prefix="utils-bench-") as quick_out:
            status = run(args, argv, only, quick_out)
        print("quick run: its report was removed with its temporary directory")
        return status
    else:
        out = os.path.join(HERE, "results")
        os.makedirs(out, exist_ok=True)
    return run(args, argv, only, out)


def run(args, argv, only, out):
    """Runs the scripts of only and writes the report into out."""
    timing.QUICK = args.quick
    report = {"header": timing.header(), "command": " ".join(["tools/bench", *(argv or sys.argv[1:])]),
              "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M"),
              "scripts": {}, "results": []}
    kept, logs = [], {}
    old_path = os.path.join(out, "benchmarks.json")
    if args.only and os.path.exists(old_path):
        with open(old_path) as f:
            old = json.load(f)
        logs = read_log(os.path.join(out, "benchmarks.log"))
        for script, s in old["scripts"].items():
            if script not in (SCRIPTS[n] for n in only):
                report["scripts"][script] = s
                kept += [r for r in old["results"] if r["script"] == script]

    failed = []
    with tempfile.TemporaryDirectory(prefix="utils-bench-parts-") as parts:
        for name in only:
            script = SCRIPTS[name]
            fragment = os.path.join(parts, name + ".json")
            logs[script] = []
            ok, seconds = run_script(script, fragment, args.quick, logs[script])
            if not ok or not os.path.exists(fragment):
                failed.append(script)
                continue
            with open(fragment) as f:
                part = json.load(f)
            report["scripts"][script] = {"header": part["header"], "seconds": round(seconds, 1),
                                         "command": report["command"], "date": report["date"]}
            report["results"] += [dict(r, script=script) for r in part["results"]]
    if failed:
        print(f"FAILED: {', '.join(failed)}; nothing written to {out}", file=sys.stderr)
        return 1
    order = [SCRIPTS[n] for n in SCRIPTS]
    report["results"] = sorted(kept + report["results"], key=lambda r: order.index(r["script"]))
    report["scripts"] = {s: report["scripts"][s] for s in order if s in report["scripts"]}
    report["seconds"] = sum(s["seconds"] for s in report["scripts"].values())
    log = [line for s in order if s in logs for line in logs[s] + ["\n"]]
    write_report(report, out, args.no_chart, log)
    return 0


def read_log(path):
    """A report's log cut into the part of each script (each part ends with
    the line run_script() adds)."""
    logs, part = {}, []
    if not os.path.exists(path):
        return logs
    with open(path) as f:
        for line in f:
            if part or line.strip():  # parts are written with a blank line between
                part.append(line)
            if line.startswith("-- bench_") and ": exit status" in line:
                logs[line[3:line.index(":")]] = part
                part = []
    return logs


def write_report(report, out, no_chart, log):
    os.makedirs(out, exist_ok=True)
    if not no_chart:
        chart(report, os.path.join(out, "benchmarks.png"))
    with open(os.path.join(out, "benchmarks.json"), "w") as f:
        json.dump(report, f, indent=1)
        f.write("\n")
    with open(os.path.join(out, "benchmarks.md"), "w") as f:
        f.write(markdown(report) + "\n")
    if log is not None:
        with open(os.path.join(out, "benchmarks.log"), "w") as f:
            f.writelines(log)
    print(f"report in {out}: benchmarks.json, benchmarks.md"
          + ("" if no_chart else ", benchmarks.png") + ("" if log is None else ", benchmarks.log")
          + f" ({report['seconds']:.0f} s of benchmarks)")


if __name__ == "__main__":
    sys.exit(main())
