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

// Two registers of the `count` (key, position) pairs from at (count <= 16),
// the lanes past them zero and never read from memory.
void load_pairs(const int* at, int count, __m512i& low, __m512i& high) {
    const unsigned long long ints = (1ull << (2 * count)) - 1;
    low = _mm512_maskz_loadu_epi32(static_cast<__mmask16>(ints), at);
    high = count > 8 ? _mm512_maskz_loadu_epi32(static_cast<__mmask16>(ints >> 16), at + 16)
                     : _mm512_setzero_si512();
}

// Stores the offsets base + j of the set bits j of stops at out + count, in
// increasing order, and returns the new count. Writes sixteen bytes, or
// only the offsets with exact.
int append_stops(__mmask16 stops, int base, unsigned char* out, int count, bool exact) {
    const __m512i at = _mm512_add_epi32(lane_numbers(), _mm512_set1_epi32(base));
    const __m128i offsets = _mm512_cvtepi32_epi8(_mm512_maskz_compress_epi32(stops, at));
    const int found = _mm_popcnt_u32(stops);
    if (exact) {
        _mm_mask_storeu_epi8(out + count, first_lanes(found), offsets);
    } else {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + count), offsets);
    }
    return count + found;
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

}  // namespace

namespace utils_simd {
namespace avx512 {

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

int left_stops(const int* pairs, int b, int p, unsigned char* out) {
    const __m512i pivot = _mm512_set1_epi32(p);
    const __m512i keys =
        _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    int count = 0, i = 0;
    for (; i + 16 <= b; i += 16) {
        const int* at = pairs + 2 * i;
        const __m512i k =
            _mm512_permutex2var_epi32(_mm512_loadu_si512(at), keys, _mm512_loadu_si512(at + 16));
        // count <= i: the sixteen bytes end within the b offsets.
        count = append_stops(_mm512_cmpge_epi32_mask(k, pivot), i, out, count, false);
    }
    if (i < b) {
        __m512i low, high;
        load_pairs(pairs + 2 * i, b - i, low, high);
        const __m512i k = _mm512_permutex2var_epi32(low, keys, high);
        const __mmask16 stops = _mm512_mask_cmpge_epi32_mask(first_lanes(b - i), k, pivot);
        count = append_stops(stops, i, out, count, true);
    }
    return count;
}

int right_stops(const int* pairs_end, int b, int p, unsigned char* out) {
    const __m512i pivot = _mm512_set1_epi32(p);
    // Offset i + j stands for pair 15 - j of the sixteen below pairs_end - i
    // pairs.
    const __m512i reversed =
        _mm512_setr_epi32(30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2, 0);
    int count = 0, i = 0;
    for (; i + 16 <= b; i += 16) {
        const int* at = pairs_end - 2 * (i + 16);
        const __m512i k = _mm512_permutex2var_epi32(_mm512_loadu_si512(at), reversed,
                                                    _mm512_loadu_si512(at + 16));
        count = append_stops(_mm512_cmple_epi32_mask(k, pivot), i, out, count, false);
    }
    if (i < b) {
        // The r pairs left start at pairs_end - 2b; offset i + j stands for
        // pair r - 1 - j of them, whose key is int 2 (r - 1 - j).
        const int r = b - i;
        __m512i low, high;
        load_pairs(pairs_end - 2 * b, r, low, high);
        const __m512i twice_lane = _mm512_add_epi32(lane_numbers(), lane_numbers());
        const __m512i at = _mm512_sub_epi32(_mm512_set1_epi32(2 * (r - 1)), twice_lane);
        const __m512i k = _mm512_permutex2var_epi32(low, at, high);
        const __mmask16 stops = _mm512_mask_cmple_epi32_mask(first_lanes(r), k, pivot);
        count = append_stops(stops, i, out, count, true);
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
