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

// Exactly fill_quadrate(cond, rows, m, n, out) (core/utils.hpp), on up to
// `threads` threads. The same requirements; throws std::system_error or
// std::bad_alloc before out is written.
UTILS_THREADED_INTERNAL int fill_quadrate_threaded(const float* cond, const int* rows, int m,
                                                   int n, float* out, int threads);
