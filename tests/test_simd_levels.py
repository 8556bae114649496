"""The module at every vector level this CPU has, bit for bit: _reorder,
_reorder_data and _rank_data (with rank_data on threads), whose sort and
ranking take the kernels chosen at run time, run in a child process per
level capped by UTILS_SIMD_MAX, on the key shapes of inputs.py and on
matrices of ties, NaNs and special bit patterns. Every level must give the
baseline's bytes, and the references' where they fix the result: the
literal index sort for the key sort, stable ranks for rows of at most 16
columns and for rows of distinct numbers. A level the CPU lacks is skipped
with the reason. The native suite runs at every level too, against the
plain sorts themselves (tests/native/CMakeLists.txt)."""
import ctypes
import os
import platform
import subprocess
import sys

import numpy as np
import pytest

import utils
from inputs import KEY_SHAPES, LARGE_SIZES, SIZES, float32_patterns, keys
from references import literal_sorted

LEVELS = ("sse2", "avx2", "avx512")
HERE = os.path.dirname(os.path.abspath(__file__))

# Sizes around the vector widths and the sort's block, besides the shared ones.
REORDER_SIZES = (*SIZES, 7, 8, 9, 15, 31, 33, 100, 129, 257, 4099, *LARGE_SIZES)

# (rows, columns, values): the short rows that the counting ranks, the rows
# of 17 to 256 cells that the wider levels' sorts of distinct keys take
# (both ends of that range among them), the long ones that the exact sort
# or the radix sort takes.
MATRICES = [(rows, cols, fill)
            for rows, cols in [(40, 5), (40, 16), (40, 17), (30, 100), (20, 256), (20, 257), (8, 2000)]
            for fill in ("ties", "distinct", "nan", "bits")]


def matrix(rows, cols, fill, seed):
    rng = np.random.default_rng(seed)
    if fill == "ties":
        return rng.integers(-2, 3, (rows, cols)).astype(np.float32)
    if fill == "distinct":
        return np.stack([rng.permutation(np.linspace(-1e6, 1e6, cols, dtype=np.float32))
                         for _ in range(rows)])
    if fill == "nan":
        m = rng.integers(0, 50, (rows, cols)).astype(np.float32)
        m[rng.random(m.shape) < 0.1] = np.nan
        return m
    return float32_patterns(rows * cols, seed).reshape(rows, cols)


def cpu_levels():
    """The levels the dispatch finds here, from the kernel's CPU flags (Linux
    lists a feature only when it has enabled the registers that it needs),
    or None off x86-64, where the baseline is the only level."""
    if platform.machine() not in ("x86_64", "AMD64"):
        return None
    with open("/proc/cpuinfo") as f:
        line = next((x for x in f if x.startswith("flags")), "")
    flags = set(line.partition(":")[2].split())
    levels = ["sse2"]
    if {"avx", "avx2", "bmi1", "bmi2", "popcnt"} <= flags:
        levels.append("avx2")
        if {"avx512f", "avx512bw", "avx512vl", "avx512dq", "fma", "f16c"} <= flags:
            levels.append("avx512")
    return levels


