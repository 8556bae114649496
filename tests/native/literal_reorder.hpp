// The plain key sort that reorder() must match exactly, ties included:
// libstdc++'s std::sort over the identity index order with the comparator
// keys[a] < keys[b], then one gather per array through the sorted order.
// It is the oracle of the native tests and the baseline of the benchmark.
#pragma once

#include <algorithm>
#include <vector>

#include "library_sort.hpp"

template <typename T>
inline void literal_gather(T* dst, const std::vector<int>& perm) {
    std::vector<T> scratch(perm.size());
    for (std::size_t p = 0; p < perm.size(); ++p) scratch[p] = dst[perm[p]];
    std::copy(scratch.begin(), scratch.end(), dst);
}

inline void literal_reorder(int* keys, int* values, int n, float* data) {
    std::vector<int> perm(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) perm[i] = i;
    library_sort(perm.begin(), perm.end(), [keys](int a, int b) { return keys[a] < keys[b]; });
    literal_gather(keys, perm);
    literal_gather(values, perm);
    if (data) literal_gather(data, perm);
}
