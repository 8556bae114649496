"""A typed caller of condensed_utils, checked by tools/check-types with
`mypy --strict` and then run, as use_utils.py is for the module."""
import contextlib
import io
from typing import TYPE_CHECKING

import numpy as np
from numpy.typing import NDArray
from typing_extensions import assert_type

import condensed_utils
from condensed_utils import rank_rows
from condensed_utils.__main__ import main

assert_type(condensed_utils.get_include(), str)
assert_type(condensed_utils.get_cmake_dir(), str)
assert_type(condensed_utils.get_library(), str)
with contextlib.redirect_stdout(io.StringIO()) as printed:
    assert_type(main(["--includes"]), int)
assert printed.getvalue() == "-I" + condensed_utils.get_include() + "\n"

m = np.array([[3.0, 1.0, 2.0, 9.0], [0.5, 0.25, 0.75, 0.0]], dtype=np.float32)
ranks = rank_rows(m)
assert_type(ranks, NDArray[np.float32])
assert ranks.tolist() == [[2, 0, 1, 3], [2, 1, 3, 0]]
assert_type(rank_rows(m, [2, 0], threads=1), NDArray[np.float32])
assert rank_rows(m, np.array([2, 0]), threads=np.int64(2)).tolist() == [[0, 1], [1, 0]]
assert_type(rank_rows([[1, 2], [2, 1]], None, threads=None), NDArray[np.float32])

if TYPE_CHECKING:
    # threads is keyword-only and an integer.
    rank_rows(m, None, 2)  # type: ignore[misc]
    rank_rows(m, threads=1.5)  # type: ignore[arg-type]
    rank_rows(m, column=[1])  # type: ignore[call-arg]
