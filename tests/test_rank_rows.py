"""condensed_utils.rank_rows, as a user of the wheel calls it.

The reference is NumPy's double stable argsort along the rows. It gives the
kernel's ranks exactly where they do not depend on how ties are ordered:
rows of distinct values, and rows of at most 16 ranked columns, which the
kernel orders in column order like a stable sort (NaN above every number,
tied with every other NaN, as NumPy sorts). Beyond that the ties may come in
any order, so each row must hold every rank once and the values taken in
rank order must be the sorted row."""
import os
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import utils
from inputs import misaligned, unchanged

from condensed_utils import rank_rows


def reference(m, columns=None):
    if columns is not None:
        m = m[:, list(columns)]
    return np.argsort(np.argsort(m, axis=1, kind="stable"), axis=1, kind="stable")


def check_valid(m, ranks):
    """What holds whatever the tie order: every rank once per row, and the
    values in rank order sorted (NaN last)."""
    n = m.shape[1]
    r = ranks.astype(np.int64)
    assert (np.sort(r, axis=1) == np.arange(n)).all()
    in_order = np.take_along_axis(m, np.argsort(r, axis=1), axis=1)
    expected = np.sort(m, axis=1)
    # No equal_nan in NumPy 1.17's array_equal.
    assert ((in_order == expected) | (np.isnan(in_order) & np.isnan(expected))).all()


shapes = st.tuples(st.integers(0, 12), st.integers(0, 40))
small_values = st.sampled_from([0.0, -0.0, 1.0, -1.0, 2.5, np.inf, -np.inf, np.nan])


@st.composite
def matrices(draw, ties=True):
    rows, cols = draw(shapes)
    if ties:
        elements = st.one_of(small_values, st.floats(-1e3, 1e3, width=32))
        return draw(hnp.arrays(np.float32, (rows, cols), elements=elements))
    # Distinct values per row: a permutation of distinct floats for each row.
    pool = draw(st.lists(st.floats(-1e6, 1e6, width=32), min_size=cols, max_size=cols,
                         unique_by=lambda x: float(np.float32(x)) or 0.0))
    m = np.array([draw(st.permutations(pool)) for _ in range(rows)], dtype=np.float32)
    return m.reshape(rows, cols)


@st.composite
def with_columns(draw, ties=True):
    m = draw(matrices(ties))
    columns = draw(st.lists(st.integers(0, max(m.shape[1] - 1, 0)), unique=True,
                            max_size=m.shape[1]))
    if m.shape[1] == 0:
        columns = []
    return m, columns


# ---- results -------------------------------------------------------------------------

@settings(max_examples=200, deadline=None)
@given(matrices(ties=False), st.integers(1, 6))
def test_rows_of_distinct_values_rank_as_numpy(m, threads):
    ranks = rank_rows(m, threads=threads)
    assert ranks.dtype == np.float32 and ranks.shape == m.shape
    assert ranks.flags.c_contiguous and ranks.flags.owndata
    assert np.array_equal(ranks, reference(m))


@settings(max_examples=200, deadline=None)
@given(with_columns(ties=False))
def test_listed_columns_rank_in_the_order_listed(case):
    m, columns = case
    ranks = rank_rows(m, columns)
    assert ranks.shape == (m.shape[0], len(columns))
    assert np.array_equal(ranks, reference(m, columns))
    # The same whatever the list is: a list, a tuple, an int64 or uint8 array.
    for form in (tuple(columns), np.array(columns, dtype=np.int64),
                 np.array(columns, dtype=np.uint16)):
        assert np.array_equal(rank_rows(m, form), ranks)


@settings(max_examples=200, deadline=None)
@given(with_columns(ties=True))
def test_ties_and_nan(case):
    m, columns = case
    for cols in (None, columns):
        ranks = rank_rows(m, cols)
        picked = m if cols is None else m[:, list(cols)]
        check_valid(picked, ranks)
        if picked.shape[1] <= 16:
            assert np.array_equal(ranks, reference(picked))


