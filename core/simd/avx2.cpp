// The dispatched kernels for AVX2 (with BMI1, BMI2 and POPCNT): this file
// alone is compiled with those -m flags (CMakeLists.txt), and
// dispatch.cpp's cpu_level() says when they may run. Each gives exactly
// what the portable kernel named in kernels.hpp gives.
//
// Only the entry points have external linkage; the helpers are in an
// anonymous namespace, and nothing here includes a header with inline code
// but the compiler's own intrinsics (see kernels.hpp).
#include <immintrin.h>

#include "kernels.hpp"

namespace {

__m256i load(const int* at) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)); }

// Bit j: whether lane j of a comparison result is true.
unsigned mask_of(__m256i comparison) {
    return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(comparison)));
}

int min_of_lanes(__m256i v) {
    __m128i m = _mm_min_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    m = _mm_min_epi32(m, _mm_shuffle_epi32(m, 0x4e));
    m = _mm_min_epi32(m, _mm_shuffle_epi32(m, 0xb1));
    return _mm_cvtsi128_si32(m);
}

int max_of_lanes(__m256i v) {
    __m128i m = _mm_max_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    m = _mm_max_epi32(m, _mm_shuffle_epi32(m, 0x4e));
    m = _mm_max_epi32(m, _mm_shuffle_epi32(m, 0xb1));
    return _mm_cvtsi128_si32(m);
}

// The keys of the eight (key, position) pairs in low and high, in the order
// given by lanes applied to (k0 k1 k4 k5 k2 k3 k6 k7), which is what one
// in-lane shuffle of the two halves leaves.
__m256i keys_in(__m256i low, __m256i high, __m256i lanes) {
    const __m256 a = _mm256_castsi256_ps(low), b = _mm256_castsi256_ps(high);
    return _mm256_permutevar8x32_epi32(_mm256_castps_si256(_mm256_shuffle_ps(a, b, 0x88)), lanes);
}
// The same for the eight pairs from at.
__m256i keys_of(const int* at, __m256i lanes) { return keys_in(load(at), load(at + 8), lanes); }

// Lane j true when from + j < count: the ints or keys of a step that lie
// before the end.
__m256i lanes_before(int count, int from) {
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(count - from), lanes);
}

// Appends the offsets base + j of the set bits j of mask (eight bits) to
// out at count: eight bytes stored, popcount of them kept.
int append_stops(unsigned mask, int base, unsigned char* out, int count) {
    const unsigned long long o =
        utils_simd::kStopLanes.up[mask] + 0x0101010101010101ull * static_cast<unsigned>(base);
    __builtin_memcpy(out + count, &o, sizeof o);
    return count + _mm_popcnt_u32(mask);
}

// The ranking's key of one float's bits, as keyed_cells_portable makes it.
int rank_key_of(int bits) {
    const int magnitude = bits & 0x7fffffff;
    const int key = bits < 0 ? -magnitude : magnitude;
    return magnitude > 0x7f800000 ? utils_simd::kNaNRankKey : key;
}

// Lane i of below[b] counts the keys[j], j < n, below lane i of block b of
// the eight-key blocks from keys + first. The blocks stay in registers and
// share each broadcast key; the comparisons' true lanes are -1, so the
// counts are summed negated.
constexpr int kMaxBlocks = 4;
template <int Blocks>
void count_below(const int* keys, int n, int first, int* below) {
    __m256i mine[Blocks], count[Blocks];
    for (int b = 0; b < Blocks; ++b) {
        mine[b] = load(keys + first + 8 * b);
        count[b] = _mm256_setzero_si256();
    }
    auto add_below = [&](int key) {
        const __m256i k = _mm256_set1_epi32(key);
        for (int b = 0; b < Blocks; ++b) {
            count[b] = _mm256_add_epi32(count[b], _mm256_cmpgt_epi32(mine[b], k));
        }
    };
    // Two keys a step: the compiler then adds their two comparisons before
    // the count, which halves the chain through it (a fifth off rows of 100).
    int j = 0;
    for (; j + 2 <= n; j += 2) {
        add_below(keys[j]);
        add_below(keys[j + 1]);
    }
    if (j < n) add_below(keys[j]);
    for (int b = 0; b < Blocks; ++b) {
        const __m256i counted = _mm256_sub_epi32(_mm256_setzero_si256(), count[b]);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(below + first + 8 * b), counted);
    }
}

