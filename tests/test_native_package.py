"""The installed native interface: the paths condensed_utils reports, its
command line, the compiled rank_rows holding no kernel of its own, and a
C++ consumer configured with CMake's find_package(condensed_utils), built
and loaded into this process after `import utils`."""
import ctypes
import json
import os
import pathlib
import shlex
import shutil
import subprocess
import sys
import sysconfig
import textwrap

import numpy as np
import pytest

import condensed_utils
import utils
from condensed_utils import rank_rows

ROOT = pathlib.Path(__file__).resolve().parent.parent
MODULE = os.path.realpath(utils.__file__)
RANK = os.path.realpath(condensed_utils._rank.__file__)
# The exported kernels, by the names native callers link to.
KERNEL_SYMBOLS = ["_Z11unary_indexiii", "_Z12paired_indexii", "_Z12unary_vectorii", "_Z5rangePii",
                  "_Z7inversePiPfS_i", "_Z4swapPiS_i", "_Z4swapPfPii", "_Z7reorderPiS_iPf",
                  "_Z10_rank_dataPfS_iiiPii", "_Z9rank_dataPfS_iiPiii"]


def run(*cmd, **kwargs):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kwargs).stdout


def test_paths():
    header = pathlib.Path(condensed_utils.get_include()) / "condensed_utils" / "utils.hpp"
    assert header.read_bytes() == (ROOT / "core" / "utils.hpp").read_bytes()
    cmake = pathlib.Path(condensed_utils.get_cmake_dir())
    assert (cmake / "condensed_utilsConfig.cmake").is_file()
    assert (cmake / "condensed_utilsConfigVersion.cmake").is_file()
    assert os.path.realpath(condensed_utils.get_library()) == MODULE


def script_path():
    return pathlib.Path(sysconfig.get_path("scripts")) / "condensed-utils-config"


@pytest.mark.parametrize("flags, expected", [
    (["--includes"], lambda: [shlex.quote("-I" + condensed_utils.get_include())]),
    (["--cmakedir"], lambda: [condensed_utils.get_cmake_dir()]),
    (["--library"], lambda: [shlex.quote(condensed_utils.get_library())]),
    (["--includes", "--library"],
     lambda: [shlex.quote("-I" + condensed_utils.get_include()),
              shlex.quote(condensed_utils.get_library())]),
])
def test_command_line(flags, expected):
    assert run(sys.executable, "-m", "condensed_utils", *flags) == " ".join(expected()) + "\n"
    assert run(str(script_path()), *flags) == " ".join(expected()) + "\n"


@pytest.fixture
def spaced_site(tmp_path):
    """A directory with a space in its path that holds the installed package
    and module (as links, which the package's paths do not resolve), as an
    install into such a venv would."""
    package = os.path.dirname(condensed_utils.__file__)
    if package != os.path.dirname(condensed_utils._rank.__file__):
        pytest.skip("an editable install, whose package is in the source tree")
    site = tmp_path / "a venv" / "site packages"
    site.mkdir(parents=True)
    (site / "condensed_utils").symlink_to(package)
    (site / os.path.basename(utils.__file__)).symlink_to(MODULE)
    return site


def test_command_line_quotes_paths_for_a_shell(spaced_site):
    env = dict(os.environ, PYTHONPATH=str(spaced_site))
    printed = run(sys.executable, "-m", "condensed_utils", "--includes", "--library", env=env)
    assert shlex.split(printed) == ["-I" + str(spaced_site / "condensed_utils" / "include"),
                                    str(spaced_site / os.path.basename(utils.__file__))]


