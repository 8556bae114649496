// Native kernels of the `utils` extension module.
//
// Every function declared here is exported from the shared object with
// default visibility and ordinary C++ linkage, so a native caller compiled
// against these declarations reaches them by their mangled names. The
// parameter types are part of that interface and must not change.
#pragma once

#include <utility>
#include <vector>

#define UTILS_EXPORT __attribute__((visibility("default")))

// ---- Condensed pair index -------------------------------------------------
// The condensed vector of n items holds one entry per unordered pair of
// distinct items, row by row over the upper triangle: the pair (i, j), i < j,
// sits at i(2n - i - 1)/2 + (j - i - 1).

// Condensed index of items i and j among n, or -1 when i == j (any n).
// Items outside 0 .. n-1 go through the same formula. Throws
// std::overflow_error when the true result does not fit an int.
UTILS_EXPORT int unary_index(int i, int j, int n);

// The pair (i, j), i < j, at condensed index k among n items. Throws
// std::out_of_range unless n >= 2 and 0 <= k < n(n-1)/2.
UTILS_EXPORT std::pair<int, int> paired_index(int k, int n);

// Entry c is unary_index(i, c, n) for c = 0 .. n-1. Throws std::length_error
// for a negative n, std::overflow_error as unary_index does.
UTILS_EXPORT std::vector<int> unary_vector(int i, int n);

// ---- Permutation primitives -----------------------------------------------
// An order is in gather form: entry p names the element that belongs at p.

// out[i] = i for 0 <= i < n; nothing for n <= 0. Returns 0.
UTILS_EXPORT int range(int* out, int n);

// Scatters an order into float ranks: out[L(order[p])] = p for p = 0 .. n-1,
// where L is subset[] or the identity when subset is null. Returns 0.
UTILS_EXPORT int inverse(int* order, float* out, int* subset, int n);

// Gathers dst through perm: new dst[p] = old dst[perm[p]]. Throws
// std::length_error for a negative n, leaving dst unchanged. Returns 0.
UTILS_EXPORT int swap(int* dst, int* perm, int n);
UTILS_EXPORT int swap(float* dst, int* perm, int n);

// ---- Key sort with co-permutation -----------------------------------------

// Sorts keys[0 .. n) ascending and moves values[] and, when not null, data[]
// with them; equal keys end in the order that std::sort over the identity
// index order leaves them. The three arrays must not overlap. Throws
// std::length_error for a negative n and std::bad_alloc when its scratch of
// 2n ints cannot be had, both before any array changes. Returns 0.
UTILS_EXPORT int reorder(int* keys, int* values, int n, float* data);

// ---- Row ranking ----------------------------------------------------------

// Writes the ordinal ranks of rows [row_begin, row_end) of a row-major
// float32 matrix into out, over all ncols columns or the nsubset columns
// listed in subset. Numbers rank in ascending order, -0.0 and +0.0 tied;
// a NaN ranks above every number and ties with every other NaN. Returns 0.
UTILS_EXPORT int _rank_data(float* matrix, float* out, int ncols, int row_begin, int row_end,
                            int* subset, int nsubset);

// Ranks all nrows rows with nthreads worker threads, one contiguous block of
// rows each; the result equals one _rank_data call over all rows. Returns 0.
UTILS_EXPORT int rank_data(float* matrix, float* out, int ncols, int nrows, int* subset,
                           int nsubset, int nthreads);

// ---- Condensed row expansion (module-internal) ----------------------------
// The kernels behind _unary_matrix and _quadrate. They are not part of the
// exported interface and stay hidden whatever the build's default visibility.
// The bindings check every argument before calling them.
#define UTILS_INTERNAL __attribute__((visibility("hidden")))

// The cell (r, c) of the m x n expansion, first in row-major order, whose
// condensed index unary_index(rows[r], c, n) does not fit an int, or (-1, -1)
// when every cell fits. Needs n >= 0; reads rows only.
UTILS_INTERNAL std::pair<int, int> first_unfit_cell(const int* rows, int m, int n) noexcept;

// out[r*n + c] = unary_index(rows[r], c, n) for 0 <= r < m, 0 <= c < n: -1
// on the diagonal, any item value allowed. Needs n >= 0, every cell fitting
// an int (first_unfit_cell) and room for m*n ints in out. Returns 0.
UTILS_INTERNAL int fill_unary_matrix(const int* rows, int m, int n, int* out) noexcept;

// Row r of out (n values from out + r*n) becomes row rows[r] of the full
// n x n matrix of the condensed vector cond: 1.0 on the diagonal, elsewhere
// the value at the pair's condensed index, copied bit for bit. Positions are
// 64-bit, so any n works. Needs 0 <= rows[r] < n, n(n-1)/2 values in cond and
// room for m*n floats in out. Its scratch is 8 bytes per row; std::bad_alloc
// when that is not available leaves out untouched. Returns 0.
UTILS_INTERNAL int fill_quadrate(const float* cond, const int* rows, int m, int n, float* out);
