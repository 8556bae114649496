# The compiled part behind condensed_utils.rank_rows (see _functions.pyi
# for its types): it takes every argument, positionally, as an object, and
# checks it itself.
from typing import Any

def rank_rows(matrix: object, columns: object, method: object, threads: object) -> Any: ...
