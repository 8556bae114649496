"""A typed caller of every function of `utils`, the README's example included.

tools/check-types runs `mypy --strict` on this file and then runs it. Each
`assert_type` pins what the stubs say a call returns, and each
`# type: ignore[code]` marks a call that the stubs must refuse: --strict
warns about an ignore that is no longer needed, so a stub that starts to
accept such a call fails the check as surely as one that refuses a good call.
The file name does not match pytest's test pattern, so pytest never collects it.
"""
from typing import TYPE_CHECKING, List, Tuple

import numpy as np
from numpy.typing import NDArray
from typing_extensions import assert_type

import utils

# The README's example.
k = utils._unary_index(1, 3, 4)  # condensed index of the pair (1, 3) among 4 items: 4
utils._paired_index(k, 4)  # back to the pair: (1, 3)
assert k == 4 and utils._paired_index(k, 4) == (1, 3)

# Scalars: Python ints, or anything with __index__ such as a NumPy integer.
assert_type(utils._unary_index(1, 3, 4), int)
assert_type(utils._unary_index(np.int32(2), np.int64(2), 4), int)
assert_type(utils._paired_index(k, 4), Tuple[int, int])
assert_type(utils._unary_vector(1, 4), List[int])
assert utils._unary_vector(1, 4) == [0, utils.UNDEFINED_INDEX, 3, 4]
undefined: int = utils.UNDEFINED_INDEX
assert undefined == utils._unary_index(2, 2, 4) == -1

# The row expansions convert what they are given: lists, narrower ints.
index_rows = utils._unary_matrix([2, 0], 4)
assert_type(index_rows, NDArray[np.int32])
assert index_rows.tolist() == [[1, 3, -1, 5], [-1, 0, 1, 2]]
assert_type(utils._unary_matrix(np.array([2, 0], dtype=np.int16), 4), NDArray[np.int32])

distances = np.array([10, 20, 30, 40, 50, 60], dtype=np.float64)  # as pdist returns them
rows = np.arange(2, dtype=np.int32)
square = utils._quadrate(distances.astype(np.float32), rows, 4)
assert_type(square, NDArray[np.float32])
assert square.tolist() == [[1, 10, 20, 30], [10, 1, 40, 50]]
assert_type(utils._quadrate([10.0, 20.0, 30.0], [0, 2], 3), NDArray[np.float32])

# The in-place sorts take the caller's own arrays of the exact dtype.
keys = np.array([3, 1, 2], dtype=np.int32)
values = np.array([30, 10, 20], dtype=np.int32)
data = np.array([3.0, 1.0, 2.0], dtype=np.float32)
assert_type(utils._reorder(keys, values), int)
assert keys.tolist() == [1, 2, 3] and values.tolist() == [10, 20, 30]
keys[:] = [3, 1, 2]
assert_type(utils._reorder_data(keys, values, data), int)
assert keys.tolist() == [1, 2, 3] and data.tolist() == [1.0, 2.0, 3.0]

# Arrays the in-place sorts refuse: int64 is what np.arange and rng.integers
# give, float64 what pdist gives. (Passed inline, NumPy's own overloads would
# type them from the parameter instead.)
wide_keys = np.zeros(3, dtype=np.int64)
doubles = np.zeros(3)

if TYPE_CHECKING:
    # Calls the module refuses with TypeError, which the stubs refuse too.
    utils._unary_index(1, 3, n=4)  # type: ignore[call-arg]
    utils._unary_index(1.0, 3, 4)  # type: ignore[arg-type]
    utils._paired_index(4)  # type: ignore[call-arg]
    utils._reorder([3, 1, 2], values)  # type: ignore[arg-type]
    utils._reorder(wide_keys, values)  # type: ignore[arg-type]
    utils._reorder_data(keys, values, doubles)  # type: ignore[arg-type]
    utils._reorder(np.arange(3), values)  # type: ignore[arg-type]
    # What docs/types.md says mypy lets pass: an astype written in the call
    # is typed from the parameter (the module refuses it at run time).
    utils._reorder(keys.astype(np.int64), values)
    # A list result has no array attributes; the constant is final.
    utils._unary_vector(1, 4).shape  # type: ignore[attr-defined]
    utils.UNDEFINED_INDEX = 0  # type: ignore[misc]
