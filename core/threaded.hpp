// Threaded forms of the key sort and the row expansion, for the package
// condensed_utils. Internal: they are compiled into the package's own
// extension, not exported by the `utils` module, whose symbols are fixed.
#pragma once

#define UTILS_THREADED_INTERNAL __attribute__((visibility("hidden")))

// Exactly reorder(keys, values, n, data) (core/utils.hpp): the same keys,
// companions and order of ties, for every thread count, on up to `threads`
// threads, the calling one included. No thread is started for inputs too
// small to gain. The threads are kept between calls (core/team.hpp). The
// arrays are written only once the sort is done: a worker that cannot be
// started (std::system_error) or scratch that cannot be had
// (std::bad_alloc) leaves them as they were.
UTILS_THREADED_INTERNAL int reorder_threaded(int* keys, int* values, int n, float* data,
                                             int threads);

// keys[0 .. n) sorted stably, equal keys in their input order, values and
// data (if any) moved with them: the order of numpy.argsort(kind="stable")
// (core/stable_sort.hpp), on up to `threads` threads. No thread is started
// for inputs too small to gain. A worker that cannot be started
// (std::system_error) or scratch that cannot be had (std::bad_alloc)
// leaves the arrays as they were.
UTILS_THREADED_INTERNAL int stable_reorder_threaded(int* keys, int* values, int n, float* data,
                                                    int threads);

// keys[0 .. n) sorted as reorder_threaded() sorts them, or as
// stable_reorder_threaded() does when `stable`, with values[0 .. n) and
// data[0 .. n) (if data) moved bit for bit to where the int32 values and
// float32 data of that call would go: int32 or int64 values with float32
// or float64 data, any pair of them (int and float for the tests: the
// same arrays as reorder_threaded() by another way). Keys in order, or
// strictly decreasing, move the companions themselves. Otherwise the sort
// moves the positions 0 .. n - 1 as its values, and each companion is
// gathered through them. Scratch: n ints of positions and n elements of
// the widest companion for the gathers, beside the sort's own, all taken,
// and the one team of the call formed, before any array is written, so
// that scratch that cannot be had (std::bad_alloc) or a worker that cannot
// be started (std::system_error) leaves the arrays as they were.
template <typename V, typename D>
UTILS_THREADED_INTERNAL int reorder_wide_threaded(int* keys, V* values, int n, D* data,
                                                  bool stable, int threads);

// Exactly fill_quadrate(cond, rows, m, n, out) (core/utils.hpp), on up to
// `threads` threads. The same requirements; throws std::system_error or
// std::bad_alloc before out is written.
UTILS_THREADED_INTERNAL int fill_quadrate_threaded(const float* cond, const int* rows, int m,
                                                   int n, float* out, int threads);
// The same for float64 values: 1.0 on the diagonal, the rest copied bit for
// bit.
UTILS_THREADED_INTERNAL int fill_quadrate_threaded(const double* cond, const int* rows, int m,
                                                   int n, double* out, int threads);

// The k best items of each of the m rows rows[0 .. m) of the full n x n
// matrix of cond, the row's own item left out: the smallest values, or the
// largest when `largest`, in the order of utils_nearest (core/nearest.hpp),
// whose ties go by item and whose NaNs come last. Row r's items go to
// items[r*k .. r*k + k) and their values, bit for bit, to values[r*k ..).
// Reads cond in place; its scratch is the m requests in item order and,
// per thread, at most 768 KiB (32 bytes per k beyond 24,500). The same result for every thread count, on up to
// `threads` threads. Needs 0 <= k <= max(n - 1, 0), every item
// in 0 .. n - 1 and n(n - 1)/2 values in cond. Throws std::system_error or
// std::bad_alloc before items and values are written.
UTILS_THREADED_INTERNAL int nearest_threaded(const float* cond, const int* rows, int m, int n,
                                             int k, bool largest, int* items, float* values,
                                             int threads);
// The same for float64 values, in the same order, values bit for bit; its
// scratch holds 24 bytes per k where the float one holds 16.
UTILS_THREADED_INTERNAL int nearest_threaded(const double* cond, const int* rows, int m, int n,
                                             int k, bool largest, int* items, double* values,
                                             int threads);
