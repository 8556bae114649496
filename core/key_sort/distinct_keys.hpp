// Ranges without equal keys: a radix sort, since such a range has only one
// sorted order.
// Part of the exact key sort of core/key_sort.hpp, internal to the kernels.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "pairs.hpp"

namespace utils_sort {

// ---- Ranges without equal keys ------------------------------------------------
// Whatever std::sort does inside a range, the range ends holding the same
// elements, sorted and stably ordered among equal keys. With no two keys
// equal there is only one such order, and any sort gives it. A range of at
// most kDistinctMax pairs whose keys are spread thinly over their bounds
// (by the birthday bound a tie is then unlikely) is sorted by a radix sort
// into a buffer and taken when no two adjacent keys are equal; otherwise the
// buffer is dropped and the range goes on with std::sort's moves.

constexpr int kDistinctMax = 2048;

// Radix sorts (LSD, stable) the len pairs at from, all of whose keys lie in
// [lo, hi], passing them between the buffers one and other (len pairs each;
// other may be from itself, which the first pass has read before the second
// writes), and returns where the sorted pairs are: from itself when no pass
// had to move anything. Returns nullptr when two keys are equal, the
// buffers then holding a partly sorted copy.
// The digits are those of key - lo, whose width the bounds give: the fewer
// passes over the pairs the better, with at most 2^11 buckets a pass, and
// no more than about twice len (their prefix sums cost one step each).
constexpr int kMaxDigitBits = 11;

template <int Passes, int FixedDigitBits = 0>
inline const KeyedPosition* radix_passes(const KeyedPosition* from, KeyedPosition* one,
                                         KeyedPosition* other, int len, std::uint32_t base,
                                         int digit_bits) {
    if (FixedDigitBits > 0) digit_bits = FixedDigitBits;
    const std::uint32_t digit_mask = (std::uint32_t{1} << digit_bits) - 1;
    const int buckets = 1 << digit_bits;
    // Every pass's histogram from one read of the keys. 32 bits take at
    // most 3 passes of 11 bits, or 4 of at most 8.
    unsigned counts[3 << kMaxDigitBits];
    assert(digit_bits <= kMaxDigitBits && Passes * buckets <= (3 << kMaxDigitBits));
    std::fill(counts, counts + Passes * buckets, 0u);
    for (int i = 0; i < len; ++i) {
        const std::uint32_t u = static_cast<std::uint32_t>(from[i].key) - base;
        for (int pass = 0; pass < Passes; ++pass) {
            ++counts[pass * buckets + ((u >> (pass * digit_bits)) & digit_mask)];
        }
    }
    KeyedPosition* into = one;
    for (int pass = 0; pass < Passes; ++pass) {
        const int shift = pass * digit_bits;
        unsigned* c = counts + pass * buckets;
        const std::uint32_t first_digit =
            ((static_cast<std::uint32_t>(from[0].key) - base) >> shift) & digit_mask;
        if (c[first_digit] == static_cast<unsigned>(len)) {
            continue;  // one bucket holds every key: this pass moves nothing
        }
        unsigned sum = 0;
        for (int v = 0; v < buckets; ++v) {
            const unsigned here = c[v];
            c[v] = sum;
            sum += here;
        }
        for (int i = 0; i < len; ++i) {
            const std::uint32_t u = static_cast<std::uint32_t>(from[i].key) - base;
            into[c[(u >> shift) & digit_mask]++] = from[i];
        }
        from = into;
        into = into == one ? other : one;
    }
    // Strictly increasing, or not taken: a tie sends the range to the exact
    // sort, and so would any fault in the passes above.
    for (int i = 1; i < len; ++i) {
        if (!(from[i - 1].key < from[i].key)) return nullptr;
    }
    return from;
}

inline const KeyedPosition* radix_sort_if_distinct(const KeyedPosition* from, KeyedPosition* one,
                                                   KeyedPosition* other, int len,
                                                   int lo = kMinKey,
                                                   int hi = kMaxKey) {
    const std::uint32_t base = static_cast<std::uint32_t>(lo);
    const std::uint32_t widest = static_cast<std::uint32_t>(hi) - base;
    int bits = 0;
    while (bits < 32 && (widest >> bits) != 0) ++bits;
    int len_bits = 0;
    while ((len >> len_bits) != 0) ++len_bits;
    const int digit_cap = std::min(kMaxDigitBits, std::max(8, len_bits + 1));
    const int passes = (bits + digit_cap - 1) / digit_cap;
    const int digit_bits = passes > 0 ? (bits + passes - 1) / passes : 0;
    switch (passes) {
        case 0: return radix_passes<0>(from, one, other, len, base, digit_bits);
        case 1: return radix_passes<1>(from, one, other, len, base, digit_bits);
        case 2: return radix_passes<2>(from, one, other, len, base, digit_bits);
        // The widths of the long rows of the ranking and of wide key ranges
        // (three passes), and of its short rows (four bytes), get their
        // shifts as constants: the histogram loop then unrolls, which took
        // a third of the instructions off rows of 2,000 floats.
        case 3:
            if (digit_bits == 11) return radix_passes<3, 11>(from, one, other, len, base, 11);
            if (digit_bits == 10) return radix_passes<3, 10>(from, one, other, len, base, 10);
            return radix_passes<3>(from, one, other, len, base, digit_bits);
        default:
            if (digit_bits == 8) return radix_passes<4, 8>(from, one, other, len, base, 8);
            return radix_passes<4>(from, one, other, len, base, digit_bits);
    }
}

// Sorts [first, first + len), whose keys lie in [lo, hi], when no two keys
// are equal and returns true; returns false, having written nothing, when
// two are. len <= kDistinctMax.
__attribute__((noinline)) inline bool sort_if_distinct(KeyedPosition* first, int len,
                                                       int lo = kMinKey,
                                                       int hi = kMaxKey) {
    assert(len >= 0 && len <= kDistinctMax);
    KeyedPosition buffer[2][kDistinctMax];
    const KeyedPosition* sorted = radix_sort_if_distinct(first, buffer[0], buffer[1], len, lo, hi);
    if (!sorted) return false;
    if (sorted != first) {
        std::memcpy(first, sorted, sizeof(KeyedPosition) * static_cast<std::size_t>(len));
    }
    return true;
}

// True when len keys within [lo, hi] are unlikely to hold a tie: about
// len^2 / (2 span) ties are expected among uniformly spread keys.
inline bool thinly_spread(int lo, int hi, std::ptrdiff_t len) {
    const long long span = static_cast<long long>(hi) - lo + 1;
    return len <= kDistinctMax && span / 4 >= static_cast<long long>(len) * len;
}

}  // namespace utils_sort
