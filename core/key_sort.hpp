// The exact key sort shared by reorder() and the row ranking: libstdc++'s
// std::sort restated over (key, position) pairs. Internal to the kernels; not
// part of the exported interface.
#pragma once

#include <algorithm>
#include <cstddef>

namespace utils_sort {

// The order of equal keys after reorder() is the one that libstdc++'s
// std::sort leaves when it sorts the index order 0 .. n-1 compared through
// keys[]. std::sort's moves depend only on the results of its comparisons,
// so sorting (key, position) pairs compared by key alone gives the same
// positions, ties included, while reading adjacent memory. The sort below is
// that std::sort restated step by step: median-of-three pivot, Hoare
// partition stopping on keys equal to the pivot, heap sort (std::partial_sort
// itself) for ranges still longer than 16 after 2 floor(log2 n) levels, and
// a final insertion pass. Only the partition's inner loop is rearranged, to
// avoid a mispredicted branch per element: it first records without branches
// where the two scans would stop within blocks, then makes the same swaps in
// the same order. The native tests compare it with std::sort itself.

struct KeyedPosition {
    int key;
    int pos;
};

constexpr std::ptrdiff_t kInsertionRange = 16;  // std::sort's threshold
constexpr int kBlock = 64;                      // offsets fit an unsigned char

// std::sort's pivot choice among a, b and c, moved to result.
inline void move_median_to_first(KeyedPosition* result, KeyedPosition* a, KeyedPosition* b,
                                 KeyedPosition* c) {
    if (a->key < b->key) {
        if (b->key < c->key) std::iter_swap(result, b);
        else if (a->key < c->key) std::iter_swap(result, c);
        else std::iter_swap(result, a);
    } else if (a->key < c->key) {
        std::iter_swap(result, a);
    } else if (b->key < c->key) {
        std::iter_swap(result, c);
    } else {
        std::iter_swap(result, b);
    }
}

// Hoare partition of [lo, hi) around the key p of the pivot just before lo.
// The plain rounds (the loop at the end) scan l up to a key >= p and r down
// to a key <= p, swap, and repeat until the scans cross; their k-th swap
// exchanges the k-th such stop from the left with the k-th from the right,
// as found in the array before partitioning, for as long as the two lie in
// the right order. The block phase collects those stops for a block from
// each end, makes the swaps pairwise, and leaves (l, r) exactly as the
// plain rounds would after the same swaps, so they can take over at any
// moment; stops already collected but not used are simply found again.
inline KeyedPosition* partition(KeyedPosition* lo, KeyedPosition* hi, int p) {
    KeyedPosition* l = lo;
    KeyedPosition* r = hi;
    unsigned char stop_l[kBlock], stop_r[kBlock];
    int count_l = 0, count_r = 0, used_l = 0, used_r = 0;
    KeyedPosition* block_l = lo;  // first element of the left block
    KeyedPosition* block_r = hi;  // one past the last of the right block
    KeyedPosition* unscanned_l = lo;
    KeyedPosition* unscanned_r = hi;
    while (unscanned_r - unscanned_l >= 2 * kBlock) {
        if (used_l == count_l) {
            block_l = unscanned_l;
            count_l = used_l = 0;
            for (int i = 0; i < kBlock; ++i) {
                stop_l[count_l] = static_cast<unsigned char>(i);
                count_l += !(block_l[i].key < p);
            }
            unscanned_l += kBlock;
        }
        if (used_r == count_r) {
            block_r = unscanned_r;
            count_r = used_r = 0;
            for (int i = 0; i < kBlock; ++i) {
                stop_r[count_r] = static_cast<unsigned char>(i);
                count_r += !(p < block_r[-1 - i].key);
            }
            unscanned_r -= kBlock;
        }
        int m = std::min(count_l - used_l, count_r - used_r);
        for (int k = 0; k < m; ++k) {
            std::iter_swap(block_l + stop_l[used_l + k], block_r - 1 - stop_r[used_r + k]);
        }
        if (m > 0) {
            l = block_l + stop_l[used_l + m - 1] + 1;
            r = block_r - 1 - stop_r[used_r + m - 1];
        }
        used_l += m;
        used_r += m;
        // Two blocks of stops only (many keys equal to the pivot): the plain
        // rounds branch predictably there and move less bookkeeping.
        if (m == kBlock) break;
    }
    while (true) {
        while (l->key < p) ++l;
        --r;
        while (p < r->key) --r;
        if (!(l < r)) return l;
        std::iter_swap(l, r);
        ++l;
    }
}

inline void introsort_loop(KeyedPosition* first, KeyedPosition* last, long depth_limit) {
    while (last - first > kInsertionRange) {
        if (depth_limit == 0) {
            std::partial_sort(first, last, last, [](const KeyedPosition& a, const KeyedPosition& b) {
                return a.key < b.key;
            });
            return;
        }
        --depth_limit;
        KeyedPosition* mid = first + (last - first) / 2;
        move_median_to_first(first, first + 1, mid, last - 1);
        KeyedPosition* cut = partition(first + 1, last, first->key);
        introsort_loop(cut, last, depth_limit);
        last = cut;
    }
}

// std::sort's final pass is an insertion sort with a strict comparison, and
// so stable: its result is the stable order of what the loop above leaves.
inline void insertion_pass(KeyedPosition* first, KeyedPosition* last) {
    for (KeyedPosition* i = first + 1; i < last; ++i) {
        KeyedPosition moving = *i;
        KeyedPosition* j = i;
        for (; j > first && moving.key < (j - 1)->key; --j) *j = *(j - 1);
        *j = moving;
    }
}

inline void sort_by_key(KeyedPosition* first, int n) {
    if (n < 2) return;
    long floor_log2 = 0;
    while ((static_cast<long>(n) >> (floor_log2 + 1)) != 0) ++floor_log2;
    introsort_loop(first, first + n, 2 * floor_log2);
    insertion_pass(first, first + n);
}


}  // namespace utils_sort
