// The exact key sort shared by reorder() and the row ranking: libstdc++'s
// std::sort restated over (key, position) pairs. Internal to the kernels; not
// part of the exported interface.
//
// The order of equal keys after reorder() is the one that libstdc++'s
// std::sort leaves when it sorts the index order 0 .. n-1 compared through
// keys[]. std::sort's moves depend only on the results of its comparisons,
// so sorting (key, position) pairs compared by key alone gives the same
// positions, ties included, while reading adjacent memory. The sort below is
// that std::sort restated step by step: median-of-three pivot, Hoare
// partition stopping on keys equal to the pivot, heap sort for ranges still
// longer than 16 after 2 floor(log2 n) levels, and a final insertion pass.
// No step calls the standard library's sort, so the order of ties does not
// depend on the library the module is built with. What is rearranged gives
// the same result with less work:
// - the partition finds where its two scans stop eight keys at a time,
//   without branches, then makes the same swaps in the same order, and
//   passes long stretches without a stop eight keys a step; short ranges
//   of presorted keys, where branches predict well, keep the plain scans;
// - a range of at most 256, and the last stretch of a longer one, where the
//   scans cross, take their swaps and their cut from the two lists of stops
//   of the whole stretch, found at once;
// - the final insertion pass is done leaf by leaf, as soon as each is final;
// - a range whose keys are all equal gets the order that the moves are known
//   to leave, written once;
// - a range of thinly spread keys with no tie is radix-sorted, since such a
//   range has only one sorted order;
// - keys already in order (with ties) are tracked as in order but for a few
//   loose elements, and the scans pass the in-order ones by binary search.
// The native tests compare every one of these with std::sort itself.
//
// Where each step and shortcut lives (files in core/key_sort/):
//
//   step or shortcut               taken when                        file: function
//   median-of-three pivot          each range longer than 16         pairs: move_median_to_first
//   std::sort's loop               each range longer than 16         introsort: introsort_loop
//   Hoare partition, stops found   each partition                    partition: partition
//     eight keys at a time
//   swaps and cut from the stop    at most 256 keys, and the         partition: finish_crossing
//     lists of the whole stretch     stretch where the scans cross
//   plain rounds only              at most 256 keys, after a         partition: partition(plain)
//                                  partition that hardly swapped
//   heap sort                      longer than 16 after              heap_sort: heap_sort
//                                  2 floor(log2 n) levels
//   one key, order written once    three equal samples, then         equal_keys:
//                                  every key equal                     sort_equal_key_pairs
//   radix sort                     at most 2,048 keys spread         distinct_keys:
//                                  thinly, no tie                      sort_if_distinct
//   insertion pass, leaf by leaf   ranges of at most 16              leaves: stable_sort_leaf
//   first stops by binary search   keys in order with ties,          presorted:
//                                  ranges above 2,048                  introsort_presorted
//
// reorder() itself (core/utils.cpp) takes increasing, decreasing, all-equal
// and densely spread distinct keys past this sort altogether.
//
// On x86-64 the stops of the partitions and the places of the leaves are
// found at the widest vector level the CPU has (AVX2 or AVX-512), chosen at
// run time (core/simd/dispatch.hpp), with the same results: partition_at
// and stable_places_at take the level, and their portable kernels stay the
// reference that the native tests compare each level with. AVX-512 also
// sorts each leaf in registers by a network over (key, place in the leaf),
// which is the insertion pass's stable order (sort_leaf_at), and finds a
// stretch's two stop lists in one pass (finish_crossing).
#pragma once

#include "key_sort/introsort.hpp"
#include "key_sort/pairs.hpp"
#include "key_sort/presorted.hpp"

namespace utils_sort {

inline long twice_floor_log2(int n) {
    long floor_log2 = 0;
    while ((static_cast<long>(n) >> (floor_log2 + 1)) != 0) ++floor_log2;
    return 2 * floor_log2;
}

// Sorts n pairs by key with exactly the moves of libstdc++'s std::sort over
// the same pairs compared by key: ties end in the same order. Every key
// lies in [lo, hi]; the bounds decide which ranges may be tried as distinct.
inline void sort_by_key(KeyedPosition* first, int n, int lo, int hi) {
    if (n < 2) return;
    introsort_loop(first, first + n, twice_floor_log2(n), lo, hi, true);
}

// The same when the bounds are not known: one pass finds them.
inline void sort_by_key(KeyedPosition* first, int n) {
    if (n < 2) return;
    int lo = first[0].key, hi = first[0].key;
    for (int i = 1; i < n; ++i) {
        lo = std::min(lo, first[i].key);
        hi = std::max(hi, first[i].key);
    }
    sort_by_key(first, n, lo, hi);
}

// The same for keys already in non-decreasing order, at least one tie among
// them (without a tie nothing moves).
inline void sort_presorted_by_key(KeyedPosition* first, int n, int lo, int hi) {
    if (n < 2) return;
    introsort_presorted(first, first + n, twice_floor_log2(n), lo, hi, Loose{});
}

// The same for pairs already known to hold many ties: no range is tried as
// distinct, since the attempts would almost all be wasted.
inline void sort_tied_by_key(KeyedPosition* first, int n) {
    if (n < 2) return;
    introsort_loop(first, first + n, twice_floor_log2(n));
}

}  // namespace utils_sort