@pytest.mark.parametrize("row, expected", [
    ([np.nan, 5.0, np.nan, -1.0], [2, 1, 3, 0]),
    ([2.0, np.nan, 1.0, 0.0], [2, 3, 1, 0]),
    ([np.nan, np.nan, np.nan], [0, 1, 2]),
    ([-0.0, 0.0, -0.0], [0, 1, 2]),
    ([np.inf, np.nan, -np.inf, 3.0], [2, 3, 0, 1]),
    ([7.0], [0]),
], ids=["nan-first", "nan-inside", "all-nan", "signed-zeros", "infinities", "one-column"])
def test_table_of_rows(row, expected):
    m = np.array([row, row[::-1]], dtype=np.float32)
    ranks = rank_rows(m)
    assert ranks.tolist() == [expected, reference(m[1:])[0].tolist()]


def test_long_rows_with_nan_and_ties():
    rng = np.random.default_rng(5)
    m = rng.integers(0, 20, (50, 3000)).astype(np.float32)
    m[rng.random(m.shape) < 0.1] = np.nan
    check_valid(m, rank_rows(m))
    distinct = rng.permutation(3000).astype(np.float32)[None, :].repeat(4, axis=0)
    distinct[:, ::7] = np.nan
    check_valid(distinct, rank_rows(distinct))


