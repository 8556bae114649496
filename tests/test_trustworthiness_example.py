"""The worked example of docs/trustworthiness.py, the trustworthiness of an
embedding from two condensed vectors in blocks of rows, equals
scikit-learn's on the same distances."""
import os
import sys

import numpy as np
import pytest

sklearn_manifold = pytest.importorskip(
    "sklearn.manifold", reason="scikit-learn is not installed (the test extra has it on CPython 3.11+)")
distance = pytest.importorskip("scipy.spatial.distance", reason="SciPy is not installed")

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(__file__)), "docs"))
import trustworthiness as example  # noqa: E402


def without_ties_in_any_row(cond, n):
    """True when no row of the matrix holds a distance twice: then each
    library's order of a row is the one order there is, and float32
    rounding, which is monotone, kept the float64 order."""
    full = distance.squareform(cond)
    np.fill_diagonal(full, np.inf)
    ordered = np.sort(full, axis=1)
    return not (ordered[:, 1:] == ordered[:, :-1]).any()


@pytest.fixture(scope="module")
def data_set():
    rng = np.random.default_rng(5)
    points = rng.normal(size=(240, 6))
    # An embedding that keeps some neighbourhoods and breaks others.
    embedded = points[:, :2] + 0.3 * rng.normal(size=(240, 2))
    cond_input = distance.pdist(points).astype(np.float32)
    cond_embedded = distance.pdist(embedded).astype(np.float32)
    n = len(points)
    assert without_ties_in_any_row(cond_input, n) and without_ties_in_any_row(cond_embedded, n)
    return points, embedded, cond_input, cond_embedded


@pytest.mark.parametrize("k, block_rows, threads", [
    (1, 1000, None), (5, 1000, 1), (5, 7, 3), (10, 64, None), (119, 50, 2),
])
def test_equals_scikit_learn_on_the_same_distances(data_set, k, block_rows, threads):
    points, embedded, cond_input, cond_embedded = data_set
    n = len(points)
    # The input space as the precomputed float32 distances that we read, so
    # that both rank exactly the same values; the embedding by its points.
    want = sklearn_manifold.trustworthiness(
        distance.squareform(cond_input).astype(np.float64), embedded, n_neighbors=k,
        metric="precomputed")
    got = example.trustworthiness(cond_input, cond_embedded, n, k, block_rows, threads)
    assert got == want, (k, block_rows, got, want)


def test_a_perfect_embedding_is_fully_trustworthy(data_set):
    _, _, cond_input, _ = data_set
    assert example.trustworthiness(cond_input, cond_input, 240, 10) == 1.0


@pytest.mark.parametrize("k", [0, 120, -1])
def test_k_outside_the_bound_is_refused(data_set, k):
    _, _, cond_input, cond_embedded = data_set
    with pytest.raises(ValueError, match="k must be at least 1"):
        example.trustworthiness(cond_input, cond_embedded, 240, k)


def test_float64_distances_as_pdist_gives_them_keep_apart_what_float32_ties():
    """Pairs of input points a billionth apart: each point's distances to
    the two of a pair differ in float64 and tie in float32, where each
    library would break the tie its own way. On pdist's float64 vectors as
    they are, the example still equals scikit-learn exactly."""
    rng = np.random.default_rng(9)
    points = rng.normal(size=(200, 6))
    points[1::2] = points[0::2] + 1e-9 * rng.normal(size=(100, 6))
    embedded = points[:, :2] + 0.3 * rng.normal(size=(200, 2))
    cond_input, cond_embedded = distance.pdist(points), distance.pdist(embedded)
    n = len(points)
    assert without_ties_in_any_row(cond_input, n) and without_ties_in_any_row(cond_embedded, n)
    assert not without_ties_in_any_row(cond_input.astype(np.float32), n)
    for k, block_rows in ((5, 1000), (10, 33)):
        want = sklearn_manifold.trustworthiness(distance.squareform(cond_input), embedded,
                                                n_neighbors=k, metric="precomputed")
        got = example.trustworthiness(cond_input, cond_embedded, n, k, block_rows)
        assert got == want, (k, block_rows, got, want)
