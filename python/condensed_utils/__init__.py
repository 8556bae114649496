"""The native interface of the `utils` module, and row ranking built on it.

get_include() and get_cmake_dir() are what a C++ build needs to call the
kernels that the `utils` shared object exports (see the README, "Native
code"); rank_rows() is such a caller, for Python, and reorder() and
quadrate() are the module's _reorder / _reorder_data and _quadrate on
several threads, with the same results; nearest() gives the k nearest
items of rows of a condensed vector without expanding the rows; take()
gathers the condensed vector of chosen or permuted items, and
permuted_dots() the dot products of permutation tests (the Mantel test,
PERMANOVA) without the permuted vectors."""
import importlib.machinery
import os
from typing import Dict, List, cast
from importlib.metadata import version as _distribution_version

# The module first: _rank takes rank_data from the object it loaded.
import utils as _utils  # noqa: F401
from . import _rank
from ._functions import nearest, permuted_dots, quadrate, rank_rows, reorder, take
from ._threaded import _runtime

# The distribution's version, kept in pyproject.toml alone. The module
# `utils` has no attribute for it (it offers its seven functions and its
# constant, nothing more): importlib.metadata.version("condensed-utils")
# reads it for either.
__version__: str = _distribution_version("condensed-utils")

__all__ = ["__version__", "get_cmake_dir", "get_include", "get_library", "nearest", "permuted_dots",
           "quadrate", "rank_rows", "reorder", "runtime_info", "show_runtime", "take"]

# The header, the CMake files and the compiled parts are installed beside
# _rank, and the module one directory up. That is where this file is too,
# but not in an editable install, which runs this file from the source tree
# and keeps what the build installed in site-packages.
_HERE = os.path.dirname(os.path.abspath(_rank.__file__))


def runtime_info() -> Dict[str, object]:
    """What the kernels run with here, as a dict: the package's version; the
    vector level they chose (``level``: sse2, avx2 or avx512), the widest
    this CPU and OS allow (``cpu_level``) and the CPU features that choice
    looked at; the ``UTILS_SIMD_MAX`` cap if one is set (``cap``, and
    ``cap_known``: whether it names a level; one that does not caps at
    sse2); the cores this process may run on, ``OMP_NUM_THREADS`` if it is
    a positive int, and the thread count that ``threads=None`` means."""
    info: Dict[str, object] = {"version": __version__}
    info.update(_runtime())
    return info


def show_runtime() -> None:
    """Prints runtime_info(), as numpy.show_runtime() does NumPy's."""
    info = runtime_info()
    cap = info["cap"]
    if cap is None:
        capped = "no cap"
    elif info["cap_known"]:
        capped = f"capped by UTILS_SIMD_MAX={cap}"
    else:
        capped = f"UTILS_SIMD_MAX={cap} names no level (sse2, avx2, avx512): capped at sse2"
    omp = info["omp_num_threads"]
    features = " ".join(cast(List[str], info["cpu_features"]))
    print(f"condensed-utils {info['version']}\n"
          f"vector level: {info['level']} (this CPU: {info['cpu_level']}; {capped})\n"
          f"CPU features: {features or 'none looked at'}\n"
          f"threads: {info['default_threads']} by default, of {info['cores']} cores available"
          + (f" (OMP_NUM_THREADS={omp})" if omp is not None else ""))


def get_include() -> str:
    """The directory to put on the include path for
    ``#include <condensed_utils/utils.hpp>``."""
    return os.path.join(_HERE, "include")


def get_cmake_dir() -> str:
    """The directory of condensed_utilsConfig.cmake, for
    ``-Dcondensed_utils_DIR=...`` and ``find_package(condensed_utils CONFIG)``."""
    return os.path.join(_HERE, "cmake")


def get_library() -> str:
    """The path of the `utils` module's shared object, which exports the
    kernels; the wheel installs it beside this package."""
    site = os.path.dirname(_HERE)
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        path = os.path.join(site, "utils" + suffix)
        if os.path.isfile(path):
            return path
    raise FileNotFoundError(f"no utils module for this interpreter in {site}")
