// The int keys by which the row ranking sorts floats, and the pass that
// pairs a row's cells with them. Internal to the kernels.
#pragma once

#include <cstdint>
#include <cstring>

#include "key_sort/pairs.hpp"
#include "simd/dispatch.hpp"

namespace utils_rank {

using utils_sort::KeyedPosition;

// Every NaN gets this key, above +inf's 0x7f800000 and below INT_MAX.
constexpr int kNaNKey = utils_simd::kNaNRankKey;

// An int key whose order is the ranking's order of floats: for numbers the
// order of `<`, with -0.0 and +0.0 equal, and every NaN above every number
// and equal to every other NaN. The float bits are sign and magnitude; the
// key is the magnitude with that sign. Two numbers compare under `<` as
// their keys do, so a row without NaN is sorted exactly as by `<` itself:
// the sort's moves depend on nothing but the outcomes of its comparisons.
// With NaN, `<` is no strict weak ordering and the order that it leaves is
// wrong for the numbers too; these keys keep the numbers in their true
// order and put the NaNs on the highest ranks.
inline int rank_key(float v) noexcept {
    std::int32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const std::int32_t magnitude = bits & 0x7fffffff;
    const std::int32_t key = bits < 0 ? -magnitude : magnitude;
    return magnitude > 0x7f800000 ? kNaNKey : key;
}

// The cells row[0 .. n) as (key, position) pairs in position order, the
// order the exact sort starts from; returns the number of NaNs among them.
// The portable kernel; keyed_cells_at() below runs a level's.
inline int keyed_cells_portable(const float* row, int n, KeyedPosition* cells) {
    int nans = 0;
    for (int a = 0; a < n; ++a) {
        cells[a] = {rank_key(row[a]), a};
        nans += cells[a].key == kNaNKey;
    }
    return nans;
}

// The same at a level: a wide unit makes eight or sixteen keys at once and
// interleaves them with their positions.
inline int keyed_cells_at(utils_simd::Baseline, const float* row, int n, KeyedPosition* cells) {
    return keyed_cells_portable(row, n, cells);
}
template <typename Level>
inline int keyed_cells_at(Level, const float* row, int n, KeyedPosition* cells) {
    return Level::keyed_cells(row, n, reinterpret_cast<int*>(cells));
}

}  // namespace utils_rank
