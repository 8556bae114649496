# Types of condensed_utils' functions. The in-place sort takes only arrays
# of the dtypes it moves, never converted (a converted copy would be sorted
# and dropped): int32 keys, int32 or int64 values, float32 or float64 data;
# its stable must be a bool. quadrate converts its arguments. nearest
# converts them as quadrate does, and refuses a bool for n and k. take and
# permuted_dots take float32 and float64 arrays as they are (take's result
# has cond's dtype) and integer items: int arrays, lists, tuples, ranges.
# rank_rows' ranks follow the matrix's dtype: float32 for float32 and for
# what NumPy casts to it safely, float64 for float64 and the 32- and 64-bit
# integers. A list becomes an array as numpy.asarray makes it, so its ranks
# are typed by the last overload. An NDArray[Any] fits the first two
# overloads, hence the overlap that mypy reports and that NumPy's own stubs
# accept too.
from typing import Any, Literal, Optional, Sequence, SupportsIndex, Union, overload

import numpy as np
from numpy.typing import ArrayLike, NDArray

def reorder(
    keys: NDArray[np.int32],
    values: Union[NDArray[np.int32], NDArray[np.int64]],
    data: Optional[Union[NDArray[np.float32], NDArray[np.float64]]] = None,
    *,
    stable: bool = False,
    threads: Optional[SupportsIndex] = None,
) -> None: ...
# quadrate's rows have cond's dtype: float64 for pdist's vectors and for
# lists, float32 for float32 arrays (and those cast safely to float32).
# (mypy takes NDArray[np.float64] to overlap NDArray[np.float32], as NumPy's
# own stubs find.)
@overload
def quadrate(  # type: ignore[overload-overlap]
    cond: NDArray[np.float64],
    rows: ArrayLike,
    n: SupportsIndex,
    *,
    diagonal: float = 1.0,
    threads: Optional[SupportsIndex] = None,
) -> NDArray[np.float64]: ...
@overload
def quadrate(
    cond: NDArray[np.float32],
    rows: ArrayLike,
    n: SupportsIndex,
    *,
    diagonal: float = 1.0,
    threads: Optional[SupportsIndex] = None,
) -> NDArray[np.float32]: ...
@overload
def quadrate(
    cond: ArrayLike,
    rows: ArrayLike,
    n: SupportsIndex,
    *,
    diagonal: float = 1.0,
    threads: Optional[SupportsIndex] = None,
) -> NDArray[np.floating[Any]]: ...
# nearest's values have cond's dtype, as quadrate's rows do.
@overload
def nearest(  # type: ignore[overload-overlap]
    cond: NDArray[np.float64],
    n: SupportsIndex,
    k: SupportsIndex,
    rows: Optional[ArrayLike] = None,
    *,
    largest: bool = False,
    threads: Optional[SupportsIndex] = None,
) -> tuple[NDArray[np.int32], NDArray[np.float64]]: ...
@overload
def nearest(
    cond: NDArray[np.float32],
    n: SupportsIndex,
    k: SupportsIndex,
    rows: Optional[ArrayLike] = None,
    *,
    largest: bool = False,
    threads: Optional[SupportsIndex] = None,
) -> tuple[NDArray[np.int32], NDArray[np.float32]]: ...
@overload
def nearest(
    cond: ArrayLike,
    n: SupportsIndex,
    k: SupportsIndex,
    rows: Optional[ArrayLike] = None,
    *,
    largest: bool = False,
    threads: Optional[SupportsIndex] = None,
) -> tuple[NDArray[np.int32], NDArray[np.floating[Any]]]: ...
# NDArray's dtype parameter is covariant, so mypy sees the two overloads
# overlap through arrays of dtype Any; a float32 array matches the first.
@overload
def take(  # type: ignore[overload-overlap]
    cond: NDArray[np.float32],
    n: SupportsIndex,
    items: Union[NDArray[np.integer], Sequence[SupportsIndex], range],
    *,
    threads: Optional[SupportsIndex] = None,
) -> NDArray[np.float32]: ...
@overload
def take(
    cond: NDArray[np.float64],
    n: SupportsIndex,
    items: Union[NDArray[np.integer], Sequence[SupportsIndex], range],
    *,
    threads: Optional[SupportsIndex] = None,
) -> NDArray[np.float64]: ...
def permuted_dots(
    x: Union[NDArray[np.float32], NDArray[np.float64]],
    y: Union[NDArray[np.float32], NDArray[np.float64]],
    n: SupportsIndex,
    permutations: Union[NDArray[np.integer], Sequence[Sequence[SupportsIndex]], Sequence[NDArray[np.integer]]],
    *,
    threads: Optional[SupportsIndex] = None,
) -> NDArray[np.float64]: ...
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
