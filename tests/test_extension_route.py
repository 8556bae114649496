"""The extension-module route to the kernels: tests/extension/, a Python
extension in plain C-API that links condensed_utils::utils, configured with
find_package(condensed_utils) and built for this interpreter as
docs/native.md says. It must take its kernels from the object that
`import utils` loaded, and give the module's results."""
import array
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import sysconfig

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import utils
from test_native_package import MODULE, ROOT, run, same_standard_library, tool

SOURCE = ROOT / "tests" / "extension"
INT32 = st.integers(-2**31, 2**31 - 1)
# The kernels that myext calls, by their mangled names.
CALLED = {"_Z11unary_indexiii", "_Z7reorderPiS_iPf"}
# Named with this interpreter's suffix, or Python would not import it.
FILE_NAME = "myext" + sysconfig.get_config_var("EXT_SUFFIX")


def require_compiler():
    """Skips unless CMake will find a C++ compiler: $CXX, or one of the
    names it tries on the PATH."""
    names = os.environ.get("CXX", "").split()[:1] or ["c++", "g++", "clang++"]
    if not any(shutil.which(name) for name in names):
        pytest.skip(f"no C++ compiler on PATH (looked for {', '.join(names)})")


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    """The directory where tests/extension was built, with myext in it."""
    cmake = tool("cmake")
    require_compiler()
    build = tmp_path_factory.mktemp("extension")
    cmake_dir = run(sys.executable, "-m", "condensed_utils", "--cmakedir").strip()
    # A compiler flag given to the Python build (sanitizers, say) is not the
    # extension's business.
    env = {k: v for k, v in os.environ.items() if k not in ("CXXFLAGS", "LDFLAGS")}
    run(cmake, "-S", str(SOURCE), "-B", str(build), f"-Dcondensed_utils_DIR={cmake_dir}",
        f"-DPython_EXECUTABLE={sys.executable}", "-DCMAKE_BUILD_TYPE=Release",
        "-DCMAKE_COMPILE_WARNING_AS_ERROR=ON", *same_standard_library(), env=env)
    run(cmake, "--build", str(build), env=env)
    assert (build / FILE_NAME).is_file(), sorted(p.name for p in build.iterdir())
    return build


@pytest.fixture(scope="module")
def myext(built):
    """myext imported into this process, after `import utils`."""
    found = importlib.util.spec_from_file_location("myext", built / FILE_NAME)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


# ---- which object it binds to --------------------------------------------------------------

def needed(path):
    dynamic = run(tool("readelf"), "-d", path)
    return [line.split("[", 1)[1].rstrip("]") for line in dynamic.splitlines() if "(NEEDED)" in line]


def test_the_extension_links_the_module_by_its_path_and_holds_no_kernel(built):
    path = str(built / FILE_NAME)
    assert [os.path.realpath(n) for n in needed(path) if "utils" in n] == [MODULE]
    assert CALLED <= set(run(tool("nm"), "-D", "--undefined-only", path).split())
    defined = run(tool("nm"), "-D", "--defined-only", path).split()
    assert [s for s in defined if s.startswith(("_Z", "PyInit"))] == ["PyInit_myext"]
    # The kernels' exceptions cross into it: one C++ standard library for both.
    cxx = ("libstdc++.so", "libc++.so")
    assert ({n for n in needed(path) if n.startswith(cxx)}
            == {n for n in needed(MODULE) if n.startswith(cxx)} != set())


# A script for a fresh interpreter: imports in the order given, calls both
# kernels, then prints its memory map.
BINDING_SCRIPT = """
import array, sys
for name in sys.argv[1:]:
    __import__(name)
import myext
keys, values = array.array("i", [3, 1, 2]), array.array("i", [30, 10, 20])
myext.sort(keys, values)
print(myext.unary_index(1, 3, 4), keys.tolist(), values.tolist())
print(open("/proc/self/maps").read())
"""
BINDING = re.compile(r"binding file (.+?) \[\d+\] to (.+?) \[\d+\]: normal symbol `([^']+)'")


@pytest.mark.parametrize("order", [["utils", "myext"], ["myext", "utils"]],
                         ids=["utils-first", "myext-first"])
