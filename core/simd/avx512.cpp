// The dispatched kernels for AVX-512 (F, BW, VL and DQ, with the AVX2 level
// below them): this file alone is compiled with those -m flags
// (CMakeLists.txt), and dispatch.cpp's cpu_level() says when they may run.
// Each gives exactly what the portable kernel named in kernels.hpp gives.
// Sixteen keys fill one register, and the comparisons give bit masks
// directly, so that tails are masked instead of done one key at a time;
// 32 registers of eight 64-bit lanes hold a whole row of up to 256 cells,
// which a sorting network sorts without leaving them.
//
// Only the entry points have external linkage; the helpers are in an
// anonymous namespace, and nothing here includes a header with inline code
// but the compiler's own intrinsics (see kernels.hpp).

// GCC 12 warns of the deliberately undefined registers inside its own
// AVX-512 intrinsics wherever they are inlined (its bug 105593): the
// warnings are silenced for the lines of its header alone.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include "kernels.hpp"

namespace {

// Lanes 0 .. 15.
__m512i lane_numbers() {
    return _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}

// The first `count` lanes (count <= 16).
__mmask16 first_lanes(int count) {
    return static_cast<__mmask16>((1u << count) - 1);
}

// The first `count` of eight lanes, none for count <= 0, all from 8 on.
__mmask8 first_of_eight(int count) {
    return count >= 8 ? 0xff : count > 0 ? static_cast<__mmask8>((1u << count) - 1) : 0;
}

// Appends the offsets base + table[stops] of the eight lanes' stops to out
// at count: eight bytes stored, popcount of them kept.
int append_lanes(const unsigned long long* table, __mmask8 stops, int base, unsigned char* out,
                 int count) {
    const unsigned long long o = table[stops] + 0x0101010101010101ull * static_cast<unsigned>(base);
    __builtin_memcpy(out + count, &o, sizeof o);
    return count + _mm_popcnt_u32(stops);
}

// ---- Sorting network of (key, position) pairs ------------------------------
// A pair read as 64 bits has its position in the high half; rotated by 32 it
// is key * 2^32 + position, whose signed order is the order by key, then by
// position. Eight of them fill a register, and a bitonic network of R
// registers sorts 8R of them in registers: at each step every element is
// compared with the one J places away, within a register by a lane
// permutation, across registers by a min and a max of two of them.

constexpr long long kPadPair = 0x7fffffffffffffffLL;  // above every rotated pair

// Each lane i replaced by lane i ^ J.
template <int J>
__m512i partners(__m512i x) {
    if constexpr (J == 1) return _mm512_shuffle_epi32(x, static_cast<_MM_PERM_ENUM>(0x4e));
    if constexpr (J == 2) return _mm512_permutex_epi64(x, 0x4e);
    return _mm512_shuffle_i64x2(x, x, 0x4e);
}

// One step of the network: pairs of elements J apart, in sequences of K
// that alternate between ascending and descending order.
template <int R, int K, int J>
void network_step(__m512i (&v)[R]) {
    if constexpr (J >= 8) {
        constexpr int d = J / 8;
#pragma GCC unroll 32
        for (int r = 0; r < R; ++r) {
            if (r & d) continue;
            const bool descending = ((8 * r) & K) != 0;
            const __m512i lo = _mm512_min_epi64(v[r], v[r + d]);
            const __m512i hi = _mm512_max_epi64(v[r], v[r + d]);
            v[r] = descending ? hi : lo;
            v[r + d] = descending ? lo : hi;
        }
    } else {
        // The lanes that take the larger of their pair: the upper one of
        // each pair, in an ascending sequence.
        constexpr unsigned upper = J == 1 ? 0xaa : J == 2 ? 0xcc : 0xf0;
#pragma GCC unroll 32
        for (int r = 0; r < R; ++r) {
            const unsigned descending = K == 2 ? 0xcc : K == 4 ? 0xf0 : ((8 * r) & K) ? 0xff : 0;
            const __mmask8 larger = static_cast<__mmask8>(upper ^ descending);
            const __m512i y = partners<J>(v[r]);
            v[r] = _mm512_mask_max_epi64(_mm512_min_epi64(v[r], y), larger, v[r], y);
        }
    }
    if constexpr (J > 1) network_step<R, K, J / 2>(v);
}

template <int R, int K = 2>
void network_sort(__m512i (&v)[R]) {
    network_step<R, K, K / 2>(v);
    if constexpr (K < 8 * R) network_sort<R, 2 * K>(v);
}

// sort_distinct for n <= 8R pairs.
template <int R>
bool sort_distinct_in(int* pairs, int n) {
    const __m512i pad = _mm512_set1_epi64(kPadPair);
    __m512i v[R];
#pragma GCC unroll 32
    for (int r = 0; r < R; ++r) {
        const __mmask8 lanes = first_of_eight(n - 8 * r);
        const __m512i loaded = _mm512_maskz_loadu_epi64(lanes, pairs + 16 * r);
        v[r] = _mm512_mask_mov_epi64(pad, lanes, _mm512_ror_epi64(loaded, 32));
    }
    network_sort<R>(v);
    // A tie: two neighbours among the n pairs with one key.
    unsigned ties = 0;
    __m512i keys = _mm512_srai_epi64(v[0], 32);
#pragma GCC unroll 32
    for (int r = 0; r < R; ++r) {
        const __m512i next_keys = _mm512_srai_epi64(r + 1 < R ? v[r + 1] : pad, 32);
        // Lane j: the pair 8r + j and the next one, both among the n.
        const __mmask8 lanes = first_of_eight(n - 1 - 8 * r);
        ties |= _mm512_mask_cmpeq_epi64_mask(lanes, keys, _mm512_alignr_epi64(next_keys, keys, 1));
        keys = next_keys;
    }
    if (ties) return false;
#pragma GCC unroll 32
    for (int r = 0; r < R; ++r) {
        const __m512i pair = _mm512_ror_epi64(v[r], 32);
        _mm512_mask_storeu_epi64(pairs + 16 * r, first_of_eight(n - 8 * r), pair);
    }
    return true;
}

// The stable order of the n pairs of R registers' worth (2 <= n <= 8R):
// each pair's key shifted into the high half above its place in the leaf,
// so that the network sorts by key, then by place, and the places it
// leaves in the low bits choose the pairs to store.
template <int R>
void sort_leaf_in(int* pairs, int n) {
    static_assert(R == 1 || R == 2, "a leaf fills one or two registers");
    const __m512i pad = _mm512_set1_epi64(kPadPair);
    __m512i loaded[2], v[R];
#pragma GCC unroll 2
    for (int r = 0; r < R; ++r) {
        const __mmask8 lanes = first_of_eight(n - 8 * r);
        loaded[r] = _mm512_maskz_loadu_epi64(lanes, pairs + 16 * r);
        const __m512i place = _mm512_setr_epi64(8 * r, 8 * r + 1, 8 * r + 2, 8 * r + 3, 8 * r + 4,
                                                8 * r + 5, 8 * r + 6, 8 * r + 7);
        const __m512i sorting = _mm512_or_si512(_mm512_slli_epi64(loaded[r], 32), place);
        v[r] = _mm512_mask_mov_epi64(pad, lanes, sorting);
    }
    if constexpr (R == 1) loaded[1] = loaded[0];
    network_sort<R>(v);
#pragma GCC unroll 2
    for (int r = 0; r < R; ++r) {
        // Bits 0-2 of a place pick the lane and bit 3 the register.
        const __m512i pair = _mm512_permutex2var_epi64(loaded[0], v[r], loaded[1]);
        _mm512_mask_storeu_epi64(pairs + 16 * r, first_of_eight(n - 8 * r), pair);
    }
}

// How many of the first `most` pairs of offsets, left[k] from the start of
// a stretch of span pairs and right[k] from its end, stand in the right
// order, counted thirty-two at a time in sixteen-bit lanes, where their sums
// fit. Both lists increase, so those are the first ones.
int ordered_pairs(const unsigned char* left, const unsigned char* right, int most, int span) {
    const __m512i limit = _mm512_set1_epi16(static_cast<short>(span - 1));
    int m = 0;
    for (int k = 0; k < most; k += 32) {
        const __mmask32 in = most - k >= 32 ? ~0u : (1u << (most - k)) - 1;
        const __m512i a = _mm512_cvtepu8_epi16(_mm256_maskz_loadu_epi8(in, left + k));
        const __m512i b = _mm512_cvtepu8_epi16(_mm256_maskz_loadu_epi8(in, right + k));
        m += _mm_popcnt_u32(_mm512_mask_cmplt_epi16_mask(in, _mm512_add_epi16(a, b), limit));
    }
    return m;
}

// The lanes that interleave sixteen keys with sixteen positions (the
// first eight pairs, then the next eight), and that take them apart.
__m512i low_pair_lanes() {
    return _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
}
__m512i high_pair_lanes() {
    return _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
}
__m512i even_lanes() {
    return _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
}

// The ints of `count` <= 16 pairs: a mask of 2 count lanes over two
// registers.
__mmask16 low_ints(int count) {
    return static_cast<__mmask16>(count >= 8 ? 0xffff : (1u << (2 * count)) - 1);
}
__mmask16 high_ints(int count) {
    return static_cast<__mmask16>(count <= 8 ? 0 : (1u << (2 * (count - 8))) - 1);
}

// Past this many pairs the gathered array outgrows the nearer caches: the
// gather then asks for its reads a few steps ahead, as the portable one
// does.
constexpr int kFarGather = 1 << 16;
constexpr int kGatherAhead = 64;

}  // namespace

