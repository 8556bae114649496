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
from importlib.metadata import version as _distribution_version

# The module first: _rank takes rank_data from the object it loaded.
import utils as _utils  # noqa: F401
from . import _rank
from ._rank import rank_rows
from ._threaded import nearest, permuted_dots, quadrate, reorder, take

# The distribution's version, kept in pyproject.toml alone. The module
# `utils` has no attribute for it (it offers its seven functions and its
# constant, nothing more): importlib.metadata.version("condensed-utils")
# reads it for either.
__version__: str = _distribution_version("condensed-utils")

__all__ = ["__version__", "get_cmake_dir", "get_include", "get_library", "nearest", "permuted_dots",
           "quadrate", "rank_rows", "reorder", "take"]

# The header, the CMake files and the compiled parts are installed beside
# _rank, and the module one directory up. That is where this file is too,
# but not in an editable install, which runs this file from the source tree
# and keeps what the build installed in site-packages.
_HERE = os.path.dirname(os.path.abspath(_rank.__file__))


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