// Past this many pairs the gathered array outgrows the nearer caches, and
// its reads are best asked for a few steps ahead, as the portable gather
// does.
constexpr int kFarGather = 1 << 16;
constexpr int kGatherAhead = 32;

}  // namespace

namespace utils_simd {
namespace avx2 {

// Eight cells a step: the keys made in the lanes, NaN counted from the
// comparison's mask, and interleaved with their positions by an in-lane
// unpack and a swap of the halves.
int keyed_cells(const float* row, int n, int* pairs) {
    const __m256i sign_off = _mm256_set1_epi32(0x7fffffff);
    const __m256i inf = _mm256_set1_epi32(0x7f800000);
    const __m256i nan_key = _mm256_set1_epi32(kNaNRankKey);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    int nans = 0, a = 0;
    for (; a + 8 <= n; a += 8) {
        const __m256i bits = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + a));
        const __m256i magnitude = _mm256_and_si256(bits, sign_off);
        const __m256i negative = _mm256_cmpgt_epi32(zero, bits);
        const __m256i nan = _mm256_cmpgt_epi32(magnitude, inf);
        __m256i key = _mm256_blendv_epi8(magnitude, _mm256_sub_epi32(zero, magnitude), negative);
        key = _mm256_blendv_epi8(key, nan_key, nan);
        nans += _mm_popcnt_u32(mask_of(nan));
        const __m256i pos = _mm256_add_epi32(lanes, _mm256_set1_epi32(a));
        const __m256i low = _mm256_unpacklo_epi32(key, pos);   // cells 0 1 | 4 5
        const __m256i high = _mm256_unpackhi_epi32(key, pos);  // cells 2 3 | 6 7
        __m256i* out = reinterpret_cast<__m256i*>(pairs + 2 * a);
        _mm256_storeu_si256(out, _mm256_permute2x128_si256(low, high, 0x20));
        _mm256_storeu_si256(out + 1, _mm256_permute2x128_si256(low, high, 0x31));
    }
    for (; a < n; ++a) {
        int bits;
        __builtin_memcpy(&bits, row + a, sizeof bits);
        pairs[2 * a] = rank_key_of(bits);
        pairs[2 * a + 1] = a;
        nans += pairs[2 * a] == kNaNRankKey;
    }
    return nans;
}

ShapeFields key_shape(const int* keys, int n) {
    int up = 1, down = 1, in_order = 1, lo = keys[0], hi = keys[0];
    int i = 1;
    if (n >= 9) {
        const __m256i ones = _mm256_set1_epi32(-1);
        __m256i ups = ones, downs = ones, descents = _mm256_setzero_si256();
        __m256i lows = _mm256_set1_epi32(keys[0]), highs = lows;
        for (; i + 8 <= n; i += 8) {
            const __m256i prev = load(keys + i - 1);
            const __m256i next = load(keys + i);
            const __m256i rising = _mm256_cmpgt_epi32(next, prev);
            const __m256i falling = _mm256_cmpgt_epi32(prev, next);
            ups = _mm256_and_si256(ups, rising);
            downs = _mm256_and_si256(downs, falling);
            descents = _mm256_or_si256(descents, falling);
            lows = _mm256_min_epi32(lows, next);
            highs = _mm256_max_epi32(highs, next);
        }
        up = _mm256_testc_si256(ups, ones);
        down = _mm256_testc_si256(downs, ones);
        in_order = _mm256_testz_si256(descents, descents);
        lo = min_of_lanes(lows);
        hi = max_of_lanes(highs);
    }
    for (; i < n; ++i) {
        up &= keys[i - 1] < keys[i];
        down &= keys[i - 1] > keys[i];
        in_order &= keys[i - 1] <= keys[i];
        lo = keys[i] < lo ? keys[i] : lo;
        hi = keys[i] > hi ? keys[i] : hi;
    }
    return ShapeFields{up, down, in_order, lo, hi};
}

