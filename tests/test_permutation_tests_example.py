"""The worked examples of docs/permutation_tests.py, the Mantel test
(Pearson and Spearman) and PERMANOVA on condensed vectors, against
scikit-bio's on the same data with the same seed: the statistics to
rounding, the p-values exactly."""
import os
import sys

import numpy as np
import pytest

skbio_distance = pytest.importorskip(
    "skbio.stats.distance",
    reason="scikit-bio is not installed (the test extra has it on CPython 3.11+ for x86-64 Linux)")
distance = pytest.importorskip("scipy.spatial.distance", reason="SciPy is not installed")
from skbio import DistanceMatrix  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(__file__)), "docs"))
import permutation_tests as example  # noqa: E402


@pytest.fixture(scope="module")
def data_set():
    rng = np.random.default_rng(11)
    n = 150
    points = rng.normal(size=(n, 4))
    labels = rng.integers(0, 3, n)
    # Related vectors (p at its least, 1 / 200) and unrelated ones (p well
    # inside (0, 1)); groups a little apart (PERMANOVA's p near 0.1).
    near = points + 0.8 * rng.normal(size=points.shape)
    other = rng.normal(size=(n, 4))
    shifted = points + 0.08 * labels[:, None]
    return (n, distance.pdist(points), distance.pdist(near), distance.pdist(other),
            distance.pdist(shifted), labels)


@pytest.mark.parametrize("method, alternative, permutations, seed, threads", [
    ("pearson", "two-sided", 199, 1, None), ("pearson", "greater", 99, 2, 1),
    ("pearson", "less", 99, 3, 3), ("spearman", "two-sided", 199, 4, None),
    ("spearman", "greater", 49, 5, 2),
])
@pytest.mark.parametrize("pair", ["unrelated", "related"])
def test_mantel_equals_scikit_bio(data_set, pair, method, alternative, permutations, seed, threads):
    n, a, b, o, _, _ = data_set
    x, y = (a, b) if pair == "related" else (a, o)
    want_r, want_p, _ = skbio_distance.mantel(DistanceMatrix(distance.squareform(x)),
                                              DistanceMatrix(distance.squareform(y)),
                                              method=method, permutations=permutations,
                                              alternative=alternative, seed=seed)
    r, p = example.mantel(x, y, n, method=method, permutations=permutations,
                          alternative=alternative, seed=seed, threads=threads)
    assert r == pytest.approx(want_r, rel=1e-12, abs=1e-14)
    assert p == want_p, (method, alternative, r, want_r)


@pytest.mark.parametrize("permutations, seed, threads", [(199, 1, None), (99, 7, 1), (49, 8, 4)])
@pytest.mark.parametrize("pair", ["no groups", "groups apart"])
def test_permanova_equals_scikit_bio(data_set, pair, permutations, seed, threads):
    n, a, _, _, c, labels = data_set
    d = a if pair == "no groups" else c
    want = skbio_distance.permanova(DistanceMatrix(distance.squareform(d)), labels,
                                    permutations=permutations, seed=seed)
    f, p = example.permanova(d, n, labels, permutations=permutations, seed=seed, threads=threads)
    assert f == pytest.approx(want["test statistic"], rel=1e-11)
    assert p == want["p-value"], (f, want["test statistic"])


def test_given_permutations_and_every_thread_count_agree(data_set):
    n, a, b, _, c, labels = data_set
    rows = np.random.default_rng(3).permuted(np.tile(np.arange(n), (30, 1)), axis=1)
    want = example.mantel(a, b, n, permutations=rows, threads=1)
    for threads in (2, 5, None):
        assert example.mantel(a, b, n, permutations=rows, threads=threads) == want
        assert (example.permanova(c, n, labels, permutations=rows, threads=threads)
                == example.permanova(c, n, labels, permutations=rows, threads=1))


@pytest.mark.parametrize("call, message", [
    (lambda d, n, l: example.mantel(d, d, n, method="kendall"), "method must be"),
    (lambda d, n, l: example.mantel(d, d, n, alternative="both"), "alternative must be"),
    (lambda d, n, l: example.permanova(d, n, np.zeros(n)), "between 2 and n - 1"),
])
def test_bad_choices_are_refused(data_set, call, message):
    n, a, _, _, _, labels = data_set
    with pytest.raises(ValueError, match=message):
        call(a, n, labels)


def test_a_constant_vector_has_no_correlation(data_set):
    n, a, _, _, _, _ = data_set
    r, p = example.mantel(a, np.ones_like(a), n)
    assert np.isnan(r) and np.isnan(p)
