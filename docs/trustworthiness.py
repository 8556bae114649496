"""The trustworthiness of an embedding, from the condensed vectors of
pairwise distances of the points before and after it (scipy's pdist,
float64 as it gives them, or float32), in blocks of rows: no n x n matrix
is ever made.

    from scipy.spatial.distance import pdist
    t = trustworthiness(pdist(X), pdist(Y), len(X), k=5)

For each point i, the k nearest points of the embedding that are not among
its k nearest in the input space are penalised by how far down the input
space's order they come:

    T(k) = 1 - 2 / (n k (2n - 3k - 1)) * sum_i sum_{j in U_i} (r(i, j) - k)

where U_i is that set and r(i, j) is j's place (1 for the nearest) among
the other points in the input space. This is scikit-learn's
sklearn.manifold.trustworthiness(X, Y, n_neighbors=k) on the same
distances, to the last bit where the distances of a row have no ties (with
ties, each library breaks them its own way). Taken as float64, pdist's
distances keep apart what a cast to float32 would tie.

Per block of rows, the embedding's k nearest come straight from its
condensed vector (condensed_utils.nearest: no expanded rows), and the input
space's places from its expanded rows, each point's own distance set to
infinity so that it comes last (quadrate(..., diagonal=inf)), ranked per row
(rank_rows). Memory beyond the two condensed vectors: two blocks of
block_rows x n in their dtype.
"""
import numpy as np

import condensed_utils


def trustworthiness(cond_input, cond_embedded, n, k=5, block_rows=1000, threads=None):
    """T(k) of the embedding whose condensed distances are cond_embedded,
    of n points whose input-space distances are cond_input; 1 <= k < n / 2
    (scikit-learn's bound, which keeps the normalisation positive). threads
    is that of each call of the package (None: every core)."""
    if not 1 <= k < n / 2:
        raise ValueError(f"k must be at least 1 and below n / 2 = {n / 2}, got {k}")
    penalty = 0
    for start in range(0, n, block_rows):
        rows = np.arange(start, min(start + block_rows, n), dtype=np.int32)
        # The embedding's k nearest of each row, the row's own point excluded.
        neighbours, _ = condensed_utils.nearest(cond_embedded, n, k, rows, threads=threads)
        # The input space's place of every point in each row: 0-based ranks,
        # the row's own point last (n - 1), so that the others hold 0 .. n - 2.
        block = condensed_utils.quadrate(cond_input, rows, n, diagonal=np.inf, threads=threads)
        places = condensed_utils.rank_rows(block, threads=threads)
        # r(i, j) - k with r 1-based; the ranks are exact in either dtype.
        late = np.take_along_axis(places, neighbours, axis=1).astype(np.int64) + 1 - k
        penalty += int(late[late > 0].sum())
    return 1.0 - penalty * (2.0 / (n * k * (2.0 * n - 3.0 * k - 1.0)))


if __name__ == "__main__":
    from scipy.spatial.distance import pdist

    rng = np.random.default_rng(0)
    points = rng.normal(size=(2_000, 10))
    embedded = points[:, :2] + 0.1 * rng.normal(size=(2_000, 2))   # a crude 2-d embedding
    t = trustworthiness(pdist(points), pdist(embedded), len(points), k=10)
    print(f"trustworthiness at k = 10: {t:.4f}")
