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
// partition stopping on keys equal to the pivot, heap sort for ranges still
// longer than 16 after 2 floor(log2 n) levels, and a final insertion pass. Only the partition's inner loop is rearranged, to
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

// ---- Heap sort, as std::partial_sort(first, last, last) does it ----------
// libstdc++'s fallback for ranges that run out of depth: make_heap, then
// sort_heap, with the holes moved exactly as its __adjust_heap and
// __push_heap move them, so that equal keys end where the library leaves
// them without calling the library.

template <typename T, typename Less>
inline void push_heap_hole(T* first, std::ptrdiff_t hole, std::ptrdiff_t top, T value, Less less) {
    std::ptrdiff_t parent = (hole - 1) / 2;
    while (hole > top && less(first[parent], value)) {
        first[hole] = first[parent];
        hole = parent;
        parent = (hole - 1) / 2;
    }
    first[hole] = value;
}

template <typename T, typename Less>
inline void adjust_heap(T* first, std::ptrdiff_t hole, std::ptrdiff_t len, T value, Less less) {
    const std::ptrdiff_t top = hole;
    std::ptrdiff_t child = hole;
    while (child < (len - 1) / 2) {
        child = 2 * (child + 1);
        if (less(first[child], first[child - 1])) --child;
        first[hole] = first[child];
        hole = child;
    }
    if ((len & 1) == 0 && child == (len - 2) / 2) {
        child = 2 * (child + 1);
        first[hole] = first[child - 1];
        hole = child - 1;
    }
    push_heap_hole(first, hole, top, value, less);
}

template <typename T, typename Less>
inline void heap_sort(T* first, T* last, Less less) {
    const std::ptrdiff_t len = last - first;
    if (len < 2) return;
    for (std::ptrdiff_t parent = (len - 2) / 2;; --parent) {
        adjust_heap(first, parent, len, first[parent], less);
        if (parent == 0) break;
    }
    while (last - first > 1) {
        --last;
        T value = *last;
        *last = *first;
        adjust_heap(first, std::ptrdiff_t{0}, last - first, value, less);
    }
}

// ---- Ranges whose keys are all equal ----------------------------------------
// With every key equal, each comparison is false, so std::sort's moves no
// longer depend on the data: the median of three is always the middle
// element, swapped to the front, and the partition of the rest stops on
// every element, which swaps the outermost pairs inwards, that is, it
// reverses [first + 1, last) and cuts just after its middle. Both parts are
// again all-equal. Doing the reversal directly skips every comparison and
// branch; the leaves of at most 16 are left alone by the insertion pass.
// T is a pair or a bare position: the moves are the same.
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

// std::sort's final pass is an insertion sort with a strict comparison, and
// so stable: its result is the stable order of what the loop leaves. The
// loop leaves ranges of at most 16 whose keys all lie between those of the
// ranges beside them, so sorting each one stably as soon as the loop is done
// with it, while it is still in cache, gives that same result.
inline void insertion_sort(KeyedPosition* first, KeyedPosition* last) {
    for (KeyedPosition* i = first + 1; i < last; ++i) {
        KeyedPosition moving = *i;
        KeyedPosition* j = i;
        for (; j > first && moving.key < (j - 1)->key; --j) *j = *(j - 1);
        *j = moving;
    }
}

// True when every key in [first, last) is v; stops at the first other key.
inline bool all_keys_equal(const KeyedPosition* first, const KeyedPosition* last, int v) {
    for (; first < last; ++first) {
        if (first->key != v) return false;
    }
    return true;
}

inline void introsort_loop(KeyedPosition* first, KeyedPosition* last, long depth_limit) {
    while (last - first > kInsertionRange) {
        if (depth_limit == 0) {
            heap_sort(first, last,
                      [](const KeyedPosition& a, const KeyedPosition& b) { return a.key < b.key; });
            return;
        }
        KeyedPosition* mid = first + (last - first) / 2;
        // Three equal samples hint at a range of one key; the check stops at
        // the first other key, so it costs little when the hint is wrong.
        const int v = mid->key;
        if (first[1].key == v && last[-1].key == v && all_keys_equal(first, last, v)) {
            sort_equal_keys(first, last, depth_limit);
            return;
        }
        --depth_limit;
        move_median_to_first(first, first + 1, mid, last - 1);
        KeyedPosition* cut = partition(first + 1, last, first->key);
        introsort_loop(cut, last, depth_limit);
        last = cut;
    }
    insertion_sort(first, last);
}

inline long twice_floor_log2(int n) {
    long floor_log2 = 0;
    while ((static_cast<long>(n) >> (floor_log2 + 1)) != 0) ++floor_log2;
    return 2 * floor_log2;
}

// Sorts n pairs by key with exactly the moves of libstdc++'s std::sort over
// the same pairs compared by key: ties end in the same order.
inline void sort_by_key(KeyedPosition* first, int n) {
    if (n < 2) return;
    introsort_loop(first, first + n, twice_floor_log2(n));
}

}  // namespace utils_sort
