# Types of the compiled part of condensed_utils: the module's _reorder,
# _reorder_data and _quadrate on several threads. As there, the in-place
# sort takes only arrays of the exact dtype (a converted copy would be
# sorted and dropped), and its stable must be a bool, while quadrate
# converts its arguments. nearest converts them as quadrate does, and
# refuses a bool for n and k.
from typing import Optional, SupportsIndex

import numpy as np
from numpy.typing import ArrayLike, NDArray

def reorder(
    keys: NDArray[np.int32],
    values: NDArray[np.int32],
    data: Optional[NDArray[np.float32]] = None,
    *,
    stable: bool = False,
    threads: Optional[SupportsIndex] = None,
) -> None: ...
def quadrate(
    cond: ArrayLike,
    rows: ArrayLike,
    n: SupportsIndex,
    *,
    diagonal: float = 1.0,
    threads: Optional[SupportsIndex] = None,
) -> NDArray[np.float32]: ...
def nearest(
    cond: ArrayLike,
    n: SupportsIndex,
    k: SupportsIndex,
    rows: Optional[ArrayLike] = None,
    *,
    largest: bool = False,
    threads: Optional[SupportsIndex] = None,
) -> tuple[NDArray[np.int32], NDArray[np.float32]]: ...
