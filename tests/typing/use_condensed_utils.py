"""A typed caller of condensed_utils, checked by tools/check-types with
`mypy --strict` and then run, as use_utils.py is for the module."""
import contextlib
import io
from typing import TYPE_CHECKING, Any, Tuple, Union

import numpy as np
from numpy.typing import NDArray
from typing_extensions import assert_type

import condensed_utils
from condensed_utils import nearest, permuted_dots, quadrate, rank_rows, reorder, take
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
# stable=True keeps equal keys in their input order.
ties, at = np.array([2, 1, 2, 1], dtype=np.int32), np.arange(4, dtype=np.int32)
reorder(ties, at, stable=True, threads=2)
assert at.tolist() == [1, 3, 0, 2]
reorder(keys=keys, values=values, data=None, threads=np.int64(1))
# int64 values and float64 data move where int32 and float32 ones would,
# bit for bit: any pair of them.
wide_values = np.array([2**40, -(2**62), 7], dtype=np.int64)
wide_data = np.array([np.nan, -0.0, 2.5], dtype=np.float64)
keys[:] = [3, 1, 2]
reorder(keys, wide_values, wide_data, stable=True)
assert wide_values.tolist() == [-(2**62), 7, 2**40] and wide_data[0] == -0.0
keys[:] = [3, 1, 2]
reorder(keys, values, wide_data, threads=2)
assert wide_data[0] == 2.5 and np.isnan(wide_data[1]) and np.signbit(wide_data[2])
keys[:] = [3, 1, 2]
reorder(keys, wide_values, data)
assert wide_values.tolist() == [7, 2**40, -(2**62)]

# quadrate's rows have cond's dtype: float32 here, float64 for pdist's.
cond = np.array([10, 20, 30, 40, 50, 60], dtype=np.float32)
square = quadrate(cond, [0, 3], 4)
assert_type(square, NDArray[np.float32])
assert square.tolist() == [[1, 10, 20, 30], [30, 50, 60, 1]]
wide = quadrate(cond.astype(np.float64), np.arange(2), 4, diagonal=0.0)
assert_type(wide, NDArray[np.float64])
assert wide.dtype == np.float64 and wide.tolist() == [[0, 10, 20, 30], [10, 0, 40, 50]]
listed = quadrate([10.0, 20.0, 30.0], np.array([2, 0], dtype=np.int32), np.int32(3), threads=None)
assert_type(listed, NDArray[np.floating[Any]])
assert listed.dtype == np.float64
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
listed_near = nearest([1.0], 2, 1, np.array([1], dtype=np.int32), threads=None)
assert_type(listed_near, Tuple[NDArray[np.int32], NDArray[np.floating[Any]]])
assert listed_near[1].dtype == np.float64
wide_near = nearest(cond.astype(np.float64), 4, 1)
assert_type(wide_near, Tuple[NDArray[np.int32], NDArray[np.float64]])

# Arrays that reorder refuses where they are passed below: int64 (what
# np.arange gives) as keys, float64 (what pdist gives) as values (named
# here, as NumPy's overloads would type them inline from the parameter).
wide_keys = np.zeros(3, dtype=np.int64)
doubles = np.zeros(3)

if TYPE_CHECKING:
    # threads is keyword-only and an integer.
    rank_rows(m, None, 2)  # type: ignore[call-overload]
    rank_rows(m, threads=1.5)  # type: ignore[call-overload]
    rank_rows(m, column=[1])  # type: ignore[call-overload]
    rank_rows(m, method="first")  # type: ignore[call-overload]
    reorder(keys, values, data, 2)  # type: ignore[misc, arg-type]
    reorder(keys, values, threads=1.5)  # type: ignore[arg-type]
    reorder(keys, values, data, True)  # type: ignore[misc]
    # (quadrate has overloads by dtype: a bad call matches none of them.)
    quadrate(cond, [0], 4, 2)  # type: ignore[call-overload]
    quadrate(cond, [0], 4.0)  # type: ignore[call-overload]
    quadrate(cond, [0], 4, 0.0)  # type: ignore[call-overload]
    quadrate(cond, [0], 4, diagonal="0")  # type: ignore[call-overload]
    nearest(cond, 4, 1, None, True)  # type: ignore[call-overload]
    nearest(cond, 4, 1.5)  # type: ignore[call-overload]
    nearest(cond, 4, 1, largest="yes")  # type: ignore[call-overload]
    nearest(cond, 4, 1, largest=1)  # type: ignore[call-overload]
    reorder(keys, values, stable=1)  # type: ignore[arg-type]
    # reorder takes no list and no other dtype (int64 keys, float64 values,
    # int32 data), and returns nothing.
    reorder([3, 1, 2], values)  # type: ignore[arg-type]
    reorder(wide_keys, values)  # type: ignore[arg-type]
    reorder(keys, doubles)  # type: ignore[arg-type]
    reorder(keys, values, values)  # type: ignore[arg-type]
    reorder(keys, values).tolist()  # type: ignore[func-returns-value]

# take: the condensed vector of listed items, in cond's dtype; permuted_dots:
# float64 dot products of x with y's items permuted.
cond64 = np.array([5.0, 10.0, 5.0], dtype=np.float64)
taken = take(cond64, 3, [2, 0, 1])
assert_type(taken, NDArray[np.float64])
assert taken.tolist() == [10.0, 5.0, 5.0]
assert_type(take(cond, 4, range(4), threads=1), NDArray[np.float32])
assert take(cond, np.int64(4), np.array([3, 1]), threads=None).tolist() == [50]
dots = permuted_dots(cond64, cond64, 3, [[0, 1, 2], [2, 1, 0]])
assert_type(dots, NDArray[np.float64])
assert dots.tolist() == [150.0, 150.0]
assert_type(permuted_dots(cond, cond, 4, np.array([[3, 2, 1, 0]]), threads=2), NDArray[np.float64])