@pytest.mark.parametrize("decoy", [False, True], ids=["no-decoy", "decoy-on-LD_LIBRARY_PATH"])
def test_the_extension_binds_to_the_object_that_import_utils_loads(built, tmp_path, order, decoy):
    """In either import order the loader binds myext's calls to the very
    file that `import utils` loads (its own account, LD_DEBUG=bindings) and
    maps that file once; a copy of the module under the same name on
    LD_LIBRARY_PATH changes nothing, as the extension links it by path."""
    env = dict(os.environ, PYTHONPATH=str(built), LD_DEBUG="bindings")
    env.pop("LD_DEBUG_OUTPUT", None)
    if decoy:
        shutil.copy(MODULE, tmp_path)
        env["LD_LIBRARY_PATH"] = os.pathsep.join(filter(None, [str(tmp_path),
                                                               env.get("LD_LIBRARY_PATH")]))
    done = subprocess.run([sys.executable, "-c", BINDING_SCRIPT, *order], env=env,
                          capture_output=True, text=True, check=True, timeout=120)
    first, maps = done.stdout.split("\n", 1)
    assert first == "4 [1, 2, 3] [10, 20, 30]"
    targets = {}
    for line in done.stderr.splitlines():
        match = BINDING.search(line)
        if match and os.path.basename(match.group(1)).startswith("myext."):
            targets[match.group(3)] = os.path.realpath(match.group(2))
    assert {s: targets.get(s) for s in CALLED} == {s: MODULE for s in CALLED}
    name = os.path.basename(MODULE)
    mapped = {os.path.realpath(line.split(None, 5)[5].strip()) for line in maps.splitlines()
              if len(line.split(None, 5)) == 6 and line.rstrip().endswith("/" + name)}
    assert mapped == {MODULE}


# ---- unary_index ---------------------------------------------------------------------------

@pytest.mark.parametrize("i, j, n", [(1, 3, 4), (3, 1, 4), (2, 2, 4), (0, 69999, 70000),
                                     (-1, 5, 10), (7, 12, 10), (65534, 65535, 65536),
                                     (2**31 - 1, 0, 2**31 - 1), (-2**31, -2**31, 0)])
def test_unary_index_gives_the_modules_index(myext, i, j, n):
    assert myext.unary_index(i, j, n) == utils._unary_index(i, j, n)


@pytest.mark.parametrize("i, j, n", [(69998, 69999, 70000), (-70000, 0, 70000), (-2**31, 0, 5)])
def test_unary_index_overflow_is_the_modules_overflow_error(myext, i, j, n):
    with pytest.raises(OverflowError) as expected:
        utils._unary_index(i, j, n)
    with pytest.raises(OverflowError) as raised:
        myext.unary_index(i, j, n)
    assert str(raised.value) == str(expected.value)


@settings(deadline=None)
@given(INT32, INT32, INT32)
def test_unary_index_agrees_with_the_module_everywhere(myext, i, j, n):
    try:
        expected = utils._unary_index(i, j, n)
    except OverflowError as e:
        with pytest.raises(OverflowError, match=re.escape(str(e))):
            myext.unary_index(i, j, n)
    else:
        assert myext.unary_index(i, j, n) == expected


@pytest.mark.parametrize("args, error, message", [
    ((1.5, 2, 3), TypeError, "integer"),
    (("1", 2, 3), TypeError, "integer"),
    ((None, 2, 3), TypeError, "integer"),
    ((2**31, 0, 3), OverflowError, "signed integer is greater than maximum"),
    ((0, -2**31 - 1, 3), OverflowError, "signed integer is less than minimum"),
    ((1, 2), TypeError, "unary_index() takes exactly 3 arguments (2 given)"),
])
def test_unary_index_refuses_what_is_not_three_ints(myext, args, error, message):
    with pytest.raises(error) as raised:
        myext.unary_index(*args)
    assert message in str(raised.value)


# ---- sort ----------------------------------------------------------------------------------

def keys_of(case):
    rng = np.random.default_rng(0)
    return {
        "three": [3, 1, 2],
        "empty": [],
        "signed-extremes": [0, -1, -2**31, 2**31 - 1],
        "ties-in-16": [2, 1, 2, 1],
        "17-equal": [5] * 17,
        "17-alternating": [i % 2 for i in range(17)],
        "5000-few-keys": rng.integers(-20, 20, 5000).tolist(),
        "5000-int32": rng.integers(-2**31, 2**31, 5000).tolist(),
    }[case]


@pytest.mark.parametrize("case", ["three", "empty", "signed-extremes", "ties-in-16", "17-equal",
                                  "17-alternating", "5000-few-keys", "5000-int32"])
def test_sort_is_the_modules_reorder_in_place(myext, case):
    keys = np.array(keys_of(case), dtype=np.int32)
    values = np.arange(10, 10 + len(keys), dtype=np.int32)
    k, v = keys.copy(), values.copy()
    assert utils._reorder(k, v) == 0
    assert myext.sort(keys, values) is None
    # Ties included: the same kernel, so the same order of equal keys.
    assert np.array_equal(keys, k) and np.array_equal(values, v), case
    assert np.array_equal(keys, np.sort(keys_of(case)).astype(np.int32))


@settings(deadline=None)
@given(st.lists(INT32, max_size=60))
def test_sort_agrees_with_the_module_on_any_keys(myext, keys):
    keys = np.array(keys, dtype=np.int32)
    values = np.arange(len(keys), dtype=np.int32)[::-1].copy()
    k, v = keys.copy(), values.copy()
    utils._reorder(k, v)
    myext.sort(keys, values)
    assert np.array_equal(keys, k) and np.array_equal(values, v)