// Lanes over the keys of the sixteen entries: lane i (of two halves of
// eight) counts the keys j before which x_i stands, that is keys[j] < x_i,
// or keys[j] == x_i with j < i. Each half has j on one side of all its
// lanes for eight of the j, where one of the two comparisons decides.
void stable_places(const int* keys, int len, int* place) {
    const __m256i low = load(keys);
    const __m256i high = load(keys + 8);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    __m256i below_low = _mm256_setzero_si256();
    __m256i above_high = _mm256_setzero_si256();  // keys[j] > x_i for j < 8
    __m256i below_high = _mm256_setzero_si256();
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
        const __m256i k = _mm256_set1_epi32(keys[j]);
        const __m256i after = _mm256_cmpgt_epi32(lanes, _mm256_set1_epi32(j));  // i > j
        const __m256i before = _mm256_or_si256(_mm256_cmpgt_epi32(low, k),
                                               _mm256_and_si256(_mm256_cmpeq_epi32(low, k), after));
        below_low = _mm256_sub_epi32(below_low, before);
        above_high = _mm256_sub_epi32(above_high, _mm256_cmpgt_epi32(k, high));
    }
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
        const __m256i k = _mm256_set1_epi32(keys[8 + j]);
        const __m256i after = _mm256_cmpgt_epi32(lanes, _mm256_set1_epi32(j));
        const __m256i before = _mm256_or_si256(_mm256_cmpgt_epi32(high, k),
                                               _mm256_and_si256(_mm256_cmpeq_epi32(high, k), after));
        below_high = _mm256_sub_epi32(below_high, before);
        below_low = _mm256_sub_epi32(below_low, _mm256_cmpgt_epi32(low, k));
    }
    // The eight keys before the high half that are not above x_i count.
    below_high = _mm256_add_epi32(below_high, _mm256_sub_epi32(_mm256_set1_epi32(8), above_high));
    // Only the first len places are written, as the portable kernel does.
    const __m256i count = _mm256_set1_epi32(len);
    _mm256_maskstore_epi32(place, _mm256_cmpgt_epi32(count, lanes), below_low);
    const __m256i high_lanes = _mm256_add_epi32(lanes, _mm256_set1_epi32(8));
    _mm256_maskstore_epi32(place + 8, _mm256_cmpgt_epi32(count, high_lanes), below_high);
}

int left_stops(const int* pairs, int b, int p, unsigned char* out) {
    const __m256i pivot = _mm256_set1_epi32(p);
    const __m256i in_order = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
    int count = 0, i = 0;
    for (; i + 8 <= b; i += 8) {
        const __m256i below = _mm256_cmpgt_epi32(pivot, keys_of(pairs + 2 * i, in_order));
        const unsigned stops = ~mask_of(below) & 0xff;
        count = append_stops(stops, i, out, count);
    }
    for (; i < b; ++i) {
        out[count] = static_cast<unsigned char>(i);
        count += !(pairs[2 * i] < p);
    }
    return count;
}

int right_stops(const int* pairs_end, int b, int p, unsigned char* out) {
    const __m256i pivot = _mm256_set1_epi32(p);
    const __m256i reversed = _mm256_setr_epi32(7, 6, 3, 2, 5, 4, 1, 0);
    int count = 0, i = 0;
    for (; i + 8 <= b; i += 8) {
        // Offset i + j stands for pair 7 - j of the eight below pairs_end - i
        // pairs.
        const __m256i above = _mm256_cmpgt_epi32(keys_of(pairs_end - 2 * (i + 8), reversed), pivot);
        const unsigned stops = ~mask_of(above) & 0xff;
        count = append_stops(stops, i, out, count);
    }
    for (; i < b; ++i) {
        out[count] = static_cast<unsigned char>(i);
        count += !(p < pairs_end[-2 - 2 * i]);
    }
    return count;
}

// Distinct keys by counting: a key's place in the sorted row is the number
// of keys below it, found by comparing every key with every other, eight
// against one an instruction. Over the row those counts add up to
// n(n - 1) / 2 less the number of equal pairs, so their sum alone shows a
// tie. Its n^2 / 4 instructions beat the radix sort at every length up to
// kCountsDistinctMax (a quarter of its time at 100 keys, half at 256).
bool sort_distinct(int* pairs, int n) {
    int keys[kCountsDistinctMax + 8], below[kCountsDistinctMax + 8];
    const int blocks = (n + 7) / 8;
    for (int i = 0; i < n; ++i) keys[i] = pairs[2 * i];
    // The lanes past n count nothing that is read.
    for (int i = n; i < 8 * blocks; ++i) keys[i] = 0;
    // As many blocks at once as the registers hold, in even groups, each of
    // which passes over all the keys once.
    const int groups = (blocks + kMaxBlocks - 1) / kMaxBlocks;
    for (int g = 0, b = 0; g < groups; ++g) {
        const int size = (blocks - b + groups - g - 1) / (groups - g);
        switch (size) {
            case 1: count_below<1>(keys, n, 8 * b, below); break;
            case 2: count_below<2>(keys, n, 8 * b, below); break;
            case 3: count_below<3>(keys, n, 8 * b, below); break;
            default: count_below<kMaxBlocks>(keys, n, 8 * b, below); break;
        }
        b += size;
    }
    int sum = 0;
    for (int i = 0; i < n; ++i) sum += below[i];
    if (sum != n * (n - 1) / 2) return false;
    unsigned long long held[kCountsDistinctMax];
    __builtin_memcpy(held, pairs, sizeof(held[0]) * static_cast<unsigned>(n));
    for (int i = 0; i < n; ++i) {
        __builtin_memcpy(pairs + 2 * below[i], held + i, sizeof held[i]);
    }
    return true;
}

