// The final insertion pass of std::sort, leaf by leaf.
// Part of the exact key sort of core/key_sort.hpp, internal to the kernels.
#pragma once

#include <cassert>
#include <cstring>

#include "../simd/dispatch.hpp"
#include "pairs.hpp"

namespace utils_sort {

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

// The stable place of each of len <= 16 keys: the number of smaller keys
// plus the number of equal keys before it, counted without a branch on the
// keys. keys holds 16 entries, those from len on padding above or equal to
// every key (kMaxKey): a pad never counts, since it is not smaller and comes
// after every real key. The leaves move their pairs to these places; the
// ranking's short rows take them as ranks. The portable kernel;
// stable_places() below runs the chosen vector level's.
inline void stable_places_portable(const int* keys, int len, int* place) {
    assert(len >= 0 && len <= kInsertionRange);
    // Over all 16 entries, pads included: a loop of fixed length, which
    // the compiler unrolls and vectorises.
    for (int i = 0; i < len; ++i) {
        const int x = keys[i];
        int below = 0;
        for (int j = 0; j < kInsertionRange; ++j) {
            below += (keys[j] < x) | ((keys[j] == x) & (j < i));
        }
        place[i] = below;
    }
}

// The same at a level: a wider unit holds all sixteen keys in one or two
// registers and counts for every entry at once. Writes the first len
// places only.
inline void stable_places_at(utils_simd::Baseline, const int* keys, int len, int* place) {
    stable_places_portable(keys, len, place);
}
template <typename Level>
inline void stable_places_at(Level, const int* keys, int len, int* place) {
    Level::stable_places(keys, len, place);
}
inline void stable_places(const int* keys, int len, int* place) {
    assert(len >= 0 && len <= kInsertionRange);
    utils_simd::at_chosen_level([=](auto level) { stable_places_at(level, keys, len, place); });
}

// The same stable order for a leaf of 5 to 16 pairs without a branch on
// the keys: each pair moves to its stable place (stable_places).
inline void stable_sort_leaf(KeyedPosition* first, KeyedPosition* last) {
    const int len = static_cast<int>(last - first);
    // An empty range may come with null pointers, where even first + 1 is
    // undefined.
    if (len < 2) return;
    // Leaves of presorted keys are often in order already; scattered keys
    // leave this check at their first or second descent.
    int in_order = 1;
    while (in_order < len && !(first[in_order].key < first[in_order - 1].key)) ++in_order;
    if (in_order == len) return;
    // A leaf with two descents or fewer, as the partitions of presorted keys
    // leave them (the pivot of the range above in front, a key or two out
    // of place), costs insertion little, and fewer steps than the counting.
    int descents = 1;
    for (int i = in_order + 1; i < len; ++i) descents += first[i].key < first[i - 1].key;
    if (descents <= 2) {
        insertion_sort(first, last);
        return;
    }
    if (len <= 4) {
        insertion_sort(first, last);
        return;
    }
    assert(len <= kInsertionRange);  // the leaf fits the copies below
    KeyedPosition copy[kInsertionRange];
    int keys[kInsertionRange];
    int place[kInsertionRange];
    std::memcpy(copy, first, sizeof(KeyedPosition) * static_cast<std::size_t>(len));
    for (int i = 0; i < len; ++i) keys[i] = copy[i].key;
    for (int i = len; i < kInsertionRange; ++i) keys[i] = kMaxKey;
    stable_places(keys, len, place);
    for (int i = 0; i < len; ++i) first[place[i]] = copy[i];
}

// The same at a level. AVX-512 sorts every leaf in two registers through
// a sorting network of (key, place in the leaf): the stable order, with no
// branch on the keys at all, where the scans and the choice above
// mispredict on leaves with ties. AVX2 moves every leaf by its stable
// places, without those scans; the baseline runs stable_sort_leaf.
template <typename Level>
inline void sort_leaf_at(Level, KeyedPosition* first, KeyedPosition* last) {
    if constexpr (Level::kSortsLeaves) {
        const int len = static_cast<int>(last - first);
        if (len >= 2) Level::sort_leaf(reinterpret_cast<int*>(first), len);
    } else {
        stable_sort_leaf(first, last);
    }
}
inline void sort_leaf(KeyedPosition* first, KeyedPosition* last) {
    utils_simd::at_chosen_level([=](auto level) { sort_leaf_at(level, first, last); });
}

}  // namespace utils_sort
