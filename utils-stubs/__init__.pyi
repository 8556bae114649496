# Types of the `utils` extension module, for mypy and editors. The module is
# a single shared object, not a package, so its types ship as this stub-only
# package in the same wheel.
#
# Every parameter is positional-only: the module declares no argument names.
# Integer parameters take anything with __index__ (a Python int, a NumPy
# integer scalar) but not a float. Array parameters follow the conversion of
# each function: the row expansions turn array-likes into int32/float32
# arrays themselves, while the in-place sorts refuse anything that is not
# already an array of the exact dtype, because a converted copy would be
# sorted and dropped.
from typing import Final, SupportsIndex

import numpy as np
from numpy.typing import ArrayLike, NDArray

UNDEFINED_INDEX: Final = -1

def _unary_index(i: SupportsIndex, j: SupportsIndex, n: SupportsIndex, /) -> int: ...
def _paired_index(k: SupportsIndex, n: SupportsIndex, /) -> tuple[int, int]: ...
def _unary_vector(i: SupportsIndex, n: SupportsIndex, /) -> list[int]: ...
def _unary_matrix(rows: ArrayLike, n: SupportsIndex, /) -> NDArray[np.int32]: ...
def _quadrate(cond: ArrayLike, rows: ArrayLike, n: SupportsIndex, /) -> NDArray[np.float32]: ...
def _reorder(keys: NDArray[np.int32], values: NDArray[np.int32], /) -> int: ...
def _reorder_data(
    keys: NDArray[np.int32], values: NDArray[np.int32], data: NDArray[np.float32], /
) -> int: ...