// The leaf's keys, padded with INT_MAX, through stable_places above, and
// each pair to its place: none of stable_sort_leaf's checks for leaves in
// order or nearly so, whose branches mispredict on leaves with ties (a
// sixteenth off the ranking of rows with ties, a thirtieth off presorted
// keys with ties). The pairs are loaded under masks, so that the length
// costs no branch before the last loop.
void sort_leaf(int* pairs, int n) {
    __m256i held[4];
    for (int r = 0; r < 4; ++r) {
        held[r] = _mm256_maskload_epi32(pairs + 8 * r, lanes_before(2 * n, 8 * r));
    }
    const __m256i in_order = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
    const __m256i pad = _mm256_set1_epi32(0x7fffffff);
    int keys[16], place[16];
    for (int h = 0; h < 2; ++h) {
        const __m256i k = keys_in(held[2 * h], held[2 * h + 1], in_order);
        const __m256i padded = _mm256_blendv_epi8(pad, k, lanes_before(n, 8 * h));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(keys + 8 * h), padded);
    }
    stable_places(keys, n, place);
    unsigned long long unsorted[16];
    for (int r = 0; r < 4; ++r) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(unsorted + 4 * r), held[r]);
    }
    // Straight into the leaf: through a buffer read back by vectors, each
    // of those loads would wait for the stores it overlaps.
    for (int i = 0; i < n; ++i) {
        __builtin_memcpy(pairs + 2 * place[i], unsorted + i, sizeof unsorted[i]);
    }
}

// Both lists of stops from one pass over the stretch, eight pairs a step,
// the last step under a mask: the left ones appended, and the right ones,
// whose offsets count from the end and so fall as the pass rises, put in
// front of those found before, each step's eight bytes stored with its
// stops in the top ones. The pairs in the right order are then counted
// sixteen at a time.
int finish_crossing(int* pairs, int span, int p, int* swapped) {
    *swapped = 0;
    if (span == 0) return 0;  // pairs may be null, where pairs - 2 is undefined
    const __m256i pivot = _mm256_set1_epi32(p);
    const __m256i in_order = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
    // Sixteen bytes of room past each list for the counting's last loads.
    unsigned char left[kMaxSearch + 24], right_room[kMaxSearch + 24];
    unsigned char* const right_end = right_room + kMaxSearch + 8;
    int lefts = 0, rights = 0;
    for (int i = 0; i < span; i += 8) {
        const int count = span - i;
        __m256i keys;
        unsigned in = 0xff;
        if (count >= 8) {
            keys = keys_of(pairs + 2 * i, in_order);
        } else {
            const int* const at = pairs + 2 * i;
            const __m256i low = _mm256_maskload_epi32(at, lanes_before(2 * count, 0));
            const __m256i high = _mm256_maskload_epi32(at + 8, lanes_before(2 * count, 8));
            keys = keys_in(low, high, in_order);
            in = (1u << count) - 1;
        }
        lefts = append_stops(~mask_of(_mm256_cmpgt_epi32(pivot, keys)) & in, i, left, lefts);
        // Lane j lies span - 1 - i - j from the end; a last step of fewer
        // than eight has its lanes shifted to the top, as in right_stops.
        const unsigned below = ~mask_of(_mm256_cmpgt_epi32(keys, pivot)) & in;
        const unsigned stops = count < 8 ? (below << (8 - count)) & 0xff : below;
        const unsigned base = count < 8 ? 0 : static_cast<unsigned>(span - 8 - i);
        const int found = _mm_popcnt_u32(stops);
        unsigned long long o = kStopLanes.down[stops] + 0x0101010101010101ull * base;
        o = found ? o << (8 * (8 - found)) : 0;
        __builtin_memcpy(right_end - rights - 8, &o, sizeof o);
        rights += found;
    }
    const unsigned char* const right = right_end - rights;
    const __m128i zero = _mm_setzero_si128();
    _mm_storeu_si128(reinterpret_cast<__m128i*>(left + lefts), zero);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(right_end), zero);
    // Pair k: left[k] from the start before right[k] from the end. Both
    // lists increase, so the pairs in order are the first m.
    const int most = lefts < rights ? lefts : rights;
    const __m256i limit = _mm256_set1_epi16(static_cast<short>(span - 1));
    int m = 0;
    auto widened = [](const unsigned char* at) {
        return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
    };
    for (int k = 0; k < most; k += 16) {
        const __m256i sum = _mm256_add_epi16(widened(left + k), widened(right + k));
        unsigned ordered =
            static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpgt_epi16(limit, sum)));
        // Two bits a pair; those past most do not count.
        if (most - k < 16) ordered &= (1u << (2 * (most - k))) - 1;
        m += _mm_popcnt_u32(ordered) / 2;
    }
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

