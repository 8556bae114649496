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
"""The condensed index of an item paired with itself: -1."""

def _unary_index(i: SupportsIndex, j: SupportsIndex, n: SupportsIndex, /) -> int:
    """The condensed index of the pair of items i and j among n items.

    The pair (i, j), i < j, sits at i(2n - i - 1)/2 + (j - i - 1), as in
    scipy.spatial.distance.pdist's vector; the order of i and j does not
    matter, and i == j gives UNDEFINED_INDEX (-1). Items outside 0 .. n - 1
    follow the same formula. OverflowError when the index does not fit a
    32-bit int (exact for every pair up to n = 65536); TypeError for a float.
    """

def _paired_index(k: SupportsIndex, n: SupportsIndex, /) -> tuple[int, int]:
    """The pair (i, j), i < j, at condensed index k among n items.

    The inverse of _unary_index. IndexError unless n >= 2 and
    0 <= k < n(n - 1)/2.
    """

def _unary_vector(i: SupportsIndex, n: SupportsIndex, /) -> list[int]:
    """The list of _unary_index(i, c, n) for c = 0 .. n - 1: row i's
    condensed indices, -1 at column i.

    ValueError for n < 0, OverflowError as _unary_index.
    """

def _unary_matrix(rows: ArrayLike, n: SupportsIndex, /) -> NDArray[np.int32]:
    """A new int32 array of shape (len(rows), n): row r is
    _unary_vector(rows[r], n).

    rows: a one-dimensional array NumPy turns into int32 under safe casting
    (int16 yes, int64 no), or a list. ValueError for rows not
    one-dimensional or n < 0; OverflowError naming the first cell whose
    index does not fit an int; MemoryError for a result beyond memory.
    """

def _quadrate(cond: ArrayLike, rows: ArrayLike, n: SupportsIndex, /) -> NDArray[np.float32]:
    """Rows of the full n x n matrix of a condensed vector.

    cond: the n(n - 1)/2 values of pdist's layout, float32 (float64 is
    refused: condensed_utils.quadrate takes it); rows: the items whose
    rows are wanted. Returns a new float32 array of shape (len(rows), n),
    values copied bit for bit, 1.0 on the diagonal. ValueError for cond
    shorter than n(n - 1)/2 or arrays not one-dimensional, IndexError for
    an item outside 0 .. n - 1.
    """

def _reorder(keys: NDArray[np.int32], values: NDArray[np.int32], /) -> int:
    """Sorts the int32 array keys ascending in place and moves the first
    len(keys) elements of the int32 array values with them; returns 0.

    Equal keys end in the order of libstdc++'s std::sort over the index
    order (kept for 16 keys or fewer). Both must be one-dimensional,
    C-contiguous, writable, aligned arrays of exactly int32, not sharing
    memory, values at least as long as keys: otherwise TypeError (dtype,
    list, strided) or ValueError naming the argument, with nothing changed.
    """

def _reorder_data(
    keys: NDArray[np.int32], values: NDArray[np.int32], data: NDArray[np.float32], /
) -> int:
    """As _reorder, for the first len(data) entries, moving the int32 values
    and the float32 data (bit patterns kept) with the keys; returns 0.

    keys and values must be at least as long as data.
    """
