"""Condensed pair index: unary_index, paired_index and unary_vector."""
import itertools

import pytest
from hypothesis import given
from hypothesis import strategies as st

from inputs import INT_MAX, INT_MIN, ints
from references import overflow_message, ref_unary_index, row_start
from utils import _paired_index, _unary_index, _unary_vector


@pytest.mark.parametrize(
    "i, j, n, expected",
    [
        (0, 0, 0, -1),
        (5, 5, -3, -1),
        (3, 1, 4, 4),
        (1, 3, 4, 4),
        (0, 1, 2, 0),
        (4, 0, 4, 3),  # items outside the set follow the same formula
        (-1, 0, 4, -4),
        (46340, 46339, 46341, 1073720969),
        (46116, 46117, 46342, 1073741886),
        (65534, 65535, 65536, 2147450879),  # exact beyond 32-bit intermediates
        (0, 65535, 65536, 65534),
    ],
)
def test_unary_index_cases(i, j, n, expected):
    assert _unary_index(i, j, n) == expected
    assert _unary_index(j, i, n) == expected


@pytest.mark.parametrize("i, j, n", [(65535, 65536, 65537), (1, INT_MAX, INT_MAX),
                                     (INT_MIN, INT_MAX, INT_MAX), (INT_MIN, 0, 0)])
def test_unary_index_result_beyond_int_raises_overflow(i, j, n):
    with pytest.raises(OverflowError) as e:
        _unary_index(i, j, n)
    assert str(e.value) == overflow_message(i, j, n)


@given(ints, ints, ints)
def test_unary_index_is_exact_or_overflows(i, j, n):
    expected = ref_unary_index(i, j, n)
    if expected is None:
        with pytest.raises(OverflowError):
            _unary_index(i, j, n)
    else:
        assert _unary_index(i, j, n) == expected == _unary_index(j, i, n)


N4 = [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]
N6 = [(i, j) for i in range(6) for j in range(i + 1, 6)]


@pytest.mark.parametrize(
    "k, n, pair",
    [(k, 4, p) for k, p in enumerate(N4)]
    + [(k, 6, p) for k, p in enumerate(N6)]
    + [
        (0, 2, (0, 1)),
        (0, 23170, (0, 1)),
        (23168, 23170, (0, 23169)),
        (23169, 23170, (1, 2)),
        (268412864, 23170, (23168, 23169)),
        (0, 23171, (0, 1)),  # wrapped in 32-bit arithmetic, exact here
        (579, 23171, (0, 580)),
        (2147450879, 65536, (65534, 65535)),
        (INT_MAX, INT_MAX, (1, 3)),
    ],
)
def test_paired_index_cases(k, n, pair):
    assert _paired_index(k, n) == pair


@pytest.mark.parametrize("k, n", [(0, 0), (0, 1), (0, -1), (INT_MIN, INT_MIN), (-1, 4), (6, 4),
                                  (15, 6), (INT_MAX, 4)])
def test_paired_index_outside_domain_raises_index_error(k, n):
    with pytest.raises(IndexError, match="paired_index"):
        _paired_index(k, n)


@pytest.mark.parametrize("n", range(2, 40))
def test_round_trip_for_every_pair_of_small_counts(n):
    ks = [_unary_index(a, b, n) for a, b in itertools.combinations(range(n), 2)]
    assert ks == list(range(n * (n - 1) // 2))
    assert [_paired_index(k, n) for k in ks] == list(itertools.combinations(range(n), 2))


@pytest.mark.parametrize("n", [23170, 23171, 46341, 46342, 65536])
@given(data=st.data())
def test_round_trip_at_the_limits(n, data):
    last_row = min(n - 2, 65534)
    a = data.draw(st.sampled_from([0, 1, last_row]) | st.integers(0, n - 1))
    b = data.draw(st.sampled_from([a - 1, a + 1, n - 1]).filter(lambda b: 0 <= b < n and b != a)
                  | st.integers(0, n - 1).filter(lambda b: b != a))
    k = ref_unary_index(a, b, n)
    if k is None:
        return
    assert _unary_index(a, b, n) == k
    assert _paired_index(k, n) == (min(a, b), max(a, b))


@given(st.integers(2, INT_MAX), st.data())
def test_paired_index_inverts_unary_index(n, data):
    size = min(n * (n - 1) // 2, INT_MAX + 1)
    k = data.draw(st.integers(0, size - 1) | st.sampled_from([0, size - 1]))
    i, j = _paired_index(k, n)
    assert 0 <= i < j < n
    assert row_start(i, n) + (j - i - 1) == k


@pytest.mark.parametrize(
    "i, n, expected",
    [(1, 4, [0, -1, 3, 4]), (0, 1, [-1]), (5, 0, []), (4, 4, [3, 5, 6, 6]), (2, 4, [1, 3, -1, 5])],
)
def test_unary_vector_cases(i, n, expected):
    assert _unary_vector(i, n) == expected


@given(st.integers(-3, 60), st.integers(0, 60))
def test_unary_vector_is_a_row_of_unary_index(i, n):
    assert _unary_vector(i, n) == [_unary_index(i, c, n) for c in range(n)]


def test_unary_vector_negative_count_raises_value_error():
    with pytest.raises(ValueError, match=r"^cannot create std::vector larger than max_size\(\)$"):
        _unary_vector(0, -1)


def test_unary_vector_overflowing_entry_raises():
    with pytest.raises(OverflowError):
        _unary_vector(65536, 65537)