// Eight pairs a step, interleaved by an in-lane unpack and a swap of the
// halves (keys_out takes them apart with keys_of); the tails one pair at a
// time.
void load_pairs(const int* keys, int begin, int end, int* pairs) {
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    int i = begin;
    for (; i + 8 <= end; i += 8) {
        const __m256i key = load(keys + i);
        const __m256i pos = _mm256_add_epi32(lanes, _mm256_set1_epi32(i));
        const __m256i low = _mm256_unpacklo_epi32(key, pos);   // pairs 0 1 | 4 5
        const __m256i high = _mm256_unpackhi_epi32(key, pos);  // pairs 2 3 | 6 7
        __m256i* out = reinterpret_cast<__m256i*>(pairs + 2 * i);
        _mm256_storeu_si256(out, _mm256_permute2x128_si256(low, high, 0x20));
        _mm256_storeu_si256(out + 1, _mm256_permute2x128_si256(low, high, 0x31));
    }
    for (; i < end; ++i) {
        pairs[2 * i] = keys[i];
        pairs[2 * i + 1] = i;
    }
}

void keys_out(const int* pairs, int* out, int begin, int end) {
    const __m256i in_order = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
    int p = begin;
    for (; p + 8 <= end; p += 8) {
        const __m256i keys = keys_of(pairs + 2 * p, in_order);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + p), keys);
    }
    for (; p < end; ++p) out[p] = pairs[2 * p];
}

// The keys taken out eight at a time. The gather too, while the gathered
// array is near: beyond kFarGather pairs the loads go one at a time, each
// asked for kGatherAhead pairs early, which the vector gather cannot be
// told to do (a prefetch per lane cost it more than it saved: on 10^7
// random keys the vector gather was about 6% slower than the plain loads,
// 14% with the prefetches).
void keys_out_gather_in(int* pairs, int* out, const int* src, int begin, int end) {
    const __m256i in_order = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
    const bool far = end - begin > kFarGather;
    int p = begin;
    for (; p + 8 <= end; p += 8) {
        const __m256i low = load(pairs + 2 * p), high = load(pairs + 2 * p + 8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + p), keys_in(low, high, in_order));
        if (far) {
            for (int q = p; q < p + 8; ++q) {
                if (q < end - kGatherAhead) {
                    __builtin_prefetch(src + pairs[2 * (q + kGatherAhead) + 1]);
                }
                pairs[2 * q] = src[pairs[2 * q + 1]];
            }
            continue;
        }
        // The positions, in the lanes of the pairs' order after one
        // in-lane shuffle (0 1 4 5 | 2 3 6 7): the gathered values unpack
        // with them into the pairs' own order.
        const __m256 a = _mm256_castsi256_ps(low), b = _mm256_castsi256_ps(high);
        const __m256i pos = _mm256_castps_si256(_mm256_shuffle_ps(a, b, 0xdd));
        const __m256i taken = _mm256_i32gather_epi32(src, pos, 4);
        __m256i* at = reinterpret_cast<__m256i*>(pairs + 2 * p);
        _mm256_storeu_si256(at, _mm256_unpacklo_epi32(taken, pos));
        _mm256_storeu_si256(at + 1, _mm256_unpackhi_epi32(taken, pos));
    }
    for (; p < end; ++p) {
        out[p] = pairs[2 * p];
        pairs[2 * p] = src[pairs[2 * p + 1]];
    }
}

}  // namespace avx2
}  // namespace utils_simd
