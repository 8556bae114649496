"""The inputs the Python tests draw from, in one place: the sizes around the
sort's thresholds, key shapes, float bit patterns that conversions and
comparisons get wrong first, the layouts a caller may pass instead of a
C-contiguous one-dimensional array, and hypothesis strategies over all of
them. Also the check that a call left its arguments as they were."""
import contextlib

import numpy as np
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

INT_MIN, INT_MAX = -(2**31), 2**31 - 1

# libstdc++'s std::sort finishes ranges of up to 16 with an insertion sort,
# which keeps ties in order; 17 is the first size it partitions.
SIZES = (0, 1, 2, 16, 17)
LARGE_SIZES = (1000, 100_003)

INT_EDGES = (INT_MIN, INT_MIN + 1, -2, -1, 0, 1, 2, 16, 17, 65536, INT_MAX - 1, INT_MAX)

# float32 bit patterns: NaNs of both signs with payloads (a signalling one
# too), signed zeros and infinities, the smallest subnormal, the extremes of
# the finite range and 1.0, the value of the diagonal.
FLOAT_BITS = (0x7FC00000, 0xFFC00000, 0x7FC0BEEF, 0x7FA00001, 0x00000000, 0x80000000,
              0x7F800000, 0xFF800000, 0x00000001, 0x7F7FFFFF, 0xFF7FFFFF, 0x3F800000)


# The same for float64: quiet and signalling NaNs of both signs with
# payloads, signed zeros, infinities, the smallest subnormal and the
# extremes of the finite range.
FLOAT64_BITS = (0x7FF8000000000000, 0xFFF8000000000001, 0x7FF80000DEADBEEF, 0x7FF0000000000001,
                0xFFF4000000000000, 0x0000000000000000, 0x8000000000000000, 0x7FF0000000000000,
                0xFFF0000000000000, 0x0000000000000001, 0x7FEFFFFFFFFFFFFF, 0xFFEFFFFFFFFFFFFF)


def int32(values):
    return np.array(values, dtype=np.int32)


def float32(values):
    return np.array(values, dtype=np.float32)


def float_specials():
    """FLOAT_BITS as a float32 array."""
    return np.array(FLOAT_BITS, dtype=np.uint32).view(np.float32)


def read_only(a):
    a.flags.writeable = False
    return a


def random_bits(count, seed=0):
    """count float32 values of random bit patterns: NaNs with payloads,
    infinities, signed zeros and subnormals among them."""
    bits = np.random.default_rng(seed).integers(0, 2**32, count, dtype=np.uint32)
    return bits.view(np.float32)


