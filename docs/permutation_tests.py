"""The Mantel test and PERMANOVA on condensed distance vectors (scipy's
pdist, float64 as it comes), with condensed_utils.permuted_dots: no n x n
matrix and no permuted copy of a vector is ever made.

    from scipy.spatial.distance import pdist
    r, p = mantel(pdist(X), pdist(Y), len(X), method="spearman", seed=1)
    f, p = permanova(pdist(X), len(X), labels, seed=1)

Both draw their permutations as scikit-bio does, rng.permutation(n) once
per permutation from numpy.random.default_rng(seed), so with the same seed
they give scikit-bio's statistics (to rounding) and its p-values exactly:
skbio.stats.distance.mantel(x, y, method=..., permutations=..., seed=...)
and permanova(x, labels, permutations=..., seed=...) (tests/
test_permutation_tests_example.py checks it). An array of permutations,
one per row, may be passed instead of a count.

Both statistics are a dot product that a permutation of the items only
reorders, which permuted_dots sums for every permutation at once:

- Mantel: Pearson's r of the two vectors is the dot product of their
  standardized forms (centred, divided by their norms), and permuting x's
  items changes neither its mean nor its norm. Spearman's rho is Pearson's
  r of the average ranks of the values (rank_rows(..., method="average"),
  which are scipy.stats.rankdata's less one).
- PERMANOVA: the pseudo-F is (S_A / (g - 1)) / (S_W / (n - g)), with S_T
  the sum of all squared distances over n, S_W the sum over each group of
  its squared distances over its size and S_A = S_T - S_W. Permuting the
  labels leaves S_T as it is, and S_W is the dot product of the squared
  distances with the within-group weights (1 / size for a pair of one
  group, 0 otherwise). With the items in group order those weights are
  nonzero in one run per row, which is all that permuted_dots then reads.
"""
import numpy as np

import condensed_utils


def permutation_rows(n, permutations, seed):
    """The permutations, one per row: permutations itself when it is an
    array, else that many rng.permutation(n) in turn, as scikit-bio draws."""
    if not isinstance(permutations, (int, np.integer)):
        return np.asarray(permutations)
    rng = np.random.default_rng(seed)
    rows = np.empty((int(permutations), n), dtype=np.int64)
    for k in range(int(permutations)):
        rows[k] = rng.permutation(n)
    return rows


def p_value(stat, permuted, alternative):
    """The share of permuted statistics as extreme as stat, counting stat."""
    if alternative == "two-sided":
        count = (np.abs(permuted) >= np.abs(stat)).sum()
    elif alternative == "greater":
        count = (permuted >= stat).sum()
    elif alternative == "less":
        count = (permuted <= stat).sum()
    else:
        raise ValueError(f"alternative must be 'two-sided', 'greater' or 'less', got {alternative!r}")
    return (count + 1) / (len(permuted) + 1)


def standardized(v):
    centred = v - v.mean()
    return centred / np.linalg.norm(centred)


def mantel(x, y, n, method="pearson", permutations=199, alternative="two-sided", seed=None,
           threads=None):
    """(statistic, p-value) of the Mantel test of two condensed vectors of
    n items: Pearson's r or Spearman's rho, and the share of the
    permutations of x's items whose statistic is as extreme (counting the
    observed one). Returns (nan, nan) where either vector is constant."""
    if method == "spearman":
        # Both vectors as the two rows of one matrix, ranked side by side.
        x, y = condensed_utils.rank_rows(np.stack((x, y)), method="average", threads=threads)
    elif method != "pearson":
        raise ValueError(f"method must be 'pearson' or 'spearman', got {method!r}")
    x, y = np.asarray(x, dtype=np.float64), np.asarray(y, dtype=np.float64)
    if (x == x[0]).all() or (y == y[0]).all():
        return np.nan, np.nan
    xs, ys = standardized(x), standardized(y)
    rows = permutation_rows(n, permutations, seed)
    # The identity first, so that the observed r comes from the same sums
    # as the permuted ones, and a permutation that changes nothing ties it.
    every = np.concatenate([np.arange(n)[None, :], rows.reshape(-1, n)])
    r = np.clip(condensed_utils.permuted_dots(ys, xs, n, every, threads=threads), -1.0, 1.0)
    if len(rows) == 0:
        return r[0], np.nan
    return r[0], p_value(r[0], r[1:], alternative)


def permanova(distances, n, labels, permutations=199, seed=None, threads=None):
    """(pseudo-F, p-value) of PERMANOVA for the condensed distances of n
    items in the groups `labels` (any values, one per item): the share of
    label permutations whose pseudo-F is at least the observed one
    (counting it)."""
    groups, codes = np.unique(np.asarray(labels), return_inverse=True)
    codes = codes.reshape(-1)
    g = len(groups)
    if not 1 < g < n:
        raise ValueError(f"PERMANOVA needs between 2 and n - 1 = {n - 1} groups, got {g}")
    squared = np.square(distances, dtype=np.float64)
    total = squared.sum() / n
    # The within-group weights of the items in group order (order[a] is
    # the item in place a): one run of 1 / size per row, zeros elsewhere.
    order = np.argsort(codes, kind="stable")
    sizes = np.bincount(codes)
    ordered = codes[order]
    ends = np.cumsum(sizes)[ordered]  # where the group of each place ends
    weights = np.zeros(n * (n - 1) // 2)
    start = 0
    for a in range(n - 1):
        weights[start:start + ends[a] - a - 1] = 1.0 / sizes[ordered[a]]
        start += n - a - 1
    rows = permutation_rows(n, permutations, seed)
    every = np.concatenate([np.arange(n)[None, :], rows.reshape(-1, n)])
    # Labels permuted by p (item i gets the label of p[i]) weigh the pair
    # (i, j) by weights at (rank[p[i]], rank[p[j]]), rank being order's
    # inverse; summed over the weights' pairs instead, the squared
    # distances are read at the inverse: inverse(p)[order].
    inverse = np.empty_like(every)
    np.put_along_axis(inverse, every, np.arange(n)[None, :], axis=1)
    within = condensed_utils.permuted_dots(weights, squared, n, inverse[:, order], threads=threads)
    f = ((total - within) / (g - 1)) / (within / (n - g))
    if len(rows) == 0:
        return f[0], np.nan
    return f[0], (np.count_nonzero(f[1:] >= f[0]) + 1) / (len(rows) + 1)


if __name__ == "__main__":
    from scipy.spatial.distance import pdist

    rng = np.random.default_rng(0)
    points = rng.normal(size=(1_000, 5))
    labels = rng.integers(0, 4, 1_000)
    shifted = points + labels[:, None] * 0.1          # groups a little apart
    other = points + 0.5 * rng.normal(size=points.shape)
    for method in ("pearson", "spearman"):
        r, p = mantel(pdist(points), pdist(other), 1_000, method=method, seed=1)
        print(f"Mantel {method}: r = {r:.4f}, p = {p:.3f}")
    f, p = permanova(pdist(shifted), 1_000, labels, seed=1)
    print(f"PERMANOVA: pseudo-F = {f:.4f}, p = {p:.3f}")
