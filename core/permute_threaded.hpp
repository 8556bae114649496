// Threaded drivers of the kernels of core/permute.hpp, for the package
// condensed_utils. Internal: compiled into the package's own extension.
#pragma once

#define UTILS_PERMUTE_INTERNAL __attribute__((visibility("hidden")))

// The condensed vector of the m items items[0 .. m) of the n items of cond:
// out[row_start(a, m) + b - a - 1] = the value of the pair (items[a],
// items[b]) for a < b, copied bit for bit, m(m - 1)/2 values. The items
// must be distinct and in 0 .. n - 1, and cond must hold the n(n - 1)/2
// pairs. On up to `threads` threads, the calling one included, with the
// same result for every count; small results stay on the calling thread.
// Throws std::system_error or std::bad_alloc before out is written. For
// T = float and double.
template <typename T>
UTILS_PERMUTE_INTERNAL int take_threaded(const T* cond, long long n, const int* items,
                                         long long m, T* out, int threads);

// For each of the r permutations perms[k n .. k n + n) of 0 .. n - 1, the
// float64 sum over pairs i < j of x(i, j) * y(p[i], p[j]) into out[k], in
// the order that core/permute.hpp fixes by n and p alone: the same bits for
// every thread count. Each permutation must be one (distinct items in
// 0 .. n - 1). Scratch: the r inverse permutations, n spans of x and, per
// thread, one row of n doubles. Throws std::system_error or std::bad_alloc
// before out is written. For X, Y = float and double.
template <typename X, typename Y>
UTILS_PERMUTE_INTERNAL int permuted_dots_threaded(const X* x, const Y* y, long long n,
                                                  const int* perms, long long r, double* out,
                                                  int threads);
