// std::sort's fallback for ranges that run out of depth.
// Part of the exact key sort of core/key_sort.hpp, internal to the kernels.
#pragma once

#ifdef UTILS_SORT_COUNTERS
#include <atomic>
#endif
#include <cstddef>

namespace utils_sort {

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
        // The same choice as a branch, which mispredicts half the time: the
        // right child unless the left one is larger.
        child -= static_cast<std::ptrdiff_t>(less(first[child], first[child - 1]));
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

// The native tests' build (UTILS_SORT_COUNTERS) counts the heap sorts, so
// that a test can show that its input really reaches this fallback; the
// module's build counts nothing.
#ifdef UTILS_SORT_COUNTERS
inline std::atomic<long> heap_sorts{0};
inline void count_heap_sort() { heap_sorts.fetch_add(1, std::memory_order_relaxed); }
#else
inline void count_heap_sort() {}
#endif

template <typename T, typename Less>
inline void heap_sort(T* first, T* last, Less less) {
    count_heap_sort();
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

}  // namespace utils_sort
