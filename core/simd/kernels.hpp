// The kernels compiled for a vector level wider than the baseline, one
// namespace per level, each defined in a file of its own (avx2.cpp,
// avx512.cpp) built with that level's -m flags. Each must give exactly what
// the portable kernel it stands for gives (named beside each); dispatch.hpp
// picks between them. Internal to the kernels.
//
// This header declares and includes nothing else: the per-level files
// include it and no header with inline code, since an inline function they
// instantiated would be compiled for the wider level, and the linker could
// keep that copy for the baseline callers too (SIGILL on an older CPU).
// Everything else in those files has internal linkage, which the native
// suite checks on their objects (tests/native/check_level_objects.cmake).
#pragma once

namespace utils_simd {

// What utils_reorder::key_shape() finds, as plain ints (the flags 0 or 1),
// so that no member function of a shared type is instantiated in a
// per-level file.
struct ShapeFields {
    int increasing, decreasing, nondecreasing, lo, hi;
};

// Byte j of up[mask]: the j-th lowest set bit of the eight bits of mask;
// byte j of down[mask]: 7 minus the j-th highest. For eight lanes whose
// bits stand for stops, these are the stops' offsets counted from the
// lowest lane, or from the highest. A constant table, built by the compiler.
struct StopLanes {
    unsigned long long up[256], down[256];
    constexpr StopLanes() : up(), down() {
        for (int mask = 0; mask < 256; ++mask) {
            int c = 0, d = 0;
            for (int bit = 0; bit < 8; ++bit) {
                if (mask & (1 << bit)) up[mask] |= static_cast<unsigned long long>(bit) << (8 * c++);
                if (mask & (0x80 >> bit)) down[mask] |= static_cast<unsigned long long>(bit) << (8 * d++);
            }
        }
    }
};
constexpr StopLanes kStopLanes{};

// The longest stretch of pairs that a partition searches at once: its
// offsets still fit a byte.
constexpr int kMaxSearch = 256;

// The ranking's key of every NaN (core/rank_keys.hpp), above +inf's
// 0x7f800000 and below INT_MAX.
constexpr int kNaNRankKey = 0x7fc00000;

// The kernels of each level, with the contracts of the portable ones
// (sort_distinct below has none):
// - keyed_cells: utils_rank::keyed_cells_portable (core/rank_keys.hpp), the
//   cells written as (key, position) pairs of two ints each;
// - key_shape: utils_reorder::key_shape_portable (reorder_paths.hpp), n >= 1;
// - stable_places: utils_sort::stable_places_portable (key_sort/leaves.hpp),
//   keys of 16 entries, pads from len on; the first len places written;
// - left_stops / right_stops: utils_sort::left_stops_portable and
//   right_stops_portable (key_sort/partition.hpp), over (key, position)
//   pairs seen as two ints each.
namespace avx2 {
int keyed_cells(const float* row, int n, int* pairs);
ShapeFields key_shape(const int* keys, int n);
void stable_places(const int* keys, int len, int* place);
int left_stops(const int* pairs, int b, int p, unsigned char* out);
int right_stops(const int* pairs_end, int b, int p, unsigned char* out);
// avx512::sort_distinct below, for 2 <= n <= kCountsDistinctMax.
bool sort_distinct(int* pairs, int n);
// avx512::sort_leaf below.
void sort_leaf(int* pairs, int n);
// avx512::finish_crossing below.
int finish_crossing(int* pairs, int span, int p, int* swapped);
// avx512::load_pairs, keys_out_gather_in and keys_out below.
void load_pairs(const int* keys, int begin, int end, int* pairs);
void keys_out_gather_in(int* pairs, int* out, const int* src, int begin, int end);
void keys_out(const int* pairs, int* out, int begin, int end);
}  // namespace avx2

// The most pairs that avx2::sort_distinct takes, as many as avx512's: its
// comparisons grow as n^2, but at 256 it still takes half the radix sort's
// time.
constexpr int kCountsDistinctMax = 256;

// The most pairs that avx512::sort_distinct takes: a row of 256 fills the
// 32 registers.
constexpr int kSortDistinctMax = 256;

// stable_places has no AVX-512 kernel: its sixteen-lane comparisons into
// mask registers all queue for one port, and the AVX2 kernel is faster.
namespace avx512 {
int keyed_cells(const float* row, int n, int* pairs);
ShapeFields key_shape(const int* keys, int n);
int left_stops(const int* pairs, int b, int p, unsigned char* out);
int right_stops(const int* pairs_end, int b, int p, unsigned char* out);
// The n (key, position) pairs at pairs, 2 <= n <= kSortDistinctMax, any
// keys and non-negative positions, sorted in place by key when no two keys
// are equal, and true; false, with the pairs untouched, when two are. Such
// pairs have one sorted order, which every sort gives, the exact one
// included. No portable twin: the baseline's rows take the radix sort or
// the exact sort (_rank_data in utils.cpp), whose results these equal.
bool sort_distinct(int* pairs, int n);
// utils_sort::finish_crossing_portable (key_sort/partition.hpp) over the
// span <= kMaxSearch pairs from pairs: returns the cut's offset from pairs
// and sets *swapped to the number of swaps made.
int finish_crossing(int* pairs, int span, int p, int* swapped);
// utils_reorder::load_pairs_portable, keys_out_gather_in_portable and
// keys_out_portable (reorder_paths.hpp), over [begin, end), pairs seen as
// two ints each.
void load_pairs(const int* keys, int begin, int end, int* pairs);
void keys_out_gather_in(int* pairs, int* out, const int* src, int begin, int end);
void keys_out(const int* pairs, int* out, int begin, int end);
// utils_sort::stable_sort_leaf (key_sort/leaves.hpp) for 2 <= n <= 16
// pairs: the stable order by key.
void sort_leaf(int* pairs, int n);
}  // namespace avx512

}  // namespace utils_simd
