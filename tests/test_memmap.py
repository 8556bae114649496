"""_quadrate, and condensed_utils.quadrate and nearest on several threads,
on a condensed vector that lives in a file: a np.memmap of a sparse file of
n = 70,000 items, 2,449,965,000 values (9.8 GB), more than 2^31, so that
positions beyond the int range are read.

Only the cells that the chosen rows read are written, each holding its own
condensed position as its bit pattern, so every cell of the result shows
which position was read. A row's right part is one contiguous run, but its
left part reads one value from every earlier row of the vector, one page
each. The rows are the first two, whose right parts open the vector; the row
whose right part runs across position 2^31; and the last two, whose left
parts read the end of every row up to the last position, the last one twice.
Together they touch about 115,000 pages (0.5 GB) and run in a few seconds."""
import os
import shutil

import numpy as np
import pytest

from condensed_utils import nearest, quadrate
from references import ref_nearest, row_start
from utils import _quadrate

N = 70_000
PAIRS = N * (N - 1) // 2
SIZE = PAIRS * 4
# The row whose right part runs across position 2^31.
CROSSING = next(i for i in range(N) if row_start(i + 1, N) > 2**31)
ROWS = np.array([N - 1, 0, CROSSING, N - 2, 1, N - 1], dtype=np.int32)
ONE = np.float32(1.0).view(np.uint32)
REPEATS = 3  # copies of ROWS in one call of condensed_utils.quadrate


def condensed_positions(i):
    """Position of the pair (i, c) for every column c, in exact int64; -1 on
    the diagonal."""
    c = np.arange(N, dtype=np.int64)
    lo, hi = np.minimum(i, c), np.maximum(i, c)
    k = lo * (2 * N - lo - 1) // 2 + (hi - lo - 1)
    k[i] = -1
    return k


def write_own_positions(path, positions):
    """Stores each position as the bit pattern of the value there. With
    pwrite, because stores through a mapping make the kernel fill the holes
    around every page they fault in: that allocated 8.6 GB of this file
    instead of the 0.5 GB of pages written, and took twenty times as long."""
    positions = np.unique(positions)
    runs = np.split(positions, np.flatnonzero(np.diff(positions) != 1) + 1)
    fd = os.open(str(path), os.O_WRONLY)
    try:
        for run in runs:
            os.pwrite(fd, run.astype("<u4").tobytes(), int(run[0]) * 4)
    finally:
        os.close(fd)


@pytest.fixture
def sparse_file(tmp_path):
    path = tmp_path / "cond.f32"
    # Pages written: the rows' cells, at most one page per cell.
    needed = ROWS.size * N * 4096
    free = shutil.disk_usage(str(tmp_path)).free
    if free < needed:
        pytest.skip(f"{tmp_path} has {free} bytes free, fewer than the {needed} that "
                    "the written pages of the sparse file may need")
    try:
        with open(path, "wb") as f:
            f.truncate(SIZE)
    except OSError as e:
        pytest.skip(f"cannot make a sparse file of {SIZE} bytes in {tmp_path}: {e}")
    try:
        allocated = os.stat(path).st_blocks * 512
        if allocated > 1 << 20:
            pytest.skip(f"the filesystem of {tmp_path} allocated {allocated} bytes for a file "
                        "without data: it keeps no sparse files")
        yield path
    finally:
        # pytest keeps the last few tmp_path directories; this file is not worth keeping.
        path.unlink()


def test_quadrate_reads_a_memmap_past_two_to_the_31_elements(sparse_file):
    positions = np.stack([condensed_positions(i) for i in ROWS])
    assert positions.max() == PAIRS - 1 > 2**31
    write_own_positions(sparse_file, positions[positions >= 0])
    expected = np.where(positions >= 0, positions, ONE)

    cond = np.memmap(sparse_file, dtype=np.float32, mode="r", shape=(PAIRS,))
    results = {"_quadrate": _quadrate(cond, ROWS, N)}
    # The rows three times over, 1.26 million cells: enough for quadrate to
    # split them over threads, with no other pages read.
    repeated = np.tile(ROWS, REPEATS)
    for threads in (2, 4):
        whole = quadrate(cond, repeated, N, threads=threads)
        assert whole.shape == (repeated.size, N) and whole.dtype == np.float32
        for k in range(REPEATS):
            results[f"quadrate(threads={threads}), copy {k}"] = whole[k * ROWS.size:
                                                                      (k + 1) * ROWS.size]

    for name, result in results.items():
        assert result.shape == (ROWS.size, N) and result.dtype == np.float32, name
        bits = result.view(np.uint32)
        for r, i in enumerate(ROWS):
            assert result[r, i] == 1.0, name
            wrong = np.flatnonzero(bits[r] != expected[r])
            assert wrong.size == 0, (
                f"{name}, row {r} (item {i}): {wrong.size} cells differ, first column "
                f"{wrong[0]}: read position {bits[r, wrong[0]]}, expected "
                f"{expected[r, wrong[0]]}")


def test_nearest_reads_a_memmap_past_two_to_the_31_elements(sparse_file):
    """The same rows through nearest: each cell's bit pattern is its
    position, so positions from 2^31 on are negative numbers and some below
    are NaNs, and the k best show which cells were read and where they
    rank. The rows three times over are split over threads."""
    positions = np.stack([condensed_positions(i) for i in ROWS])
    write_own_positions(sparse_file, positions[positions >= 0])
    cond = np.memmap(sparse_file, dtype=np.float32, mode="r", shape=(PAIRS,))
    repeated = np.tile(ROWS, REPEATS)
    for k, largest in ((5, False), (5, True), (N - 1, False)):
        want_items, want_values = ref_nearest(cond, N, k, ROWS, largest)
        for threads in (1, 4):
            items, values = nearest(cond, N, k, repeated, largest=largest, threads=threads)
            name = f"nearest(k={k}, largest={largest}, threads={threads})"
            assert np.array_equal(items, np.tile(want_items, (REPEATS, 1))), name
            assert np.array_equal(values.view(np.uint32),
                                  np.tile(want_values.view(np.uint32), (REPEATS, 1))), name
