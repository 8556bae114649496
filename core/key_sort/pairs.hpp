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
    // std::sort's nested choice, taken from the three comparisons as
    // selects rather than branches: on scattered keys each of them
    // mispredicts about half the time.
    const bool ab = a->key < b->key, bc = b->key < c->key, ac = a->key < c->key;
    KeyedPosition* const if_ab = bc ? b : ac ? c : a;
    KeyedPosition* const if_not_ab = ac ? a : bc ? c : b;
    KeyedPosition* const median = ab ? if_ab : if_not_ab;
    std::iter_swap(result, median);
    return median;
}

}  // namespace utils_sort
