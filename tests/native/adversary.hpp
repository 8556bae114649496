// Keys that drive libstdc++'s std::sort over the index order 0 .. n-1 into
// its depth limit, so that ranges are finished by its heap sort fallback:
// an adversarial comparator fixes a key only when a comparison needs it
// (after McIlroy's quicksort adversary). The keys are a permutation of
// 0 .. n-1. Shared by the native tests and the fuzz targets.
#pragma once

#include <algorithm>
#include <numeric>
#include <vector>

#include "library_sort.hpp"

inline std::vector<int> adversary_keys(int n) {
    const int gas = n;
    std::vector<int> key(static_cast<std::size_t>(n), gas), order(static_cast<std::size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    int frozen = 0, candidate = 0;
    library_sort(order.begin(), order.end(), [&](int a, int b) {
        if (key[a] == gas && key[b] == gas) key[a == candidate ? a : b] = frozen++;
        if (key[a] == gas) candidate = a;
        else if (key[b] == gas) candidate = b;
        return key[a] < key[b];
    });
    for (int& k : key) if (k == gas) k = frozen++;
    return key;
}
