"""A typed caller of condensed_utils, checked by tools/check-types with
`mypy --strict` and then run, as use_utils.py is for the module."""
import contextlib
import io
from typing import TYPE_CHECKING, Tuple, Union

import numpy as np
from numpy.typing import NDArray
from typing_extensions import assert_type

import condensed_utils
from condensed_utils import nearest, quadrate, rank_rows, reorder
from condensed_utils.__main__ import main

assert_type(condensed_utils.get_include(), str)
assert_type(condensed_utils.get_cmake_dir(), str)
assert_type(condensed_utils.get_library(), str)
with contextlib.redirect_stdout(io.StringIO()) as printed:
    assert_type(main(["--includes"]), int)
assert printed.getvalue() == "-I" + condensed_utils.get_include() + "\n"

m = np.array([[3.0, 1.0, 2.0, 9.0], [0.5, 0.25, 0.75, 0.0]], dtype=np.float32)
ranks = rank_rows(m)
assert_type(ranks, NDArray[np.float32])
assert ranks.tolist() == [[2, 0, 1, 3], [2, 1, 3, 0]]
assert_type(rank_rows(m, [2, 0], threads=1), NDArray[np.float32])
assert rank_rows(m, np.array([2, 0]), threads=np.int64(2)).tolist() == [[0, 1], [1, 0]]
assert_type(rank_rows([[1, 2], [2, 1]], None, threads=None),
            Union[NDArray[np.float32], NDArray[np.float64]])
m64 = m.astype(np.float64)
assert_type(rank_rows(m64, method="average"), NDArray[np.float64])
assert rank_rows(m64, [1, 0], method="dense").tolist() == [[0, 1], [0, 1]]
# Named first: inline, mypy infers astype's result from the first overload's
# parameter.
m_int64 = m.astype(np.int64)
m_uint8 = m.astype(np.uint8)
assert_type(rank_rows(m_int64, threads=1, method="min"), NDArray[np.float64])
assert_type(rank_rows(m_uint8, method="max"), NDArray[np.float32])

# reorder sorts the caller's own arrays of the exact dtype in place, as
# utils._reorder and utils._reorder_data do, and returns None.
keys = np.array([3, 1, 2], dtype=np.int32)
values = np.array([30, 10, 20], dtype=np.int32)
data = np.array([3.0, -0.0, 2.0], dtype=np.float32)
reorder(keys, values)
assert keys.tolist() == [1, 2, 3] and values.tolist() == [10, 20, 30]
keys[:] = [3, 1, 2]
reorder(keys, values, data, threads=2)
assert keys.tolist() == [1, 2, 3] and data.tolist() == [-0.0, 2.0, 3.0]
reorder(keys=keys, values=values, data=None, threads=np.int64(1))

# quadrate converts its arguments, as utils._quadrate does.
cond = np.array([10, 20, 30, 40, 50, 60], dtype=np.float32)
square = quadrate(cond, [0, 3], 4)
assert_type(square, NDArray[np.float32])
assert square.tolist() == [[1, 10, 20, 30], [30, 50, 60, 1]]
assert_type(quadrate([10.0, 20.0, 30.0], np.array([2, 0], dtype=np.int32), np.int32(3), threads=None),
            NDArray[np.float32])
assert quadrate(cond=cond, rows=[1], n=4, threads=3).tolist() == [[10, 1, 40, 50]]
assert quadrate(cond, [1], 4, diagonal=0.0).tolist() == [[10, 0, 40, 50]]
assert_type(quadrate(cond, [1], 4, diagonal=np.inf, threads=1), NDArray[np.float32])

# nearest: the k best other items of rows, and their values.
near, near_values = nearest(cond, 4, 2)
assert_type(near, NDArray[np.int32])
assert_type(near_values, NDArray[np.float32])
assert near.tolist() == [[1, 2], [0, 2], [0, 1], [0, 1]]
assert near_values.tolist() == [[10, 20], [10, 40], [20, 40], [30, 50]]
far, far_values = nearest(cond, np.int64(4), 1, [2, 0], largest=True, threads=2)
assert far.tolist() == [[3], [3]] and far_values.tolist() == [[60], [30]]
assert_type(nearest([1.0], 2, 1, np.array([1], dtype=np.int32), threads=None),
            Tuple[NDArray[np.int32], NDArray[np.float32]])

# Arrays that reorder refuses: int64 is what np.arange gives, float64 what
# pdist gives (named here, as NumPy's overloads would type them inline from
# the parameter).
wide_keys = np.zeros(3, dtype=np.int64)
doubles = np.zeros(3)

if TYPE_CHECKING:
    # threads is keyword-only and an integer.
    rank_rows(m, None, 2)  # type: ignore[call-overload]
    rank_rows(m, threads=1.5)  # type: ignore[call-overload]
    rank_rows(m, column=[1])  # type: ignore[call-overload]
    rank_rows(m, method="first")  # type: ignore[call-overload]
    reorder(keys, values, data, 2)  # type: ignore[misc]
    reorder(keys, values, threads=1.5)  # type: ignore[arg-type]
    quadrate(cond, [0], 4, 2)  # type: ignore[misc]
    quadrate(cond, [0], 4.0)  # type: ignore[arg-type]
    quadrate(cond, [0], 4, 0.0)  # type: ignore[misc]
    quadrate(cond, [0], 4, diagonal="0")  # type: ignore[arg-type]
    nearest(cond, 4, 1, None, True)  # type: ignore[misc]
    nearest(cond, 4, 1.5)  # type: ignore[arg-type]
    nearest(cond, 4, 1, largest="yes")  # type: ignore[arg-type]
    # reorder takes no list and no other dtype, and returns nothing.
    reorder([3, 1, 2], values)  # type: ignore[arg-type]
    reorder(wide_keys, values)  # type: ignore[arg-type]
    reorder(keys, values, doubles)  # type: ignore[arg-type]
    reorder(keys, values).tolist()  # type: ignore[func-returns-value]