def test_the_documented_compile_line_builds_from_a_path_with_a_space(spaced_site, tmp_path):
    """The docs' eval "g++ ... $(... --includes) ... $(... --library) ..."
    line, run by a shell, from a site-packages path with a space."""
    compiler = tool("g++")
    source = tmp_path / "mylib.cpp"
    source.write_text("#include <condensed_utils/utils.hpp>\n"
                      "int mylib_index(int i, int j, int n) { return unary_index(i, j, n); }\n")
    config = f"{shlex.quote(sys.executable)} -m condensed_utils"
    line = (f'eval "{compiler} -std=c++17 -shared -fPIC $({config} --includes) mylib.cpp '
            f'$({config} --library) -o libmylib.so"')
    subprocess.run(["bash", "-c", line], cwd=tmp_path, check=True, capture_output=True,
                   env=dict(os.environ, PYTHONPATH=str(spaced_site)))
    assert (tmp_path / "libmylib.so").is_file()


def test_the_version_comes_from_the_project_file():
    """One version: pyproject.toml's, which the distribution's metadata
    carries and the package and its command line report."""
    import importlib.metadata
    import re

    declared = re.search(r'^version = "([^"]+)"$', (ROOT / "pyproject.toml").read_text(), re.M)
    assert declared, "pyproject.toml declares the version"
    assert importlib.metadata.version("condensed-utils") == declared.group(1)
    assert condensed_utils.__version__ == declared.group(1)
    for cmd in ([sys.executable, "-m", "condensed_utils"], [str(script_path())]):
        assert run(*cmd, "--version") == f"condensed-utils {declared.group(1)}\n"


def test_the_distribution_carries_its_licence():
    import importlib.metadata

    text = (ROOT / "LICENSE").read_text()
    assert text.startswith("BSD 3-Clause License") and "the condensed-utils developers" in text
    meta = importlib.metadata.metadata("condensed-utils")
    assert "License :: OSI Approved :: BSD License" in meta.get_all("Classifier")
    shipped = [f for f in importlib.metadata.files("condensed-utils") if f.name == "LICENSE"]
    assert len(shipped) == 1 and shipped[0].read_text() == text


def test_command_line_without_a_flag_fails_with_its_usage_under_its_own_name():
    """As argparse fails: the usage on stderr, naming the command as it was
    run (not __main__.py), and status 2."""
    done = subprocess.run([sys.executable, "-m", "condensed_utils"], capture_output=True, text=True)
    assert done.returncode == 2 and done.stdout == "", done
    assert done.stderr.startswith("usage: python -m condensed_utils ") and "--cmakedir" in done.stderr
    assert "python -m condensed_utils: error: one of --includes" in done.stderr


def tool(name):
    path = shutil.which(name)
    if path is None:
        pytest.skip(f"no {name} on PATH")
    return path


def test_rank_rows_holds_no_kernel_and_leaves_the_loader_nothing_to_find():
    """_rank takes the module's kernels from the module's object: none is
    defined in it (its own ranking of float64 and of the other methods is
    local to it), and it names neither a kernel nor the module's file for
    the dynamic loader to resolve (it looks rank_data up in the object that
    `import utils` loaded), so no library path can choose another file."""
    defined = run(tool("nm"), "-D", "--defined-only", RANK).split()
    undefined = run(tool("nm"), "-D", "--undefined-only", RANK).split()
    assert not set(KERNEL_SYMBOLS) & (set(defined) | set(undefined))
    dynamic = run(tool("readelf"), "-d", RANK)
    needed = [line.split("[", 1)[1].rstrip("]") for line in dynamic.splitlines()
              if "(NEEDED)" in line]
    assert not [n for n in needed if "utils" in n], needed
    # Every kernel is in the module, which the loader mapped once.
    module_defined = set(run("nm", "-D", "--defined-only", MODULE).split())
    assert set(KERNEL_SYMBOLS) <= module_defined
    assert mapped_files(os.path.basename(MODULE)) == {MODULE}


# Run with a copy of the module on LD_LIBRARY_PATH: prints the ranks and the
# real paths of the mapped files named like the module.
DECOY_RUN = """
import os
import numpy as np
import utils
from condensed_utils import rank_rows

ranks = rank_rows(np.array([[3, 1, 2], [0, 5, 4]], np.float32), threads=2)
name = os.path.basename(utils.__file__)
with open("/proc/self/maps") as maps:
    paths = [line.split(None, 5)[5].strip() for line in maps if len(line.split(None, 5)) == 6]
print(ranks.tolist())
for path in sorted({os.path.realpath(p) for p in paths if os.path.basename(p) == name}):
    print(path)
"""


