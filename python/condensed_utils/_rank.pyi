# Types of the compiled part of condensed_utils. The dtype of the ranks
# follows the matrix's: float32 for float32 and for what NumPy casts to it
# safely, float64 for float64 and the 32- and 64-bit integers. A list
# becomes an array as numpy.asarray makes it, so its ranks are typed by the
# last overload. An NDArray[Any] fits the first two overloads, hence the
# overlap that mypy reports and that NumPy's own stubs accept too.
from typing import Literal, Optional, SupportsIndex, Union, overload

import numpy as np
from numpy.typing import ArrayLike, NDArray

_Method = Literal["ordinal", "average", "min", "max", "dense"]
_SingleValues = Union[np.float32, np.float16, np.bool_, np.int8, np.int16, np.uint8, np.uint16]
_DoubleValues = Union[np.float64, np.int32, np.uint32, np.int64, np.uint64]

@overload
def rank_rows(  # type: ignore[overload-overlap]
    matrix: NDArray[_SingleValues],
    columns: Optional[ArrayLike] = None,
    *,
    method: _Method = "ordinal",
    threads: Optional[SupportsIndex] = None,
) -> NDArray[np.float32]: ...
@overload
def rank_rows(
    matrix: NDArray[_DoubleValues],
    columns: Optional[ArrayLike] = None,
    *,
    method: _Method = "ordinal",
    threads: Optional[SupportsIndex] = None,
) -> NDArray[np.float64]: ...
@overload
def rank_rows(
    matrix: ArrayLike,
    columns: Optional[ArrayLike] = None,
    *,
    method: _Method = "ordinal",
    threads: Optional[SupportsIndex] = None,
) -> Union[NDArray[np.float32], NDArray[np.float64]]: ...