namespace utils_simd {
namespace avx512 {

// Both lists of stops from one pass over the stretch, eight pairs a step:
// the left ones appended, and the right ones, whose offsets count from the
// end and so fall as the pass rises, put in front of those found before,
// each step's eight bytes stored with its stops in the top ones.
int finish_crossing(int* pairs, int span, int p, int* swapped) {
    *swapped = 0;
    if (span == 0) return 0;  // pairs may be null, where pairs - 2 is undefined
    const __m512i pivot = _mm512_slli_epi64(_mm512_set1_epi64(static_cast<unsigned>(p)), 32);
    unsigned char left[kMaxSearch + 8], right_room[kMaxSearch + 8];
    unsigned char* const right_end = right_room + kMaxSearch + 8;
    int lefts = 0, rights = 0;
    for (int i = 0; i < span; i += 8) {
        const int count = span - i;
        const __mmask8 in = first_of_eight(count);
        const __m512i keys = _mm512_slli_epi64(_mm512_maskz_loadu_epi64(in, pairs + 2 * i), 32);
        lefts = append_lanes(kStopLanes.up, _mm512_mask_cmpge_epi64_mask(in, keys, pivot), i, left,
                             lefts);
        // Lane j lies span - 1 - i - j from the end; a last step of fewer
        // than eight has its lanes shifted to the top, as in right_stops.
        const unsigned below = _mm512_mask_cmple_epi64_mask(in, keys, pivot);
        const unsigned stops = count < 8 ? (below << (8 - count)) & 0xff : below;
        const unsigned base = count < 8 ? 0 : static_cast<unsigned>(span - 8 - i);
        const int found = _mm_popcnt_u32(stops);
        unsigned long long o = kStopLanes.down[stops] + 0x0101010101010101ull * base;
        o = found ? o << (8 * (8 - found)) : 0;
        __builtin_memcpy(right_end - rights - 8, &o, sizeof o);
        rights += found;
    }
    const unsigned char* const right = right_end - rights;
    const int m = ordered_pairs(left, right, lefts < rights ? lefts : rights, span);
    int* const last = pairs + 2 * (span - 1);
    for (int k = 0; k < m; ++k) {
        int* const a = pairs + 2 * left[k];
        int* const b = last - 2 * right[k];
        unsigned long long x, y;
        __builtin_memcpy(&x, a, sizeof x);
        __builtin_memcpy(&y, b, sizeof y);
        __builtin_memcpy(a, &y, sizeof y);
        __builtin_memcpy(b, &x, sizeof x);
    }
    *swapped = m;
    const int guard = m > 0 ? span - 1 - right[m - 1] : span;
    return m < lefts && left[m] < guard ? left[m] : guard;
}

void load_pairs(const int* keys, int begin, int end, int* pairs) {
    for (int i = begin; i < end; i += 16) {
        const int count = end - i < 16 ? end - i : 16;
        const __m512i key = _mm512_maskz_loadu_epi32(first_lanes(count), keys + i);
        const __m512i pos = _mm512_add_epi32(lane_numbers(), _mm512_set1_epi32(i));
        _mm512_mask_storeu_epi32(pairs + 2 * i, low_ints(count),
                                 _mm512_permutex2var_epi32(key, low_pair_lanes(), pos));
        _mm512_mask_storeu_epi32(pairs + 2 * i + 16, high_ints(count),
                                 _mm512_permutex2var_epi32(key, high_pair_lanes(), pos));
    }
}

void keys_out_gather_in(int* pairs, int* out, const int* src, int begin, int end) {
    const bool far = end - begin > kFarGather;
    const __m512i odd = _mm512_add_epi32(even_lanes(), _mm512_set1_epi32(1));
    for (int p = begin; p < end; p += 16) {
        const int count = end - p < 16 ? end - p : 16;
        if (far && p < end - kGatherAhead - 16) {
            const int* const ahead = pairs + 2 * (p + kGatherAhead);
            for (int j = 0; j < 16; ++j) __builtin_prefetch(src + ahead[2 * j + 1]);
        }
        const __mmask16 in = first_lanes(count);
        const __m512i low = _mm512_maskz_loadu_epi32(low_ints(count), pairs + 2 * p);
        const __m512i high = _mm512_maskz_loadu_epi32(high_ints(count), pairs + 2 * p + 16);
        _mm512_mask_storeu_epi32(out + p, in, _mm512_permutex2var_epi32(low, even_lanes(), high));
        const __m512i pos = _mm512_permutex2var_epi32(low, odd, high);
        const __m512i taken = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), in, pos, src, 4);
        _mm512_mask_storeu_epi32(pairs + 2 * p, low_ints(count),
                                 _mm512_permutex2var_epi32(taken, low_pair_lanes(), pos));
        _mm512_mask_storeu_epi32(pairs + 2 * p + 16, high_ints(count),
                                 _mm512_permutex2var_epi32(taken, high_pair_lanes(), pos));
    }
}

