"""The functions of condensed_utils: each passes its arguments, as given,
to the compiled function of the same name, which converts and checks
them. Written in Python so that a call with a missing, extra or
misspelled argument gets Python's own TypeError, naming it, and help()
and inspect see the real signatures; every other refusal comes from the
compiled side, naming the function, the argument, what it got and the
fix."""
from . import _rank, _threaded


def nearest(cond, n, k, rows=None, *, largest=False, threads=None):
    """The k nearest items of rows of a condensed vector, without expanding the rows.

    For each item of rows (every item 0 .. n - 1 in order when rows is None),
    the k other items with the smallest values in its row of the full n x n
    matrix of cond, or with the largest when largest is True. Returns (items,
    values): an int32 array of shape (len(rows), k), row r holding those items
    of rows[r], best first, and an array of cond's dtype (float32 or float64)
    and the same shape holding their values, copied bit for bit from cond. Within a row the order is by value,
    ascending (descending for largest), -0.0 and 0.0 equal, ties by item
    ascending, NaN after every number whichever the direction; the row's own
    item is never chosen. That is the order of numpy.argsort(row, kind="stable")
    over the row without its own item (of -row for largest).

    k is 0 .. n - 1; with n = 0 or 1 there is no other item, and k = 0 gives
    arrays of shape (len(rows), 0). cond, rows and n are converted and checked
    as by quadrate (cond may be a numpy.memmap, float32 or float64, read where
    it lies); rows may repeat items. The items stay int32 whatever rows holds:
    every item of a condensed vector fits an int, and an int32 array of k
    neighbours per row is half the memory of an int64 one. A bool
    is refused for n, k and threads, and largest must be a bool. Each row is
    read from cond where it lies and only its k best are kept: no
    (len(rows), n) block is made. threads (keyword only, at least 1) defaults
    to the cores available, or to OMP_NUM_THREADS when that is a smaller
    positive int; small inputs run on the calling thread. The
    interpreter lock is released while the rows are selected."""
    return _threaded.nearest(cond, n, k, rows, largest, threads)


def quadrate(cond, rows, n, *, diagonal=1.0, threads=None):
    """Rows of the full n x n matrix of a condensed vector, on several threads.

    A new array of shape (len(rows), n) of cond's dtype, float32 or float64:
    row r holds row rows[r] of the matrix, values copied bit for bit, 1.0 on
    the diagonal; for a float32 cond exactly utils._quadrate(cond, rows, n).
    cond (the n(n - 1)/2 values of scipy.spatial.distance.pdist's layout, a
    numpy.memmap too) is read where it lies when it is a C-contiguous float32
    or float64 array; other arrays are cast as NumPy casts safely, to float32
    where that keeps their values (float16, int8, int16, uint8), else to
    float64 (int32, uint32); a list becomes float64. rows: the items, an array
    of any integer dtype, a list or a range of ints; a bool or float array, or
    a bool or float in a list, is a TypeError. n is an int in 0 .. 2**31 - 1
    (a bool or a float is a TypeError). diagonal (keyword only, a real
    number) is the value of the diagonal cells instead, in cond's dtype: 0.0
    or inf for distances, say. threads (keyword only, at least 1) defaults to the cores
    available, or to OMP_NUM_THREADS when that is a smaller positive int. The
    interpreter lock is released while the rows are filled."""
    return _threaded.quadrate(cond, rows, n, diagonal, threads)


def rank_rows(matrix, columns=None, *, method="ordinal", threads=None):
    """Ranks along the rows of a two-dimensional matrix, by SciPy's methods.

    The result is a new array of shape (rows, ranked columns): the 0-based rank
    of each value within its row, over all columns or the columns listed, in the
    order listed; on a row without NaN it equals
    scipy.stats.rankdata(row, method=method) - 1. method is "ordinal" (the
    default), "average", "min", "max" or "dense". Numbers rank ascending
    (-0.0 ties +0.0); each NaN takes a rank of its own above every number, the
    NaNs consecutive in the order of their cells (for "dense", right after the
    last number's rank).

    float32 and float64 matrices are ranked as they are (a C-contiguous one is
    not copied), int32, uint32, int64 and uint64 ones as integers, exactly;
    bool, float16, int8, int16, uint8 and uint16 arrays become float32 (NumPy's
    "safe" casting), and a list becomes an array as numpy.asarray makes it.
    Other dtypes are a TypeError. Ranks are float32 for float32 values, else
    float64, and exact: float32 ranks take at most 2**24 ranked columns (2**23
    for "average"); pass float64 beyond. Ordinal ties come in the cells' order,
    as SciPy's, except on float32, whose ordinal ranks are the `utils` module's
    kernel's: ties in its fixed order (the cells' order for up to 16 ranked
    columns). A matrix without rows or ranked columns, of any size, gives an
    empty result of that shape. columns are integers (a bool is a TypeError).
    threads (keyword only, at least 1) defaults to the cores available, or
    to OMP_NUM_THREADS when that is a smaller positive int; no more threads
    are started than the rows and their cells repay. The matrix is never
    written."""
    return _rank.rank_rows(matrix, columns, method, threads)