def condensed(n, seed=0):
    """A condensed vector of n items with random bit patterns, so that any
    conversion of the values on the way shows."""
    return random_bits(n * (n - 1) // 2, seed)


# ---- key arrays -------------------------------------------------------------

def _extremes(rng, n):
    return rng.choice([INT_MIN, INT_MIN + 1, -1, 0, INT_MAX - 1, INT_MAX], n)


KEY_SHAPES = {
    "ties": lambda rng, n: rng.integers(0, 3, n),
    "few values": lambda rng, n: rng.integers(-4, 5, n),
    "constant": lambda rng, n: np.full(n, 7),
    "sorted": lambda rng, n: np.sort(rng.integers(-1000, 1000, n)),
    "reversed": lambda rng, n: np.sort(rng.integers(-1000, 1000, n))[::-1],
    "extremes": _extremes,
    "full range": lambda rng, n: rng.integers(INT_MIN, INT_MAX, n, endpoint=True),
    "unique": lambda rng, n: rng.permutation(n) - n // 2,
}


def keys(shape, n, seed=0):
    """n int32 keys of one of KEY_SHAPES."""
    return KEY_SHAPES[shape](np.random.default_rng(seed), n).astype(np.int32)


# ---- what a caller may pass instead of a C-contiguous 1-D array ---------------
# Each takes a C-contiguous one-dimensional array and gives an object with the
# same values (or, for the shapes, the same elements).

def misaligned(a):
    """A writable C-contiguous copy of a that starts one byte past an aligned
    address, as np.frombuffer with an offset or a uint8 slice viewed as int32
    gives: NumPy calls it C-contiguous and not aligned."""
    raw = np.zeros(a.nbytes + a.itemsize, dtype=np.uint8)
    b = raw[1:1 + a.nbytes].view(a.dtype).reshape(a.shape)
    b[...] = a
    assert a.size == 0 or not b.flags.aligned
    return b


LAYOUTS = {
    "list": lambda a: a.tolist(),
    "tuple": lambda a: tuple(a.tolist()),
    "strided": lambda a: np.repeat(a, 2)[::2],
    "read-only": lambda a: read_only(a.copy()),
    "2-D": lambda a: a.reshape(1, -1),
    "Fortran 2-D": lambda a: np.asfortranarray(np.stack([a, a])),
    "0-d": lambda a: np.array(a[0] if len(a) else 0, dtype=a.dtype),
    "big-endian": lambda a: a.astype(a.dtype.newbyteorder(">")),
    "misaligned": misaligned,
}

# The layouts that still hold the values in order, one-dimensional.
SAME_VALUES = ("list", "tuple", "strided", "read-only", "big-endian", "misaligned")


# ---- hypothesis strategies ------------------------------------------------------

sizes = st.sampled_from(SIZES) | st.integers(0, 40)
ints = st.sampled_from(INT_EDGES) | st.integers(-3, 40) | st.integers(INT_MIN, INT_MAX)
float32_values = (st.floats(width=32)
                  | st.sampled_from(FLOAT_BITS).map(lambda b: np.uint32(b).view(np.float32)))


def int32_arrays(size, min_value=INT_MIN, max_value=INT_MAX):
    return hnp.arrays(np.int32, size, elements=st.integers(min_value, max_value))


def float32_arrays(size):
    return hnp.arrays(np.float32, size, elements=float32_values)


def float32_patterns(count, seed):
    """count float32 values, each a special pattern of FLOAT_BITS or random
    bits, from the seed: fast to make in any size."""
    rng = np.random.default_rng(seed)
    bits = rng.integers(0, 2**32, count, dtype=np.uint32)
    special = rng.random(count) < 0.25
    bits[special] = rng.choice(np.array(FLOAT_BITS, dtype=np.uint32), special.sum())
    return bits.view(np.float32)


def float64_patterns(count, seed):
    """count float64 values, each a special pattern of FLOAT64_BITS or
    random bits, from the seed."""
    rng = np.random.default_rng(seed)
    bits = rng.integers(0, 2**64, count, dtype=np.uint64)
    special = rng.random(count) < 0.25
    bits[special] = rng.choice(np.array(FLOAT64_BITS, dtype=np.uint64), special.sum())
    return bits.view(np.float64)


def float32_long_arrays(size):
    """Like float32_arrays, for arrays too long to draw element by element."""
    return st.integers(0, 2**32 - 1).map(lambda seed: float32_patterns(size, seed))


# Ties, a constant, sorted and reversed runs, extremes and the full range.
key_lists = st.one_of(
    st.lists(st.integers(0, 2), max_size=300),
    st.lists(st.integers(-4, 4), max_size=300),
    st.lists(st.integers(INT_MIN, INT_MAX), max_size=300),
    st.lists(st.sampled_from([INT_MIN, -1, 0, 1, INT_MAX]), max_size=300),
    st.integers(0, 300).map(lambda n: [5] * n),
    st.lists(st.integers(-50, 50), max_size=300).map(sorted),
    st.lists(st.integers(-50, 50), max_size=300).map(lambda k: sorted(k, reverse=True)),
)

DTYPES = ("?", "i1", "u1", "i2", "u2", "i4", "u4", "i8", "u8", "f2", "f4", "f8", "c8", "c16",
          "U2", "S2", "M8[s]", "m8[s]", "O")


@st.composite
def any_array(draw, dtypes=DTYPES, bounded=False):
    """An array of any dtype, 0 to 3 dimensions (empty ones too), in C or
    Fortran order, as a strided view, or read-only. bounded keeps every
    value between -3 and 300, for arrays that may end up as a count."""
    dtype = np.dtype(draw(st.sampled_from(dtypes)))
    shape = draw(hnp.array_shapes(min_dims=0, max_dims=3, min_side=0, max_side=5))
    if bounded:
        a = draw(hnp.arrays(np.int64, shape, elements=st.integers(-3, 300))).astype(dtype)
    elif dtype.kind == "O":
        a = np.empty(shape, dtype=object)
        for idx in np.ndindex(shape):
            a[idx] = draw(st.none() | st.integers(-3, 3) | st.floats())
    else:
        a = draw(hnp.arrays(dtype, shape))
    layout = draw(st.sampled_from(["C", "F", "strided", "read-only"]))
    if layout == "F":
        a = np.asfortranarray(a)
    elif layout == "strided" and a.ndim:
        a = np.repeat(a, 2, axis=-1)[..., ::2]
    elif layout == "read-only":
        a.flags.writeable = False
    return a


def wild_values(ints, bounded=False):
    """Anything a caller might pass: ints from the given strategy, big ints,
    floats, None, strings, lists, NumPy scalars and arrays."""
    return (ints | st.integers(-2**70, 2**70).filter(lambda v: not INT_MIN <= v <= INT_MAX)
            | st.floats() | st.none() | st.text(max_size=2)
            | st.lists(st.integers(-3, 3) | st.floats(), max_size=4)
            | st.sampled_from([np.int32(3), np.int64(2**40), np.float32(1.5), np.bool_(True)])
            | any_array(bounded=bounded))


# ---- arguments unchanged ------------------------------------------------------------

def _state(value):
    if isinstance(value, np.ndarray):
        content = (list(value.ravel()) if value.dtype.kind == "O"
                   else np.ascontiguousarray(value).tobytes())
        base = value.base if isinstance(value.base, np.ndarray) else None
        return ("array", value.dtype.str, value.shape, value.strides, value.flags.writeable,
                content, None if base is None else _state(base))
    return ("object", type(value), repr(value))


def snapshot(args):
    """Everything a call could change about its arguments: type and value,
    or an array's dtype, shape, strides, writeability and bytes, and those
    of the array it is a view of."""
    return [_state(a) for a in args]


@contextlib.contextmanager
def unchanged(*args):
    """Asserts that the block leaves every argument as it was, also when
    it raises (pytest.raises inside the block catches the error first)."""
    before = snapshot(args)
    try:
        yield
    finally:
        assert snapshot(args) == before, "an argument changed"
