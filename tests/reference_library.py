"""The plain native references (tests/native/literal_reorder.hpp) as a
shared library reached with ctypes, built on first use with CMake in the
module's own release configuration, so that tests and benchmarks compare the
module with code compiled the same way."""
import ctypes
import fcntl
import functools
import os
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def build_library():
    """Builds the library (CMake only relinks it when a source changed) and
    returns its path."""
    build = os.path.join(os.environ.get("UTILS_BUILD_DIR", os.path.join(ROOT, "build")),
                         "reference")
    os.makedirs(build, exist_ok=True)
    # Test processes running side by side share the build: one builds while
    # the others wait, so that none loads a library still being linked.
    with open(os.path.join(build, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        subprocess.run(["cmake", "-S", ROOT, "-B", build, "-DUTILS_MODULE=OFF",
                        "-DUTILS_REFERENCE=ON", "-DCMAKE_BUILD_TYPE=Release"],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", build, "--target", "utils_reference"],
                       check=True, stdout=subprocess.DEVNULL)
    return os.path.join(build, "libutils_reference.so")


def _missing_tools():
    """What the build needs and the PATH lacks: CMake takes $CXX, else the
    first C++ compiler it knows by name."""
    compiler = os.environ.get("CXX") or any(shutil.which(c) for c in ("c++", "g++", "clang++"))
    return [name for name, found in [("cmake", shutil.which("cmake")), ("C++ compiler", compiler)]
            if not found]


@functools.lru_cache(maxsize=None)
def _library():
    # A test run without a compiler (an installed wheel's, say) is given a
    # library built beforehand, by `python tests/reference_library.py`.
    path = os.environ.get("UTILS_REFERENCE_LIBRARY")
    if not path:
        missing = _missing_tools()
        if missing:
            import pytest  # a skip for a test; a benchmark stops with the reason

            pytest.skip(f"no {' or '.join(missing)} on PATH to build the reference sort "
                        "(tests/native/literal_reorder.hpp), and no UTILS_REFERENCE_LIBRARY "
                        "naming a build of it")
        path = build_library()
    return ctypes.CDLL(path)


def literal_reorder_function():
    """The raw literal_reorder_c(keys*, values*, n, data*) entry point."""
    fn = _library().literal_reorder_c
    fn.restype = ctypes.c_int
    fn.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p]
    return fn


def literal_reorder(keys, values, data=None):
    """The literal index sort in place on int32 keys and values (and float32
    data, whose length is then the count), as std::sort leaves them."""
    n = len(keys) if data is None else len(data)
    fn = literal_reorder_function()
    assert fn(keys.ctypes.data, values.ctypes.data, n,
              None if data is None else data.ctypes.data) == 0


def simd_level():
    """The vector level that the kernels' dispatch chooses on this machine:
    sse2, avx2 or avx512, capped by UTILS_SIMD_MAX (core/simd/dispatch.hpp)."""
    fn = _library().simd_level_c
    fn.restype = ctypes.c_char_p
    return fn().decode()


if __name__ == "__main__":
    if len(sys.argv) != 1:
        sys.exit("usage: python tests/reference_library.py  (builds the library, prints its path)")
    print(build_library())
