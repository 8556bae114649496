// Ranges whose keys are all equal: the order std::sort's moves leave them
// in, written once.
// Part of the exact key sort of core/key_sort.hpp, internal to the kernels.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "heap_sort.hpp"
#include "pairs.hpp"

namespace utils_sort {

// ---- Ranges whose keys are all equal ----------------------------------------
// With every key equal, each comparison is false, so std::sort's moves no
// longer depend on the data: the median of three is always the middle
// element, swapped to the front, and the partition of the rest stops on
// every element, which swaps the outermost pairs inwards, that is, it
// reverses [first + 1, last) and cuts just after its middle. Both parts are
// again all-equal, and the leaves of at most 16 are left alone by the
// insertion pass. T is a pair or a bare position: the moves are the same.
// This replays the moves, one reversal per level; it is the plain form of
// equal_key_order below and the only one that can run out of depth.
template <typename T>
inline void sort_equal_keys(T* first, T* last, long depth_limit) {
    while (last - first > kInsertionRange) {
        if (depth_limit == 0) {
            heap_sort(first, last, [](const T&, const T&) { return false; });
            return;
        }
        --depth_limit;
        const std::ptrdiff_t len = last - first;
        std::swap(first[0], first[len / 2]);
        std::reverse(first + 1, last);
        T* cut = first + 1 + (len - 1) / 2;
        sort_equal_keys(cut, last, depth_limit);
        last = cut;
    }
}

// Levels of partitioning that sort_equal_keys needs for len elements: the
// left part, ceil(len / 2) long, is never the shorter one.
inline long equal_key_levels(std::ptrdiff_t len) {
    long levels = 0;
    for (; len > kInsertionRange; len = (len + 1) / 2) ++levels;
    return levels;
}

// The order that sort_equal_keys leaves, written once per element instead
// of one reversal per level. Every range that the moves reach holds, at its
// offset 0, the element from some source e and, at offset j >= 1, the one
// from a + s j with s = +1 or -1 (at the start e = 0, a = 0, s = 1). One
// level of moves takes offset len/2 to the front and reverses the rest, so
// the left part (ceil(len/2) long) gets a + s len/2 in front of
// (a + s len) - s j, and the right part gets e in front of
// (a + s (len - cut)) - s j: the same form again. put(offset, source) is
// called once for each offset of the range. Needs depth for
// equal_key_levels(len) levels (the heap sort is never reached).
template <typename Put>
inline void equal_key_order(std::ptrdiff_t offset, std::ptrdiff_t len, std::ptrdiff_t e,
                            std::ptrdiff_t a, std::ptrdiff_t s, Put& put) {
    if (len <= 0) return;
    while (len > kInsertionRange) {
        const std::ptrdiff_t half = len / 2, cut = (len + 1) / 2;
        equal_key_order(offset + cut, len - cut, e, a + s * (len - cut), -s, put);
        e = a + s * half;
        a += s * len;
        s = -s;
        len = cut;
    }
    put(offset, e);
    for (std::ptrdiff_t j = 1; j < len; ++j) put(offset + j, a + s * j);
}

// The key half of every pair set to its position, or to v. On a
// little-endian machine the key is the low half of the pair read as 64 bits,
// and these loops over whole pairs vectorise where the plain ones do not.
inline void set_keys_to_positions(KeyedPosition* first, std::ptrdiff_t len) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    for (std::ptrdiff_t i = 0; i < len; ++i) {
        std::uint64_t pair;
        std::memcpy(&pair, first + i, sizeof pair);
        pair = (pair & 0xffffffff00000000ull) | (pair >> 32);
        std::memcpy(first + i, &pair, sizeof pair);
    }
#else
    for (std::ptrdiff_t i = 0; i < len; ++i) first[i].key = first[i].pos;
#endif
}
inline void set_keys(KeyedPosition* first, std::ptrdiff_t len, int v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    const std::uint64_t key = static_cast<std::uint32_t>(v);
    for (std::ptrdiff_t i = 0; i < len; ++i) {
        std::uint64_t pair;
        std::memcpy(&pair, first + i, sizeof pair);
        pair = (pair & 0xffffffff00000000ull) | key;
        std::memcpy(first + i, &pair, sizeof pair);
    }
#else
    for (std::ptrdiff_t i = 0; i < len; ++i) first[i].key = v;
#endif
}

// Sorts a range of pairs whose keys all equal v as std::sort would, with
// depth_limit levels left. The key halves, all v, hold the positions while
// they are moved, and get v back afterwards.
inline void sort_equal_key_pairs(KeyedPosition* first, KeyedPosition* last, int v,
                                 long depth_limit) {
    const std::ptrdiff_t len = last - first;
    if (equal_key_levels(len) > depth_limit) {
        sort_equal_keys(first, last, depth_limit);
        return;
    }
    set_keys_to_positions(first, len);
    auto put = [first](std::ptrdiff_t offset, std::ptrdiff_t source) {
        first[offset].pos = first[source].key;
    };
    equal_key_order(0, len, 0, 0, 1, put);
    set_keys(first, len, v);
}

// True when every key in [first, last) is v; stops at the first other key.
inline bool all_keys_equal(const KeyedPosition* first, const KeyedPosition* last, int v) {
    for (; first < last; ++first) {
        if (first->key != v) return false;
    }
    return true;
}

}  // namespace utils_sort
