// Keys that drive libstdc++'s std::sort over the index order 0 .. n-1 into
// its depth limit, so that ranges are finished by its heap sort fallback:
// an adversarial comparator fixes a key only when a comparison needs it
// (after McIlroy's quicksort adversary). The keys are a permutation of
// 0 .. n-1. Shared by the native tests and the fuzz targets.
// A permutation is a case for the shortcuts that distinct keys take before
// any partition (the key-indexed table of reorder, the radix sort of the
// ranking), so it alone reaches no heap sort there: tied_adversary_keys
// does.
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

// The adversary's keys halved, each value held by two keys. Most of the bad
// pivots survive the merged pairs, so the sort still runs out of depth, and
// the ties keep the input off the shortcuts for distinct keys. The native
// tests' heap sort counter shows that it reaches the fallback.
inline std::vector<int> tied_adversary_keys(int n) {
    std::vector<int> keys = adversary_keys(n);
    for (int& k : keys) k /= 2;
    return keys;
}