def test_rank_rows_uses_the_imported_module_whatever_the_library_path(tmp_path):
    """A file of the module's name on LD_LIBRARY_PATH (another venv's, a
    build tree's) is not mapped: rank_rows runs the kernels of the object
    that `import utils` loaded, the only file of that name in the process."""
    decoy = tmp_path / "other venv"
    decoy.mkdir()
    shutil.copy(MODULE, decoy / os.path.basename(MODULE))
    library_path = os.pathsep.join(filter(None, [str(decoy), os.environ.get("LD_LIBRARY_PATH")]))
    done = subprocess.run([sys.executable, "-c", DECOY_RUN], capture_output=True, text=True,
                          env=dict(os.environ, LD_LIBRARY_PATH=library_path), timeout=120)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "[[2.0, 0.0, 1.0], [0.0, 2.0, 1.0]]"
    assert lines[1:] == [MODULE]


def test_a_utils_py_of_the_callers_first_on_the_path_leaves_rank_rows_working(tmp_path):
    """With a utils.py of the caller's first on the path, `import utils`
    gives no extension module: rank_rows then takes its kernel from the
    module installed beside the package, loaded by its full path, which a
    library path cannot redirect either."""
    (tmp_path / "utils.py").write_text("")
    decoy = tmp_path / "other venv"
    decoy.mkdir()
    shutil.copy(MODULE, decoy / os.path.basename(MODULE))
    library_path = os.pathsep.join(filter(None, [str(decoy), os.environ.get("LD_LIBRARY_PATH")]))
    run_in = DECOY_RUN.replace("name = os.path.basename(utils.__file__)",
                               f"name = {os.path.basename(MODULE)!r}")
    done = subprocess.run([sys.executable, "-c", run_in], capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=str(tmp_path),
                                   LD_LIBRARY_PATH=library_path), timeout=120)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "[[2.0, 0.0, 1.0], [0.0, 2.0, 1.0]]"
    assert lines[1:] == [os.path.realpath(condensed_utils.get_library())]


def test_the_threaded_extension_exports_its_entry_point_alone():
    """_threaded is built from the kernels' own objects: every symbol but
    its entry point stays local, so that neither it nor a native consumer
    of the module binds to the other's copy of a kernel."""
    threaded = os.path.realpath(condensed_utils._threaded.__file__)
    defined = run(tool("nm"), "-D", "--defined-only", threaded).split()
    assert not set(KERNEL_SYMBOLS) & set(defined)
    assert [s for s in defined if s.startswith("PyInit")] == ["PyInit__threaded"]
    assert not [s for s in defined if s.startswith("_Z")], defined


def mapped_files(name):
    """The real paths of this process's mapped files called name, but for
    the extension modules of packages that happen to share the name (h5py,
    which scikit-bio imports, has a utils module of its own)."""
    with open("/proc/self/maps") as maps:
        paths = {line.split(None, 5)[5].strip() for line in maps if len(line.split(None, 5)) == 6}
    return {os.path.realpath(p) for p in paths if os.path.basename(p) == name
            and not os.path.isfile(os.path.join(os.path.dirname(p), "__init__.py"))}


# ---- a C++ consumer built with find_package(condensed_utils) -------------------------------

def same_standard_library():
    """CMake settings that build a consumer against the module's own C++
    standard library: exceptions and std types cross between the two, so a
    consumer of a module built with libc++ (clang's -stdlib=libc++) must use
    libc++ too, as the README says. Debian's default compiler uses
    libstdc++."""
    if "[libc++.so" not in run(tool("readelf"), "-d", MODULE):
        return []
    flags = "-stdlib=libc++"
    return [f"-DCMAKE_CXX_COMPILER={tool('clang++')}", f"-DCMAKE_CXX_FLAGS={flags}",
            f"-DCMAKE_SHARED_LINKER_FLAGS={flags}"]