void keys_out(const int* pairs, int* out, int begin, int end) {
    for (int p = begin; p < end; p += 16) {
        const int count = end - p < 16 ? end - p : 16;
        const __m512i low = _mm512_maskz_loadu_epi32(low_ints(count), pairs + 2 * p);
        const __m512i high = _mm512_maskz_loadu_epi32(high_ints(count), pairs + 2 * p + 16);
        _mm512_mask_storeu_epi32(out + p, first_lanes(count),
                                 _mm512_permutex2var_epi32(low, even_lanes(), high));
    }
}

void sort_leaf(int* pairs, int n) {
    if (n <= 8) {
        sort_leaf_in<1>(pairs, n);
    } else {
        sort_leaf_in<2>(pairs, n);
    }
}

// Sixteen cells a step, the tail under a mask: the keys made in the lanes,
// NaN counted from the comparison's mask, and interleaved with their
// positions by two permutations of both registers.
int keyed_cells(const float* row, int n, int* pairs) {
    const __m512i sign_off = _mm512_set1_epi32(0x7fffffff);
    const __m512i inf = _mm512_set1_epi32(0x7f800000);
    const __m512i nan_key = _mm512_set1_epi32(kNaNRankKey);
    const __m512i zero = _mm512_setzero_si512();
    int nans = 0;
    for (int a = 0; a < n; a += 16) {
        const int count = n - a < 16 ? n - a : 16;
        const __mmask16 in = first_lanes(count);
        const __m512i bits = _mm512_maskz_loadu_epi32(in, row + a);
        const __m512i magnitude = _mm512_and_si512(bits, sign_off);
        const __mmask16 negative = _mm512_cmplt_epi32_mask(bits, zero);
        const __mmask16 nan = _mm512_mask_cmpgt_epi32_mask(in, magnitude, inf);
        __m512i key = _mm512_mask_sub_epi32(magnitude, negative, zero, magnitude);
        key = _mm512_mask_mov_epi32(key, nan, nan_key);
        nans += _mm_popcnt_u32(nan);
        const __m512i pos = _mm512_add_epi32(lane_numbers(), _mm512_set1_epi32(a));
        _mm512_mask_storeu_epi32(pairs + 2 * a, low_ints(count),
                                 _mm512_permutex2var_epi32(key, low_pair_lanes(), pos));
        _mm512_mask_storeu_epi32(pairs + 2 * a + 16, high_ints(count),
                                 _mm512_permutex2var_epi32(key, high_pair_lanes(), pos));
    }
    return nans;
}

