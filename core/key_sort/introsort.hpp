// std::sort's loop over (key, position) pairs, with the shortcuts that end
// a range without partitioning it.
// Part of the exact key sort of core/key_sort.hpp, internal to the kernels.
#pragma once

#include <cstddef>

#include "distinct_keys.hpp"
#include "equal_keys.hpp"
#include "heap_sort.hpp"
#include "leaves.hpp"
#include "pairs.hpp"
#include "partition.hpp"

namespace utils_sort {

// The two ways a range longer than 16 ends without a partition: out of
// depth, by heap sort, or as a range of one key. Returns whether either
// sorted [first, last).
inline bool sorted_without_partition(KeyedPosition* first, KeyedPosition* last,
                                     long depth_limit) {
    if (depth_limit == 0) {
        heap_sort(first, last,
                  [](const KeyedPosition& a, const KeyedPosition& b) { return a.key < b.key; });
        return true;
    }
    // Three equal samples hint at a range of one key; the check stops at
    // the first other key, so it costs little when the hint is wrong.
    const int v = first[(last - first) / 2].key;
    if (first[1].key == v && last[-1].key == v && all_keys_equal(first, last, v)) {
        sort_equal_key_pairs(first, last, v, depth_limit);
        return true;
    }
    return false;
}

// std::sort's loop: every key of [first, last) lies in [lo, hi]. With
// try_distinct, thinly spread ranges are tried as above, once on each path
// down: after a tie shows, the parts of that range are not tried again.
// orderly says that the partition which made this range swapped fewer than
// one element in eight, as in presorted keys.
inline void introsort_loop(KeyedPosition* first, KeyedPosition* last, long depth_limit,
                           int lo = kMinKey, int hi = kMaxKey,
                           bool try_distinct = false, bool orderly = false) {
    while (last - first > kInsertionRange) {
        if (try_distinct && thinly_spread(lo, hi, last - first)) {
            if (sort_if_distinct(first, static_cast<int>(last - first), lo, hi)) return;
            try_distinct = false;
        }
        if (sorted_without_partition(first, last, depth_limit)) return;
        --depth_limit;
        KeyedPosition* mid = first + (last - first) / 2;
        move_median_to_first(first, first + 1, mid, last - 1);
        const int p = first->key;
        std::ptrdiff_t swaps = 0;
        KeyedPosition* cut =
            partition(first + 1, last, p, orderly && last - first <= kOrderlyMax, swaps);
        orderly = swaps * 8 < last - first;
        introsort_loop(cut, last, depth_limit, p, hi, try_distinct, orderly);
        last = cut;
        hi = p;
    }
    sort_leaf(first, last);
}

}  // namespace utils_sort