@settings(max_examples=60, deadline=None)
@given(st.integers(1, 300), st.integers(0, 70), st.integers(2, 16), st.data())
def test_threads_give_the_single_thread_result(rows, cols, threads, data):
    rng = np.random.default_rng(data.draw(st.integers(0, 2**32 - 1)))
    m = rng.integers(0, 5, (rows, cols)).astype(np.float32)  # ties everywhere
    m[rng.random(m.shape) < 0.05] = np.nan
    one = rank_rows(m, threads=1)
    assert np.array_equal(rank_rows(m, threads=threads), one)
    assert np.array_equal(rank_rows(m), one)
    columns = rng.permutation(cols)[: cols // 2]
    assert np.array_equal(rank_rows(m, columns, threads=threads), rank_rows(m, columns, threads=1))


# Empty in, empty out, whatever the size of the other dimension: the limits
# on rows and ranked columns are the kernel's, which ranks nothing here.
@pytest.mark.parametrize("shape, columns, expected", [
    ((0, 5), None, (0, 5)),
    ((0, 5), [4, 1], (0, 2)),
    ((0, 0), None, (0, 0)),
    ((3, 0), None, (3, 0)),
    ((3, 0), [], (3, 0)),
    ((3, 4), [], (3, 0)),
    ((0, 0), [], (0, 0)),
    ((0, 2**25), None, (0, 2**25)),
    ((0, 2**25), [2**25 - 1, 0], (0, 2)),
    ((2**31 + 1, 0), None, (2**31 + 1, 0)),
    ((2**31 + 1, 0), [], (2**31 + 1, 0)),
])
def test_empty_matrices(shape, columns, expected):
    m = np.zeros(shape, dtype=np.float32)
    with unchanged(m, columns):
        ranks = rank_rows(m, columns, threads=4)
    assert type(ranks) is np.ndarray and ranks.shape == expected and ranks.dtype == np.float32


# ---- conversion of the matrix, as the module converts its arrays -------------------------

@pytest.mark.parametrize("make", [
    lambda m: m,
    lambda m: m.astype(np.float16),
    lambda m: m.astype(np.int16),
    lambda m: m.astype(np.uint8),
    lambda m: m.tolist(),
    lambda m: np.asfortranarray(m),
    lambda m: np.repeat(m, 2, axis=1)[:, ::2],
    lambda m: m.astype(">f4"),
    misaligned,
], ids=["float32", "float16", "int16", "uint8", "list", "fortran", "strided", "big-endian",
        "misaligned"])
def test_matrices_that_convert(make):
    m = np.array([[3, 1, 2, 9], [5, 25, 75, 0]], dtype=np.float32)
    given_matrix = make(m)
    with unchanged(given_matrix):
        assert np.array_equal(rank_rows(given_matrix), reference(m))
        # The listed columns are gathered from the matrix before the ranking.
        assert np.array_equal(rank_rows(given_matrix, [3, 0, 2]), reference(m, [3, 0, 2]))


def test_the_module_refuses_the_same_dtypes():
    """rank_rows and the module's converting parameters agree on which
    arrays become float32: the cond parameter of utils._quadrate."""
    rows = np.array([0], dtype=np.int32)
    for dtype in (np.float64, np.int32, np.int64, np.uint32, np.complex64, np.float16, np.int16,
                  np.uint8, np.bool_):
        a = np.zeros(3, dtype=dtype)
        try:
            utils._quadrate(a, rows, 3)
            module_takes = True
        except TypeError:
            module_takes = False
        try:
            rank_rows(a.reshape(1, 3))
            we_take = True
        except TypeError:
            we_take = False
        assert we_take == module_takes, dtype


# ---- bad arguments: a clear exception, nothing changed -----------------------------------

M = np.array([[3, 1, 2], [0, 5, 4]], dtype=np.float32)

BAD = [
    # (matrix, columns, threads, exception, words of the message)
    (M[0], None, None, ValueError, "matrix must be two-dimensional, not of shape (3,)"),
    (M[None], None, None, ValueError, "not of shape (1, 2, 3)"),
    (np.float32(1.0), None, None, ValueError, "not of shape ()"),
    (M.astype(np.float64), None, None, TypeError, "rank_rows: matrix: Cannot cast"),
    (M.astype(np.int64), None, None, TypeError, "rank_rows: matrix: Cannot cast"),
    ([[1.0, 2.0], [3.0]], None, None, ValueError, "rank_rows: matrix:"),
    ([["a", "b"]], None, None, ValueError, "rank_rows: matrix:"),
    (M, [0, -1], None, ValueError, "columns[1] = -1 is not a column of the matrix (0 .. 2)"),
    (M, [3], None, ValueError, "columns[0] = 3 is not a column of the matrix (0 .. 2)"),
    (M, [2**70], None, ValueError, "columns[0] = 1180591620717411303424 is not a column"),
    (M, np.array([1, 2, 1], dtype=np.int32), None, ValueError,
     "column 1 is listed twice, as columns[0] and columns[2]"),
    (M, [[0, 1]], None, ValueError, "columns must be one-dimensional, not of shape (1, 2)"),
    (M, [0.0, 1.0], None, TypeError, "columns must hold integers, not float64"),
    (M, np.array([True, False]), None, TypeError, "columns must hold integers, not bool"),
    (M, [True, 2], None, TypeError, "rank_rows: columns[0] = True is a bool, not a column number"),
    (M, (0, False), None, TypeError, "rank_rows: columns[1] = False is a bool, not a column"),
    (M, [2, np.True_], None, TypeError, "is a bool, not a column number"),
    (M, np.array([True, 2], dtype=object), None, TypeError,
     "rank_rows: columns[0] = True is a bool, not a column number"),
    (M, ["0", "1"], None, TypeError, "columns must hold integers, not <U1"),
    (M, np.array([1, 1.5, 2**70], dtype=object), None, TypeError,
     "columns[1] = 1.5 is not an integer"),
    (M, [1, 2**70], None, ValueError, "columns[1] = 1180591620717411303424 is not a column"),
    (M, 1, None, ValueError, "columns must be one-dimensional, not of shape ()"),
    (np.zeros((2, 0), np.float32), [0], None, ValueError, "the matrix has no columns"),
    (M, None, 0, ValueError, "threads must be at least 1, got 0"),
    (M, None, -2**70, ValueError, "threads must be at least 1, got -1180591620717411303424"),
    (M, None, 1.5, TypeError, "threads must be an integer or None, not float"),
    (M, None, "2", TypeError, "threads must be an integer or None, not str"),
    (M, None, True, TypeError, "threads must be an integer or None, not bool"),
    (np.zeros((1, 2**24 + 1), np.float32), None, None, ValueError,
     "16777217 ranked columns; float32 ranks are exact for at most 16777216"),
    (np.zeros((0, 4), np.float32), [0, True], None, TypeError, "columns[1] = True is a bool"),
    (np.zeros((0, 4), np.float32), [4], None, ValueError, "columns[0] = 4 is not a column"),
    (np.zeros((0, 4), np.float32), None, 0, ValueError, "threads must be at least 1, got 0"),
]


@pytest.mark.parametrize("matrix, columns, threads, error, words", BAD,
                         ids=[case[-1][:40] for case in BAD])
def test_bad_arguments(matrix, columns, threads, error, words):
    with unchanged(matrix, columns, threads):
        with pytest.raises(error) as raised:
            rank_rows(matrix, columns, threads=threads)
    assert words in str(raised.value)


@pytest.mark.parametrize("shape, columns", [((2**31, 1), None), ((1, 2**31), [0])],
                         ids=["rows", "columns"])
def test_more_rows_or_columns_than_an_int_counts_are_refused(shape, columns):
    try:
        m = np.empty(shape, dtype=np.float32)  # address space only; never touched
    except MemoryError:
        pytest.skip("no address space for 2**31 float32 elements")
    with pytest.raises(ValueError) as raised:
        rank_rows(m, columns)
    assert f"matrix of shape {shape} has more than 2147483647 rows or columns" in str(raised.value)


def test_threads_is_keyword_only_and_huge_counts_are_capped():
    with pytest.raises(TypeError):
        rank_rows(M, None, 2)
    # More threads than rows start one per row at most.
    assert np.array_equal(rank_rows(M, threads=2**70), reference(M))
    assert np.array_equal(rank_rows(M, threads=np.int64(3)), reference(M))


# ---- threads, failures of the kernel, and other Python threads ---------------------------

def test_a_writer_racing_the_call_changes_values_not_where_ranks_go():
    """Another thread rewrites the matrix (NumPy releases the interpreter
    lock while it copies): every result row still holds each rank once."""
    rng = np.random.default_rng(1)
    m = rng.random((400, 500), dtype=np.float32)
    other = -m[::-1].copy()
    stop = threading.Event()

    def writer():
        while not stop.is_set():
            np.copyto(m, other)
            np.copyto(m, other[::-1])

    t = threading.Thread(target=writer)
    t.start()
    try:
        for _ in range(5):
            ranks = rank_rows(m, threads=4)
            assert (np.sort(ranks, axis=1) == np.arange(500)).all()
            ranks = rank_rows(m, np.arange(499, -1, -3), threads=3)
            assert (np.sort(ranks, axis=1) == np.arange(167)).all()
    finally:
        stop.set()
        t.join()


def test_the_interpreter_lock_is_released_while_ranking():
    """The main thread runs Python code while another thread is inside a
    call of a few hundred milliseconds; were the lock held throughout, the
    main thread could only run before the call began or after it ended."""
    m = np.random.default_rng(2).random((4000, 2000), dtype=np.float32)
    for _ in range(3):
        times = {}

        def call():
            times["start"] = time.perf_counter()
            rank_rows(m, threads=1)
            times["end"] = time.perf_counter()

        t = threading.Thread(target=call)
        t.start()
        while "start" not in times:
            time.sleep(0.001)
        time.sleep(0.05)
        seen = time.perf_counter()
        t.join()
        if times["start"] + 0.04 < seen < times["end"]:
            return
    raise AssertionError(f"the main thread never ran during a call: {times}, last seen {seen}")


KERNEL_FAILURE = textwrap.dedent("""
    import resource, sys
    import numpy as np
    from condensed_utils import rank_rows

    case = sys.argv[1]
    if case == "memory":
        # The result (64 MiB) and a worker thread fit; the kernel's 256 MiB
        # of scratch for a row of 2**24 columns does not.
        m = np.zeros((1, 2**24), np.float32)
        headroom = 64 + 8 + 64 + 48
        threads = 1
    else:
        # Work enough for two threads (2**16 cells), the result, and not a
        # worker thread's stack.
        m = np.zeros((4, 2**14), np.float32)
        headroom = 2
        threads = 2
    def vm_size():
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
    limit = vm_size() + headroom * 2**20
    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
    try:
        rank_rows(m, threads=threads)
    except (MemoryError, RuntimeError) as e:
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY,) * 2)
        print(type(e).__name__, e)
    else:
        print("no error")
""")


@pytest.mark.parametrize("case, error, words", [
    ("memory", "MemoryError", "no memory for the ranking's scratch"),
    ("thread", "RuntimeError", "a worker thread could not be started"),
])
def test_kernel_failures_are_python_exceptions(case, error, words):
    """The kernel's std::bad_alloc and std::system_error, under a limit on
    the address space in a process of their own."""
    done = subprocess.run([sys.executable, "-c", KERNEL_FAILURE, case], capture_output=True,
                          text=True, timeout=120, env=dict(os.environ, OMP_NUM_THREADS="1"))
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(error + " ") and words in done.stdout, done.stdout
