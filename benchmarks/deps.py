"""Installs the `bench` extra's packages (pyproject.toml) into this
interpreter's venv when one it needs is missing: SciPy for the peers (not on
PyPy, which has no SciPy wheel) and matplotlib for the chart (not with
--no-chart). Only the missing packages' requirements are passed to pip, with
the pins and markers of pyproject.toml; the module itself is not reinstalled.

    python benchmarks/deps.py --install [--no-chart]"""
import argparse
import ast
import importlib.util
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def bench_requirements():
    """The requirement strings of the `bench` extra."""
    with open(os.path.join(ROOT, "pyproject.toml")) as f:
        text = f.read()
    match = re.search(r"^bench\s*=\s*(\[.*?\])", text, re.M | re.S)
    if not match:
        raise SystemExit("pyproject.toml has no `bench` extra")
    return ast.literal_eval(match.group(1))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--install", action="store_true", help="install what is missing")
    parser.add_argument("--no-chart", action="store_true", help="matplotlib is not needed")
    args = parser.parse_args()
    needed = [] if sys.implementation.name == "pypy" else ["scipy"]
    if not args.no_chart:
        needed.append("matplotlib")
    missing = [m for m in needed if importlib.util.find_spec(m) is None]
    if not missing:
        return 0
    reqs = [r for r in bench_requirements()
            if re.match(r"[A-Za-z0-9_.-]+", r).group(0).lower() in missing]
    if not args.install:
        print("missing: " + " ".join(missing))
        return 1
    if sys.prefix == getattr(sys, "base_prefix", sys.prefix):
        print(f"{sys.executable} lacks {' and '.join(missing)} and is not a venv's "
              "interpreter; install them (pip install \".[bench]\") or pass a venv's python",
              file=sys.stderr)
        return 1
    print(f"installing the bench extra's {' and '.join(missing)} into {sys.prefix}", flush=True)
    return subprocess.call([sys.executable, "-m", "pip", "install", "-q", *reqs])


if __name__ == "__main__":
    sys.exit(main())
