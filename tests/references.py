"""Plain references that several test modules check the module against."""
import ctypes

import utils

INT_MIN, INT_MAX = -(2**31), 2**31 - 1


def ref_unary_index(i, j, n):
    """The condensed index in exact integers, or None when it leaves int."""
    if i == j:
        return -1
    lo, hi = min(i, j), max(i, j)
    k = lo * (2 * n - lo - 1) // 2 + (hi - lo) - 1
    return k if INT_MIN <= k <= INT_MAX else None


def row_start(i, n):
    return i * (2 * n - i - 1) // 2


def kernel_reorder(keys, values, data=None):
    """The exported reorder() on copies, as a native caller runs it; its tie
    order is checked against the literal index sort in the native suite."""
    keys, values = keys.copy(), values.copy()
    data = None if data is None else data.copy()
    fn = ctypes.CDLL(utils.__file__)._Z7reorderPiS_iPf
    fn.restype = ctypes.c_int
    fn.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p]
    n = len(keys) if data is None else len(data)
    data_ptr = None if data is None else data.ctypes.data
    assert fn(keys.ctypes.data, values.ctypes.data, n, data_ptr) == 0
    return keys, values, data
