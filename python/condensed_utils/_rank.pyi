# Types of the compiled part of condensed_utils.
from typing import Optional, SupportsIndex

import numpy as np
from numpy.typing import ArrayLike, NDArray

def rank_rows(
    matrix: ArrayLike,
    columns: Optional[ArrayLike] = None,
    *,
    threads: Optional[SupportsIndex] = None,
) -> NDArray[np.float32]: ...
