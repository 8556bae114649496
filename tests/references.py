"""Plain references that the test modules check the module against: the
condensed index in exact integers, the row expansions one cell at a time,
and the literal index sort (tests/native/literal_reorder.hpp, built as a
library) with the properties every sort result must have."""
import numpy as np

from inputs import INT_MAX, INT_MIN
from reference_library import literal_reorder


def exact_index(i, j, n):
    """The condensed index of the pair (i, j), i != j, in exact integers."""
    lo, hi = min(i, j), max(i, j)
    return lo * (2 * n - lo - 1) // 2 + (hi - lo) - 1


def ref_unary_index(i, j, n):
    """unary_index's result, or None when it does not fit an int."""
    if i == j:
        return -1
    k = exact_index(i, j, n)
    return k if INT_MIN <= k <= INT_MAX else None


def row_start(i, n):
    return i * (2 * n - i - 1) // 2


def overflow_message(i, j, n):
    return f"unary_index({i}, {j}, {n}) = {exact_index(i, j, n)} does not fit a 32-bit int"


def first_unfit(rows, n):
    """The first cell (r, c) in row-major order whose index does not fit an
    int, or None."""
    for r, i in enumerate(rows):
        for c in range(n):
            if ref_unary_index(i, c, n) is None:
                return r, c
    return None


def ref_unary_matrix(rows, n):
    """The exact index of every cell, -1 on the diagonal; every cell must
    fit an int. Whole rows at once in exact integers."""
    i = np.array([int(r) for r in rows], dtype=object).reshape(-1, 1)
    c = np.arange(n, dtype=object).reshape(1, -1)
    lo, hi = np.minimum(i, c), np.maximum(i, c)
    k = np.where(i == c, -1, lo * (2 * n - lo - 1) // 2 + (hi - lo) - 1)
    return k.astype(np.int64).astype(np.int32).reshape(len(rows), n)


def ref_quadrate(cond, rows, n):
    """1.0 on the diagonal, elsewhere cond at the cell's exact index; every
    item must lie in 0 .. n-1."""
    cond = np.asarray(cond, dtype=np.float32)
    i = np.array([int(r) for r in rows], dtype=np.int64).reshape(-1, 1)
    c = np.arange(n, dtype=np.int64).reshape(1, -1)
    lo, hi = np.minimum(i, c), np.maximum(i, c)
    k = lo * (2 * n - lo - 1) // 2 + (hi - lo) - 1  # below 2^62 for items of an int n
    out = np.ones((len(rows), n), dtype=np.float32)
    off = i != c
    out[off] = cond[k[off]]
    return out


def _root(a):
    while isinstance(a.base, np.ndarray):
        a = a.base
    return a


def _address(a):
    return a.__array_interface__["data"][0]


def copies(arrays):
    """Copies of arrays that share memory where the arrays do: views of one
    buffer become views of one copy of it, at the same offsets."""
    roots = {}
    out = []
    for a in arrays:
        root = _root(a)
        if id(root) not in roots:
            roots[id(root)] = (root, root.copy())
        root, root_copy = roots[id(root)]
        out.append(np.ndarray(a.shape, a.dtype, buffer=root_copy,
                              offset=_address(a) - _address(root), strides=a.strides))
    return tuple(out)


def literal_sorted(keys, values, data=None):
    """Copies of the arrays after the literal index sort: std::sort of the
    order 0 .. n-1 by key, then one gather per array (n = len(data) when
    data is given). Arrays that are views of one buffer stay so."""
    arrays = copies([keys, values] + ([] if data is None else [data]))
    literal_reorder(*arrays)
    return arrays


def assert_sorted_result(before, after, n):
    """The properties of any sort of the first n entries: keys ascending,
    every array moved by one and the same permutation, nothing past n
    touched unless it is one of the first n of another argument. before and
    after are tuples of keys, values (and data)."""
    keys = after[0][:n].astype(np.int64)
    assert (np.diff(keys) >= 0).all(), "keys not ascending"

    def entries(arrays):
        # One row per entry: the bit patterns of its key and companions.
        return sorted(zip(*(a[:n].view(np.uint32).tolist() for a in arrays)))

    assert entries(after) == entries(before), "companions not moved with their keys"
    for b, a in zip(before, after):
        if not any(np.shares_memory(a[n:], other[:n]) for other in after):
            assert a[n:].tobytes() == b[n:].tobytes(), "an element past n changed"


def ref_nearest(cond, n, k, rows=None, largest=False):
    """The k best other items of each row and their values: a stable
    argsort of the row without its own item, of its negation for the
    largest (ties by item, NaN last either way). rows None is every item
    in order; every item must lie in 0 .. n-1."""
    rows = list(range(n)) if rows is None else [int(r) for r in rows]
    items = np.zeros((len(rows), k), dtype=np.int32)
    values = np.zeros((len(rows), k), dtype=np.float32)
    if n == 0 or k == 0:
        return items, values
    full = ref_quadrate(cond, rows, n)
    for r, i in enumerate(rows):
        others = np.delete(np.arange(n), i)
        row = full[r, others]
        order = np.argsort(-row if largest else row, kind="stable")[:k]
        items[r] = others[order]
        values[r] = row[order]
    return items, values


def plain_ranks(values, method):
    """0-based ranks of a 1-D array without NaN, as scipy.stats.rankdata's
    less one for each method: the values' stable order, and the runs of
    equal values in it ("ordinal": the place; "min", "max": the run's first
    and last place; "average": their mean; "dense": the run's number).
    Integers are compared as they are, not through floats."""
    values = np.asarray(values)
    order = np.argsort(values, kind="stable")
    ordered = values[order]
    starts_run = np.ones(len(values), dtype=bool)
    starts_run[1:] = ordered[1:] != ordered[:-1]
    run = np.cumsum(starts_run) - 1
    first = np.flatnonzero(starts_run)
    last = np.append(first[1:], len(values)) - 1
    by_place = {"ordinal": np.arange(len(values), dtype=np.float64),
                "min": first[run].astype(np.float64), "max": last[run].astype(np.float64),
                "average": (first[run] + last[run]) / 2.0,
                "dense": run.astype(np.float64)}[method]
    ranks = np.empty(len(values), dtype=np.float64)
    ranks[order] = by_place
    return ranks
