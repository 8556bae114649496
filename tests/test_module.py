"""The module as Python and native callers see it: names, docstrings,
argument conversion, exported symbols and the import-time version guard."""
import ctypes
import os
import re
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import utils
from inputs import INT_MAX, INT_MIN

# Functions in registration order, then the constant; later functions are
# appended here as they are added to the module.
DOCSTRINGS = {
    "_unary_index": "_unary_index(arg0: int, arg1: int, arg2: int) -> int\n",
    "_paired_index": "_paired_index(arg0: int, arg1: int) -> tuple[int, int]\n",
    "_unary_vector": "_unary_vector(arg0: int, arg1: int) -> list[int]\n",
    "_unary_matrix": "_unary_matrix(arg0: numpy.ndarray[numpy.int32], arg1: int)"
                     " -> numpy.ndarray[numpy.int32]\n",
    "_quadrate": "_quadrate(arg0: numpy.ndarray[numpy.float32], arg1: numpy.ndarray[numpy.int32],"
                 " arg2: int) -> numpy.ndarray[numpy.float32]\n",
    "_reorder": "_reorder(arg0: numpy.ndarray[numpy.int32], arg1: numpy.ndarray[numpy.int32])"
                " -> int\n",
    "_reorder_data": "_reorder_data(arg0: numpy.ndarray[numpy.int32],"
                     " arg1: numpy.ndarray[numpy.int32], arg2: numpy.ndarray[numpy.float32])"
                     " -> int\n",
}

# Mangled names a native caller compiled against core/utils.hpp links to.
EXPORTED_SYMBOLS = {
    "_Z11unary_indexiii": "unary_index(int, int, int)",
    "_Z12paired_indexii": "paired_index(int, int)",
    "_Z12unary_vectorii": "unary_vector(int, int)",
    "_Z5rangePii": "range(int*, int)",
    "_Z7inversePiPfS_i": "inverse(int*, float*, int*, int)",
    "_Z4swapPiS_i": "swap(int*, int*, int)",
    "_Z4swapPfPii": "swap(float*, int*, int)",
    "_Z7reorderPiS_iPf": "reorder(int*, int*, int, float*)",
    "_Z10_rank_dataPfS_iiiPii": "_rank_data(float*, float*, int, int, int, int*, int)",
    "_Z9rank_dataPfS_iiPiii": "rank_data(float*, float*, int, int, int*, int, int)",
}


def public_names():
    return [name for name in vars(utils) if not name.startswith("__")]


def test_module_holds_exactly_the_functions_in_order_then_the_constant():
    assert public_names() == [*DOCSTRINGS, "UNDEFINED_INDEX"]
    # CPython stores a None docstring in the module; PyPy stores none at all,
    # so there the attribute falls through to the module type's own text.
    assert vars(utils).get("__doc__") is None
    assert utils.__name__ == "utils"


def test_undefined_index_is_minus_one_as_unary_index_returns():
    assert type(utils.UNDEFINED_INDEX) is int
    assert utils.UNDEFINED_INDEX == -1 == utils._unary_index(3, 3, 10)


@pytest.mark.parametrize("name", list(DOCSTRINGS))
def test_docstring_is_the_signature(name):
    assert getattr(utils, name).__doc__ == DOCSTRINGS[name]


@pytest.mark.parametrize(
    "args",
    [
        (1.0, 2, 4),  # a float is never an int
        (np.float64(1.0), 2, 4),
        (INT_MAX + 1, 2, 4),  # one past the int range
        (INT_MIN - 1, 2, 4),
        ("1", 2, 4),
        (None, 2, 4),
        (1, 2),  # missing argument
        (1, 2, 4, 5),  # extra argument
    ],
    ids=repr,
)
def test_unconvertible_int_arguments_raise_type_error(args):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        utils._unary_index(*args)


def test_keyword_arguments_are_refused():
    with pytest.raises(TypeError, match="incompatible function arguments"):
        utils._unary_index(1, 2, n=4)


@pytest.mark.parametrize("scalar", [np.int8, np.int32, np.int64, np.uint16, bool, int])
def test_integer_like_arguments_are_accepted(scalar):
    assert utils._unary_index(scalar(1), 3, 4) == 4
    assert utils._paired_index(scalar(1), 4) == (0, 2)


def test_objects_with_index_are_accepted():
    class Item:
        def __index__(self):
            return 3

    assert utils._unary_index(Item(), 1, 4) == 4


def test_result_types():
    assert type(utils._paired_index(3, 4)) is tuple
    assert type(utils._unary_vector(1, 4)) is list