@pytest.fixture(scope="module")
def consumer(tmp_path_factory):
    cmake = tool("cmake")
    # CMake takes $CXX, else the first C++ compiler it knows by name.
    if not (os.environ.get("CXX") or any(shutil.which(c) for c in ("c++", "g++", "clang++"))):
        pytest.skip("no C++ compiler on PATH (c++, g++ or clang++) to build the consumer")
    build = tmp_path_factory.mktemp("consumer")
    cmake_dir = run(sys.executable, "-m", "condensed_utils", "--cmakedir").strip()
    # A compiler flag given to the Python build (sanitizers, say) is not the
    # consumer's business.
    env = {k: v for k, v in os.environ.items() if k not in ("CXXFLAGS", "LDFLAGS")}
    run(cmake, "-S", str(ROOT / "tests" / "consumer"), "-B", str(build),
        f"-Dcondensed_utils_DIR={cmake_dir}", "-DCMAKE_BUILD_TYPE=Release",
        *same_standard_library(), env=env)
    run(cmake, "--build", str(build), env=env)
    path = build / "libconsumer.so"
    lib = ctypes.CDLL(str(path))
    lib.consumer_unary_index.argtypes = [ctypes.c_int] * 3 + [ctypes.POINTER(ctypes.c_int)]
    p = ctypes.c_void_p
    lib.consumer_reorder.argtypes = [p, p, ctypes.c_int, p]
    lib.consumer_rank_data.argtypes = [p, p, ctypes.c_int, ctypes.c_int, p, ctypes.c_int,
                                       ctypes.c_int]
    lib.consumer_kernel_file.restype = ctypes.c_char_p
    lib.path = path
    return lib


def test_consumer_uses_the_object_that_import_utils_loaded(consumer):
    assert os.path.realpath(consumer.consumer_kernel_file().decode()) == MODULE
    assert mapped_files(os.path.basename(MODULE)) == {MODULE}
    # The target links the file by its path (it has no SONAME to go by).
    dynamic = run(tool("readelf"), "-d", str(consumer.path))
    needed = [line.split("[", 1)[1].rstrip("]") for line in dynamic.splitlines()
              if "(NEEDED)" in line]
    assert [os.path.realpath(n) for n in needed if "utils" in n] == [MODULE]


@pytest.mark.parametrize("i, j, n", [(1, 3, 4), (3, 1, 4), (2, 2, 4), (0, 65535, 65536),
                                     (-1, 5, 10), (7, 12, 10), (0, 70000, 70000),
                                     (2**31 - 1, 0, 2**31 - 1)])
def test_consumer_unary_index(consumer, i, j, n):
    out = ctypes.c_int(-12345)
    status = consumer.consumer_unary_index(i, j, n, ctypes.byref(out))
    try:
        expected = utils._unary_index(i, j, n)
    except OverflowError:
        assert status == 1
    else:
        assert status == 0 and out.value == expected


@pytest.mark.parametrize("n", [0, 1, 16, 17, 5000])
def test_consumer_reorder(consumer, n):
    rng = np.random.default_rng(n)
    keys = rng.integers(-50, 50, n).astype(np.int32)
    values = np.arange(n, dtype=np.int32)
    data = rng.standard_normal(n).astype(np.float32)
    k, v, d = keys.copy(), values.copy(), data.copy()
    assert consumer.consumer_reorder(keys.ctypes.data, values.ctypes.data, n, data.ctypes.data) == 0
    utils._reorder_data(k, v, d)
    assert np.array_equal(keys, k) and np.array_equal(values, v) and np.array_equal(data, d)
    assert (np.diff(keys) >= 0).all()