def test_sort_writes_the_callers_buffers_and_nothing_around_them(myext):
    """A contiguous slice is sorted where it is; any buffer of native int32
    (array.array, a memoryview) is taken as well as a NumPy array."""
    base = np.array([9, 9, 4, 2, 7, 1, 9, 9], dtype=np.int32)
    values = array.array("i", [40, 20, 70, 10])
    myext.sort(base[2:6], memoryview(values))
    assert base.tolist() == [9, 9, 1, 2, 4, 7, 9, 9]
    assert values.tolist() == [10, 20, 40, 70]


def read_only(a):
    a.flags.writeable = False
    return a


I32 = np.int32
# Each case builds fresh (keys, values) from a shared buffer `b` of 8 int32.
BAD_SORTS = [
    ("keys a list", lambda b: ([3, 1, 2], b[:3]), TypeError,
     "sort: keys must be an int32 array, not list"),
    ("values int64", lambda b: (b[:3], np.arange(3)), TypeError,
     "sort: values must hold int32 (format 'i'), not format 'l'"),
    ("keys float32", lambda b: (np.ones(3, np.float32), b[:3]), TypeError, "not format 'f'"),
    ("keys big-endian", lambda b: (b[:3].astype(">i4"), b[3:6]), TypeError, "not format '>i'"),
    ("keys bytes", lambda b: (bytes(12), b[:3]), TypeError, "not format 'B'"),
    ("keys 0-d", lambda b: (np.array(3, I32), np.array(1, I32)), ValueError,
     "sort: keys must be one-dimensional, not 0-dimensional"),
    ("values 2-d", lambda b: (b[:4], b[4:].reshape(2, 2)), ValueError,
     "sort: values must be one-dimensional, not 2-dimensional"),
    ("keys strided", lambda b: (b[::2], b[1:5].copy()), ValueError,
     "sort: keys must be C-contiguous"),
    ("keys misaligned", lambda b: (np.frombuffer(bytearray(13), I32, offset=1), b[:3]),
     ValueError, "sort: keys is not aligned to 4 bytes"),
    ("values read-only", lambda b: (b[:3], read_only(b[3:6].copy())), ValueError,
     "sort: values is read-only; it is sorted in place"),
    ("lengths differ", lambda b: (b[:4], b[4:7]), ValueError,
     "sort: keys has 4 elements and values 3; pass as many"),
    ("one array twice", lambda b: (b, b), ValueError, "sort: keys and values share memory"),
    ("overlapping views", lambda b: (b[:4], b[3:7]), ValueError, "share memory"),
]


def contents(x):
    return list(x) if isinstance(x, list) else bytes(memoryview(x))


@pytest.mark.parametrize("make, error, message", [c[1:] for c in BAD_SORTS],
                         ids=[c[0] for c in BAD_SORTS])
def test_sort_refuses_bad_buffers_and_writes_nothing(myext, make, error, message):
    base = np.array([5, 3, 8, 1, 7, 2, 6, 4], dtype=I32)
    keys, values = make(base)
    before = [contents(x) for x in (base, keys, values)]
    with pytest.raises(error) as raised:
        myext.sort(keys, values)
    assert message in str(raised.value)
    assert [contents(x) for x in (base, keys, values)] == before


@pytest.mark.parametrize("values, error, message", [
    ([1, 2, 3], TypeError, "sort: values must be an int32 array, not list"),
    (array.array("d", [1.0, 2.0, 3.0]), TypeError, "sort: values must hold int32"),
    (array.array("i", [1, 2]), ValueError, "sort: keys has 3 elements and values 2"),
], ids=["list", "doubles", "short"])
def test_sort_releases_the_buffers_it_took_when_it_refuses(myext, values, error, message):
    """array.array cannot grow while a buffer of it is held: a refused call
    must let go of keys, whose buffer it took before finding values bad,
    and of values."""
    keys = array.array("i", [3, 1, 2])
    with pytest.raises(error, match=re.escape(message)):
        myext.sort(keys, values)
    keys.append(0)
    if isinstance(values, array.array):
        values.append(values[0])
    myext.sort(keys, array.array("i", [30, 10, 20, 0]))
    keys.append(5)
    assert keys.tolist() == [0, 1, 2, 3, 5]


def test_sort_takes_exactly_two_arguments(myext):
    keys = np.array([2, 1], dtype=I32)
    with pytest.raises(TypeError, match=re.escape("sort() takes exactly 2 arguments (1 given)")):
        myext.sort(keys)
    assert keys.tolist() == [2, 1]


# ---- the documentation ---------------------------------------------------------------------

def test_the_docs_quote_the_files_that_this_test_builds():
    """Every CMake and C++ block of the section in docs/native.md is a
    verbatim piece of tests/extension, so the docs show what is tested."""
    text = (ROOT / "docs" / "native.md").read_text()
    assert "\n## A Python extension module\n" in text
    section = text.split("\n## A Python extension module\n", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"```(cmake|c\+\+)\n(.*?)```", section, re.S)
    files = {"cmake": "CMakeLists.txt", "c++": "myext.cpp"}
    assert sorted({lang for lang, _ in blocks}) == sorted(files)
    for lang, block in blocks:
        assert block in (SOURCE / files[lang]).read_text(), block