def reorder(keys, values, data=None, *, stable=False, threads=None):
    """Sorts keys in place, moving values (and data) with them, on several threads.

    The result is exactly that of utils._reorder(keys, values), or of
    utils._reorder_data(keys, values, data) when data is given: the same keys,
    companions and order of equal keys, bit for bit, whatever the number of
    threads. With stable=True (keyword only, a bool or numpy.bool_) equal keys
    keep their input order instead: the arrays end as
    numpy.argsort(keys, kind="stable") would leave them, applied to keys and
    companions, and that order is often much faster to reach.

    keys is a one-dimensional, C-contiguous, writable, aligned int32 NumPy
    array in the machine's byte order; values likewise, of int32 or int64; data
    (optional) of float32 or float64, any pair of companion dtypes. Int64
    values and float64 data end where int32 and float32 ones of the same keys
    would, moved bit for bit (NaN payloads, -0.0). With data, its length is
    the number of keys sorted; otherwise that of keys. The arrays are
    rearranged where they lie and never converted: a converted copy would be
    sorted and thrown away, so another dtype, a list, a strided view or a
    big-endian array is a TypeError that says how to convert it first, and a
    2-D, read-only, misaligned or short array, or arrays that share memory, a
    ValueError; nothing is written then.

    Scratch: the sort takes 2n ints, or up to 4n for stable=True (6n with
    data). With an int64 or float64 companion it sorts the positions
    0 .. n - 1 alone (2n or 4n ints) and gathers each companion through them,
    with 3n ints more for the positions and a gather buffer; keys already in
    order or strictly decreasing need none of it and move the companions
    directly. All of it is taken before any array is written.

    threads (keyword only, at least 1) defaults to the cores available, or to
    OMP_NUM_THREADS when that is a smaller positive int; small inputs, and
    keys already in order or in reverse, are sorted on the calling thread.
    The interpreter lock is released while the sort runs. Returns None."""
    return _threaded.reorder(keys, values, data, stable, threads)


def take(cond, n, items, *, threads=None):
    """The condensed vector of the listed items of a condensed vector.

    For the m items of items, a new array of m(m - 1)/2 values: the condensed
    vector of the m x m matrix full[numpy.ix_(items, items)] of cond's n
    items, its pair (a, b), a < b, holding the value of the pair (items[a],
    items[b]) of cond, copied bit for bit. No matrix is made. A permutation of
    0 .. n - 1 gives cond with its items renumbered; fewer items give the
    condensed vector of that subset, in the order listed.

    cond is a one-dimensional float32 or float64 NumPy array of at least the
    n(n - 1)/2 pairs (a numpy.memmap too, read where it lies), and the result
    has its dtype; any other dtype is a TypeError (convert it once:
    cond.astype(numpy.float64)). items are distinct ints in 0 .. n - 1: an
    int32, int64 or other integer array, or a list, tuple or range of ints. A
    bool or float array, or a list holding a bool or a float, is a TypeError;
    an item outside 0 .. n - 1 an IndexError; an item listed twice a
    ValueError naming it. threads (keyword only, at least 1) defaults to the
    cores available, or to OMP_NUM_THREADS when that is a smaller positive
    int; results of fewer than 2**18 values are gathered on the calling
    thread. Every thread count gives the same values. The interpreter lock is
    released while they are gathered."""
    return _threaded.take(cond, n, items, threads)


def permuted_dots(x, y, n, permutations, *, threads=None):
    """Dot products of x with y's items permuted, without the permuted vectors.

    For each row p of permutations, an int array of shape (r, n) whose rows
    are permutations of 0 .. n - 1, the sum over the pairs i < j of the n
    items of x[pair(i, j)] * y[pair(p[i], p[j])]: the dot product of x with
    take(y, n, p). Returns r float64 values. x and y are one-dimensional
    float32 or float64 NumPy arrays (each used in its own dtype, numpy.memmap
    too) of at least the n(n - 1)/2 pairs; permutations converts as take's
    items do (a list of rows too; one permutation p as [p]), and a row that
    is not a permutation is a ValueError naming it.

    The products and their sum are float64, added in an order fixed by n and
    p alone, so every thread count gives the same bits: the rows u of y's
    full matrix in blocks of 256, each block summed from 0.0 over u
    ascending, the blocks' sums added in block order; row u adds the terms of
    the pairs (i, j), j > i, of the item i with p[i] = u, into four partial
    sums by j mod 4, combined as (s0 + s1) + (s2 + s3). One thread sums each
    block of each permutation. Where y is finite the zeros of x at the ends
    of its rows are skipped, which leaves every bit as it is: a sparse x
    (within-group weights in group order, say) costs its nonzero runs only.
    threads (keyword only, at least 1) as for take: fewer than 2**20 terms in
    all are summed on the calling thread. The interpreter lock is released
    while the sums are made."""
    return _threaded.permuted_dots(x, y, n, permutations, threads)