@pytest.mark.parametrize("rows, cols, threads", [(1, 5, 1), (50, 40, 3), (7, 300, 7), (0, 4, 1)])
def test_consumer_rank_data(consumer, rows, cols, threads):
    rng = np.random.default_rng(rows * cols)
    m = rng.random((rows, cols), dtype=np.float32)
    out = np.full_like(m, -1.0)
    assert consumer.consumer_rank_data(m.ctypes.data, out.ctypes.data, cols, rows, None, 0,
                                       threads) == 0
    assert np.array_equal(out, np.argsort(np.argsort(m, axis=1), axis=1))
    assert np.array_equal(out, rank_rows(m))
    # With a subset only the listed cells are written.
    subset = np.array([3, 0, 2], dtype=np.int32)
    out = np.full_like(m, -1.0)
    assert consumer.consumer_rank_data(m.ctypes.data, out.ctypes.data, cols, rows,
                                       subset.ctypes.data, 3, threads) == 0
    assert np.array_equal(out[:, subset], rank_rows(m, subset))
    assert (np.delete(out, subset, axis=1) == -1.0).all()
    # A negative count is the kernel's std::length_error, caught natively.
    assert consumer.consumer_rank_data(m.ctypes.data, out.ctypes.data, -1, rows, None, 0, 1) == -1


# ---- the types -----------------------------------------------------------------------------

RUNTIME = textwrap.dedent("""
    import json, sys
    import numpy as np
    import utils
    import condensed_utils
    for _ in range(3):  # the kernels of both objects, several times
        keys = np.arange(300_000, dtype=np.int32)[::-1].copy()
        utils._reorder(keys, keys.copy())
        condensed_utils.reorder(keys, keys.copy(), threads=2)
    print(json.dumps(condensed_utils.runtime_info()))
""")


@pytest.mark.parametrize("cap, known", [
    (None, True), ("sse2", True), ("AVX2", True), ("Avx512", True), ("avx-2", False),
    ("baseline", False),
])
def test_runtime_info_reports_the_level_the_cap_and_the_threads(cap, known):
    """The vector level after UTILS_SIMD_MAX, read in any case; a cap that
    names no level caps at sse2 and is said on stderr, once per loaded
    object of the kernels (the module's and the package's), not per call."""
    env = {k: v for k, v in os.environ.items() if k not in ("UTILS_SIMD_MAX", "OMP_NUM_THREADS")}
    if cap is not None:
        env["UTILS_SIMD_MAX"] = cap
    env["OMP_NUM_THREADS"] = "2"
    done = subprocess.run([sys.executable, "-c", RUNTIME], capture_output=True, text=True,
                          env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    info = json.loads(done.stdout)
    levels = ["sse2", "avx2", "avx512"]
    assert info["version"] == condensed_utils.__version__
    assert info["cpu_level"] in levels and info["cap_known"] is known
    assert info["cap"] == cap
    want = info["cpu_level"] if cap is None else (
        min(info["cpu_level"], cap.lower(), key=levels.index) if known else "sse2")
    assert info["level"] == want
    assert info["omp_num_threads"] == 2 and info["default_threads"] == min(2, info["cores"])
    warnings = [line for line in done.stderr.splitlines() if "UTILS_SIMD_MAX" in line]
    if known:
        assert warnings == []
    else:
        assert 1 <= len(warnings) <= 2, done.stderr
        assert warnings[0] == (f"utils: UTILS_SIMD_MAX={cap} names no vector level (sse2, avx2 or "
                               "avx512, in any case); the kernels run at the baseline, sse2")


def test_info_prints_the_runtime():
    done = subprocess.run([sys.executable, "-m", "condensed_utils", "--info"], capture_output=True,
                          text=True, env=dict(os.environ, OMP_NUM_THREADS="3"))
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == f"condensed-utils {condensed_utils.__version__}"
    assert lines[1].startswith("vector level: ") and "this CPU: " in lines[1]
    assert lines[3].startswith("threads: ") and "(OMP_NUM_THREADS=3)" in lines[3]