def results():
    """Every call's outputs, by name, as bytes."""
    lib = ctypes.CDLL(utils.__file__)
    rank_rows = lib._Z10_rank_dataPfS_iiiPii
    rank_rows.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                          ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
    rank_matrix = lib._Z9rank_dataPfS_iiPiii
    rank_matrix.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                            ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
    out = {}
    for shape in KEY_SHAPES:
        for n in REORDER_SIZES:
            k, v, d = keys(shape, n, seed=n), np.arange(n, dtype=np.int32), float32_patterns(n, n)
            name = f"keys {shape}, n = {n}"
            k1, v1 = k.copy(), v.copy()
            utils._reorder(k1, v1)
            out[f"_reorder, {name}"] = k1.tobytes() + v1.tobytes()
            k2, v2, d2 = k.copy(), v.copy(), d.copy()
            utils._reorder_data(k2, v2, d2)
            out[f"_reorder_data, {name}"] = k2.tobytes() + v2.tobytes() + d2.tobytes()
    for rows, cols, fill in MATRICES:
        m = matrix(rows, cols, fill, seed=cols)
        name = f"{rows} x {cols} {fill}"
        ranks = np.full(m.shape, -7.5, dtype=np.float32)
        assert rank_rows(m.ctypes.data, ranks.ctypes.data, cols, 0, rows, None, 0) == 0
        out[f"_rank_data, {name}"] = ranks.tobytes()
        subset = np.random.default_rng(rows).permutation(cols)[: cols // 2 + 1].astype(np.int32)
        assert rank_rows(m.ctypes.data, ranks.ctypes.data, cols, 0, rows, subset.ctypes.data,
                         len(subset)) == 0
        out[f"_rank_data with a subset, {name}"] = ranks.tobytes()
        threaded = np.full(m.shape, -7.5, dtype=np.float32)
        assert rank_matrix(m.ctypes.data, threaded.ctypes.data, cols, rows, None, 0, 3) == 0
        out[f"rank_data on 3 threads, {name}"] = threaded.tobytes()
    return out


def results_at(level, tmp_path):
    """results() in a child process capped at level."""
    path = tmp_path / f"{level}.npz"
    code = ("import sys, numpy as np; sys.path.insert(0, sys.argv[1]); "
            "import test_simd_levels as t; "
            "np.savez(sys.argv[2], **{k: np.frombuffer(v, np.uint8) "
            "for k, v in t.results().items()})")
    env = dict(os.environ, UTILS_SIMD_MAX=level)
    subprocess.run([sys.executable, "-c", code, HERE, str(path)], env=env, check=True)
    with np.load(path) as saved:
        return {name: saved[name].tobytes() for name in saved.files}


@pytest.fixture(scope="module")
def baseline(tmp_path_factory):
    return results_at("sse2", tmp_path_factory.mktemp("baseline"))


def stable_ranks(m):
    """Ranks in stable order with NaN last, as the counting of short rows
    and any sort of rows without ties give them."""
    return np.argsort(np.argsort(m, axis=1, kind="stable"), axis=1).astype(np.float32)


def test_baseline_matches_the_references(baseline):
    for shape in KEY_SHAPES:
        for n in REORDER_SIZES:
            k, v, d = keys(shape, n, seed=n), np.arange(n, dtype=np.int32), float32_patterns(n, n)
            name = f"keys {shape}, n = {n}"
            wk, wv = literal_sorted(k, v)
            assert baseline[f"_reorder, {name}"] == wk.tobytes() + wv.tobytes(), name
            wk, wv, wd = literal_sorted(k, v, d)
            want = wk.tobytes() + wv.tobytes() + wd.tobytes()
            assert baseline[f"_reorder_data, {name}"] == want, name
    for rows, cols, fill in MATRICES:
        m = matrix(rows, cols, fill, seed=cols)
        name = f"{rows} x {cols} {fill}"
        got = np.frombuffer(baseline[f"_rank_data, {name}"], np.float32).reshape(m.shape)
        np.testing.assert_array_equal(np.sort(got, axis=1),
                                      np.broadcast_to(np.arange(cols), m.shape),
                                      err_msg=f"{name}: each rank once per row")
        if cols <= 16 or fill == "distinct":
            np.testing.assert_array_equal(got, stable_ranks(m), err_msg=name)


@pytest.mark.parametrize("level", LEVELS[1:])
def test_every_level_gives_the_baselines_bytes(level, baseline, tmp_path):
    levels = cpu_levels()
    if levels is None:
        pytest.skip(f"{platform.machine()} has the baseline level alone")
    if level not in levels:
        pytest.skip(f"this CPU (or its OS) lacks {level}: its levels are {', '.join(levels)}")
    got = results_at(level, tmp_path)
    assert got.keys() == baseline.keys()
    differ = [name for name in baseline if got[name] != baseline[name]]
    assert not differ, f"at {level}, not the baseline's bytes: {differ[:5]}"
