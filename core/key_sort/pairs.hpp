// The elements the exact key sort moves, and std::sort's choice of pivot.
// Part of the exact key sort of core/key_sort.hpp, internal to the kernels.
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>

namespace utils_sort {

struct KeyedPosition {
    int key;
    int pos;
};

constexpr std::ptrdiff_t kInsertionRange = 16;  // std::sort's threshold

// The bounds of every key, where a range's own bounds are not known.
constexpr int kMinKey = std::numeric_limits<int>::min();
constexpr int kMaxKey = std::numeric_limits<int>::max();

// std::sort's pivot choice among a, b and c, moved to result; returns the
// chosen one's place, which now holds result's old element.
inline KeyedPosition* move_median_to_first(KeyedPosition* result, KeyedPosition* a,
                                           KeyedPosition* b, KeyedPosition* c) {
    KeyedPosition* median;
    if (a->key < b->key) {
        if (b->key < c->key) median = b;
        else if (a->key < c->key) median = c;
        else median = a;
    } else if (a->key < c->key) {
        median = a;
    } else if (b->key < c->key) {
        median = c;
    } else {
        median = b;
    }
    std::iter_swap(result, median);
    return median;
}

}  // namespace utils_sort