ShapeFields key_shape(const int* keys, int n) {
    __mmask16 ups = 0xffff, downs = 0xffff, descents = 0;
    __m512i lows = _mm512_set1_epi32(keys[0]), highs = lows;
    int i = 1;
    for (; i + 16 <= n; i += 16) {
        const __m512i prev = _mm512_loadu_si512(keys + i - 1);
        const __m512i next = _mm512_loadu_si512(keys + i);
        const __mmask16 falling = _mm512_cmpgt_epi32_mask(prev, next);
        ups &= _mm512_cmpgt_epi32_mask(next, prev);
        downs &= falling;
        descents |= falling;
        lows = _mm512_min_epi32(lows, next);
        highs = _mm512_max_epi32(highs, next);
    }
    if (i < n) {
        const __mmask16 tail = first_lanes(n - i);
        const __m512i prev = _mm512_maskz_loadu_epi32(tail, keys + i - 1);
        const __m512i next = _mm512_maskz_loadu_epi32(tail, keys + i);
        const __mmask16 falling = _mm512_mask_cmpgt_epi32_mask(tail, prev, next);
        ups &= _mm512_mask_cmpgt_epi32_mask(tail, next, prev) | static_cast<__mmask16>(~tail);
        downs &= falling | static_cast<__mmask16>(~tail);
        descents |= falling;
        lows = _mm512_mask_min_epi32(lows, tail, lows, next);
        highs = _mm512_mask_max_epi32(highs, tail, highs, next);
    }
    return ShapeFields{ups == 0xffff, downs == 0xffff, descents == 0,
                       _mm512_reduce_min_epi32(lows), _mm512_reduce_max_epi32(highs)};
}

