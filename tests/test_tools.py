"""Every script in tools/ answers -h and --help with its usage and exits 0,
before it builds, installs or runs anything."""
import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
TOOLS = sorted(p.name for p in (ROOT / "tools").iterdir() if p.is_file() and os.access(p, os.X_OK))


@pytest.mark.parametrize("flag", ["-h", "--help"])
@pytest.mark.parametrize("name", TOOLS)
def test_help_prints_usage_and_starts_nothing(name, flag, tmp_path):
    build = tmp_path / "build"
    # Every script that builds puts its trees under UTILS_BUILD_DIR; one that
    # started work would create it.
    env = dict(os.environ, UTILS_BUILD_DIR=str(build))
    done = subprocess.run([str(ROOT / "tools" / name), flag], capture_output=True, text=True,
                          env=env, cwd=tmp_path, timeout=60)
    assert done.returncode == 0, (name, flag, done.stderr)
    assert done.stdout.strip(), (name, flag)
    assert not build.exists(), (name, flag)
    assert list(tmp_path.iterdir()) == [], (name, flag)


def test_bench_help_lists_the_interpreter_option():
    done = subprocess.run([str(ROOT / "tools" / "bench"), "--help"], capture_output=True,
                          text=True, check=True, timeout=60)
    assert "--python PY" in done.stdout


JUNIT = """<?xml version="1.0" encoding="utf-8"?><testsuites><testsuite name="pytest">
<testcase classname="" name="tests.test_dask_recipe" file="tests/test_dask_recipe.py">
<skipped message="collection skipped">('/src/tests/test_dask_recipe.py', 16, "Skipped: no scheduler (pip install '.[dask]')")</skipped></testcase>
<testcase classname="tests.test_x" name="test_y[3]" file="tests/test_x.py"><skipped message="no g++ on PATH">skip</skipped></testcase>
<testcase classname="tests.test_x.TestZ" name="test_w" file="tests/test_x.py"><failure message="assert 1 == 2">trace</failure></testcase>
<testcase classname="tests.test_x" name="test_v" file="tests/test_x.py"/>
</testsuite></testsuites>
"""


def test_junit_counts_names_each_skip_and_failure_by_its_id_and_reason(tmp_path):
    report = tmp_path / "r.xml"
    report.write_text(JUNIT)
    done = subprocess.run([str(ROOT / "tools" / "junit-counts"), str(report)], capture_output=True,
                          text=True, check=True, timeout=60)
    assert done.stdout.split() == ["1", "1", "2"]
    assert done.stderr.splitlines() == [
        "   skipped tests/test_dask_recipe.py: no scheduler (pip install '.[dask]')",
        "   skipped tests/test_x.py::test_y[3]: no g++ on PATH",
        "   FAILED  tests/test_x.py::TestZ::test_w: assert 1 == 2",
    ]
