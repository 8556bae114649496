"""Another thread rewriting the keys while _reorder or _reorder_data sorts
them: NumPy's ufuncs release the interpreter lock, so the writer really runs
during the call. The result is then anything, but every call must return and
the process must survive (under the ASan build: with no report). The same
for condensed_utils.reorder on a team of threads, which releases the lock
itself (in both its orders of ties), and for condensed_utils.quadrate and
nearest with their rows rewritten."""
import os
import subprocess
import sys

import pytest

# The child process runs the race for a bounded time. The keys are the tail
# of a larger array that the writer rewrites with an in-place ufunc; before
# each call they are reset to one of the shapes below, so that each shortcut
# of the sort (reversed keys, the key-indexed table for distinct keys spread
# over 1 to 2 times their count, the exact sort of pairs for a small range,
# and for a permutation, whose table the writer can push out of its bounds)
# starts from its own shape and is raced from there.
RACE = r"""
import sys, threading, time
import numpy as np
import utils

seconds = float(sys.argv[1])
n = 4000
rng = np.random.default_rng(5)
shapes = {
    "permutation": rng.permutation(n),
    "distinct_over_1.5n": rng.permutation(np.arange(0, 3 * n, 3) // 2),
    "reversed": np.arange(n)[::-1],
    "small_range": rng.integers(0, 8, n),
}
shapes = {name: keys.astype(np.int32) for name, keys in shapes.items()}
big = np.zeros(1 << 18, dtype=np.int32)
keys = big[-n:]
values = np.arange(n, dtype=np.int32)
data = np.arange(n, dtype=np.float32)
stop = threading.Event()

def writer():
    while not stop.is_set():
        # Flips a high bit of every key, the keys pushed far outside the
        # bounds that the sort found for them, and back.
        np.bitwise_xor(big, 1 << 30, out=big)

thread = threading.Thread(target=writer)
thread.start()
calls = {name: 0 for name in shapes}
end = time.monotonic() + seconds
try:
    while time.monotonic() < end:
        for name, shape in shapes.items():
            keys[:] = shape
            assert utils._reorder(keys, values) == 0
            keys[:] = shape
            assert utils._reorder_data(keys, values, data) == 0
            calls[name] += 2
finally:
    stop.set()
    thread.join()
# Whatever the writer did, the companions still hold what they held, only
# moved: nothing was read or written outside the arrays.
assert sorted(values.tolist()) == list(range(n)), "values lost elements"
assert sorted(data.tolist()) == list(range(n)), "data lost elements"
print(" ".join(f"{name}={count}" for name, count in calls.items()))
"""


# The threaded sort, on keys enough for every path to split (from 131,072),
# with two writers: one flips a high bit of every key, as above; the other
# moves every key up or down by one, so that keys stay near their bounds
# but cross from one bucket of the table to the next between the pass that
# counts them and the pass that places them, and ties appear among
# distinct keys and vanish among sorted ones. Between the sorts, quadrate
# expands rows that the first writer pushes out of the items and back, and
# nearest selects from them: each call raises IndexError or reads the
# items that were checked. The stable sort takes the same shapes; the
# organ-pipe keys reach its merge of runs, the others its radix passes.
# Both sorts also move int64 values and float64 data, gathered through the
# positions that the sort moved: they too keep every element they held.
RACE_THREADED = r"""
import sys, threading, time
import numpy as np
from condensed_utils import nearest, quadrate, reorder

seconds = float(sys.argv[1])
n = 600000
rng = np.random.default_rng(6)
shapes = {
    "permutation": rng.permutation(n),
    "distinct_over_1.5n": rng.permutation(np.arange(0, 3 * n, 3) // 2),
    "reversed": np.arange(n)[::-1],
    "small_range": rng.integers(0, 8, n),
    "sorted_with_ties": np.sort(rng.integers(0, n // 8 + 1, n)),
    "organ_pipe": np.concatenate([np.arange(n // 2), np.arange(n - n // 2)[::-1]]),
}
shapes = {name: keys.astype(np.int32) for name, keys in shapes.items()}
big = np.zeros(1 << 20, dtype=np.int32)
keys = big[-n:]
items, m = 2000, 600  # 1.2 million cells: the rows are split too
rows = big[:m]
cond = np.arange(items * (items - 1) // 2, dtype=np.float32)
values = np.arange(n, dtype=np.int32)
data = np.arange(n, dtype=np.float32)
# Wide companions, gathered through the positions that the sort moves.
wide_values = np.arange(n, dtype=np.int64) + 2**40
wide_data = np.arange(n, dtype=np.float64) - 0.5
stop = threading.Event()

def flip():
    while not stop.is_set():
        np.bitwise_xor(big, 1 << 30, out=big)

def nudge():
    while not stop.is_set():
        np.add(keys, 1, out=keys)
        np.subtract(keys, 1, out=keys)
        np.subtract(keys, 1, out=keys)
        np.add(keys, 1, out=keys)

writers = [threading.Thread(target=flip), threading.Thread(target=nudge)]
for w in writers:
    w.start()
calls = {name: 0 for name in shapes}
calls["quadrate"] = calls["nearest"] = 0
end = time.monotonic() + seconds
try:
    while time.monotonic() < end:
        for name, shape in shapes.items():
            keys[:] = shape
            assert reorder(keys, values, threads=4) is None
            keys[:] = shape
            assert reorder(keys, values, data, threads=4) is None
            # The stable sort: on the team, and on the calling thread.
            keys[:] = shape
            assert reorder(keys, values, stable=True, threads=4) is None
            keys[:] = shape
            assert reorder(keys, values, data, stable=True, threads=1) is None
            keys[:] = shape
            assert reorder(keys, wide_values, wide_data, threads=4) is None
            keys[:] = shape
            assert reorder(keys, wide_values, data, stable=True, threads=4) is None
            calls[name] += 6
            rows[:] = np.arange(m) * (items // m)
            try:
                out = quadrate(cond, rows, items, threads=4)
            except IndexError:
                pass
            else:
                assert out.shape == (m, items)
            calls["quadrate"] += 1
            rows[:] = np.arange(m) * (items // m)
            try:
                near, near_values = nearest(cond, items, 5, rows, threads=4)
            except IndexError:
                pass
            else:
                assert near.shape == near_values.shape == (m, 5)
                assert ((near >= 0) & (near < items)).all()
            calls["nearest"] += 1
finally:
    stop.set()
    for w in writers:
        w.join()
# Whatever the writers did, the companions still hold what they held, only
# moved: nothing was read or written outside the arrays.
assert sorted(values.tolist()) == list(range(n)), "values lost elements"
assert sorted(data.tolist()) == list(range(n)), "data lost elements"
assert sorted((wide_values - 2**40).tolist()) == list(range(n)), "int64 values lost elements"
assert sorted((wide_data + 0.5).tolist()) == list(range(n)), "float64 data lost elements"
print(" ".join(f"{name}={count}" for name, count in calls.items()))
"""


@pytest.mark.parametrize("script", [RACE, RACE_THREADED], ids=["module", "condensed_utils"])
def test_keys_rewritten_by_another_thread_stay_inside_the_arrays(script):
    seconds = os.environ.get("UTILS_RACE_SECONDS", "3")
    done = subprocess.run([sys.executable, "-c", script, seconds], capture_output=True,
                          text=True, timeout=120 + 10 * float(seconds))
    assert done.returncode == 0, (
        f"the race ended with status {done.returncode}\n{done.stdout}\n{done.stderr[-4000:]}")
    counts = dict(item.split("=") for item in done.stdout.split())
    assert all(int(c) > 0 for c in counts.values()), done.stdout