// Eight pairs a step, compared whole as 64 bits after a shift of 32, which
// leaves the key alone in the high half: the comparison gives the eight
// stops' bits directly, with no shuffle to gather the keys, and the offsets
// come from a table, off the port that the comparisons queue for. The last
// pairs are loaded under a mask; out has room for the eight bytes stored.
int left_stops(const int* pairs, int b, int p, unsigned char* out) {
    const __m512i pivot = _mm512_slli_epi64(_mm512_set1_epi64(static_cast<unsigned>(p)), 32);
    int count = 0, i = 0;
    for (; i + 8 <= b; i += 8) {
        const __m512i keys = _mm512_slli_epi64(_mm512_loadu_si512(pairs + 2 * i), 32);
        count = append_lanes(kStopLanes.up, _mm512_cmpge_epi64_mask(keys, pivot), i, out, count);
    }
    if (i < b) {
        const __mmask8 in = first_of_eight(b - i);
        const __m512i keys = _mm512_slli_epi64(_mm512_maskz_loadu_epi64(in, pairs + 2 * i), 32);
        count = append_lanes(kStopLanes.up, _mm512_mask_cmpge_epi64_mask(in, keys, pivot), i, out,
                             count);
    }
    return count;
}

// Offset i + j stands for the pair j + 1 below pairs_end - i pairs: lane
// 7 - j of the eight loaded from pairs_end - (i + 8) pairs, whose offsets
// the table counts from the top.
int right_stops(const int* pairs_end, int b, int p, unsigned char* out) {
    const __m512i pivot = _mm512_slli_epi64(_mm512_set1_epi64(static_cast<unsigned>(p)), 32);
    int count = 0, i = 0;
    for (; i + 8 <= b; i += 8) {
        const int* at = pairs_end - 2 * (i + 8);
        const __m512i keys = _mm512_slli_epi64(_mm512_loadu_si512(at), 32);
        count = append_lanes(kStopLanes.down, _mm512_cmple_epi64_mask(keys, pivot), i, out, count);
    }
    if (i < b) {
        // The r pairs left start at pairs_end - 2b and fill the low r lanes;
        // shifted up by 8 - r, their bits stand where the top r lanes of a
        // whole step's would.
        const int r = b - i;
        const __mmask8 in = first_of_eight(r);
        const __m512i keys = _mm512_slli_epi64(_mm512_maskz_loadu_epi64(in, pairs_end - 2 * b), 32);
        const unsigned stops = _mm512_mask_cmple_epi64_mask(in, keys, pivot);
        count = append_lanes(kStopLanes.down, static_cast<__mmask8>(stops << (8 - r)), i, out,
                             count);
    }
    return count;
}

// The fewest registers that hold the row: a network's cost grows with its
// width, and the padding sorts to the end.
bool sort_distinct(int* pairs, int n) {
    if (n <= 32) return sort_distinct_in<4>(pairs, n);
    if (n <= 64) return sort_distinct_in<8>(pairs, n);
    if (n <= 128) return sort_distinct_in<16>(pairs, n);
    return sort_distinct_in<32>(pairs, n);
}

}  // namespace avx512
}  // namespace utils_simd