def dynamic_symbol_table(path):
    """Every defined symbol of the dynamic table, as {name: type letter}."""
    nm = shutil.which("nm")
    # Without nm the module's exports go unchecked: that fails the run.
    assert nm is not None, "nm not found: install binutils to check the exported symbols"
    out = subprocess.run([nm, "-D", "--defined-only", path], check=True, capture_output=True,
                         text=True).stdout
    table = {}
    for line in out.splitlines():
        address, kind, name = line.split()  # every defined symbol has an address
        assert name not in table, f"{name} listed twice"
        table[name] = kind
    return table


def test_dynamic_symbol_table_is_the_entry_point_and_the_kernels():
    # Nothing else leaves the shared object: no binding-side function, and no
    # template code from std or pybind11, which another extension could
    # otherwise bind to; every entry is a function in the text section.
    table = dynamic_symbol_table(utils.__file__)
    assert table == {name: "T" for name in [*EXPORTED_SYMBOLS, "PyInit_utils"]}


def test_native_caller_in_the_same_process_reaches_unary_index():
    lib = ctypes.CDLL(utils.__file__)
    unary_index = lib._Z11unary_indexiii
    unary_index.restype = ctypes.c_int
    unary_index.argtypes = [ctypes.c_int] * 3
    assert [unary_index(a, b, 6) for a, b in [(1, 5), (5, 1), (2, 3), (4, 4)]] == [8, 8, 9, -1]


def test_native_caller_reaches_the_permutation_primitives():
    lib = ctypes.CDLL(utils.__file__)
    order = np.array([1, 2, 0], dtype=np.int32)
    subset = np.array([5, 7, 9], dtype=np.int32)
    out = np.full(10, -1.0, dtype=np.float32)
    ptr = lambda a: a.ctypes.data_as(ctypes.c_void_p)  # noqa: E731
    assert lib._Z7inversePiPfS_i(ptr(order), ptr(out), ptr(subset), 3) == 0
    expected = np.full(10, -1.0, dtype=np.float32)
    expected[[7, 9, 5]] = [0.0, 1.0, 2.0]
    np.testing.assert_array_equal(out, expected)

    dst = np.array([10, 20, 30], dtype=np.int32)
    assert lib._Z4swapPiS_i(ptr(dst), ptr(np.array([2, 0, 1], dtype=np.int32)), 3) == 0
    assert dst.tolist() == [30, 10, 20]


def built_for(path):
    """(implementation, major, minor) from an extension file name such as
    utils.cpython-311-x86_64-linux-gnu.so or utils.pypy39-pp73-x86_64-linux-gnu.so."""
    match = re.search(r"\.(cpython-|pypy)(\d)(\d+)-", os.path.basename(path))
    assert match, f"no interpreter tag in {path}"
    return match[1].rstrip("-"), int(match[2]), int(match[3])


# Builds for the other interpreters of the test run, separated like PATH.
FOREIGN_MODULES = [p for p in os.environ.get("UTILS_FOREIGN_MODULE", "").split(os.pathsep) if p]


@pytest.mark.skipif(not FOREIGN_MODULES,
                    reason="UTILS_FOREIGN_MODULE names no build for another interpreter")
@pytest.mark.parametrize("path", FOREIGN_MODULES, ids=lambda path: os.path.basename(str(path)))
def test_build_for_another_interpreter_refuses_to_import(path):
    code = textwrap.dedent(
        """
        import importlib.machinery, importlib.util, sys
        loader = importlib.machinery.ExtensionFileLoader("utils", sys.argv[1])
        found = importlib.util.spec_from_file_location("utils", sys.argv[1], loader=loader)
        try:
            importlib.util.module_from_spec(found)
        except ImportError as e:
            print(e)
        else:
            print("imported")
        """
    )
    out = subprocess.run([sys.executable, "-c", code, path], check=True, capture_output=True,
                         text=True).stdout.strip()
    implementation, *version = built_for(path)
    guard = ("Python version mismatch: module was compiled for Python %d.%d, "
             "but the interpreter version is incompatible: %s." % (*version, sys.version))
    if implementation == sys.implementation.name:
        # A build for another CPython either loads and its version guard
        # refuses the interpreter, or needs C-API symbols that this one lacks
        # (3.13 dropped private ones that older builds use).
        assert out == guard or "undefined symbol" in out, out
    else:
        # PyPy exports its C API under other names than CPython, so the
        # dynamic loader already refuses the build.
        assert "undefined symbol" in out, out
