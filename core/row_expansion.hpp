// The steps of fill_quadrate() (core/utils.hpp), shared by the one-thread
// expansion in utils.cpp and the threaded one in threaded.cpp, which runs
// them on parts of the request. Internal to the kernels. Each is a template
// over the value type, float or double: the steps only copy values.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

namespace utils_expand {

// Index of the first pair (i, i + 1) of row i among n items, i(2n - i - 1)/2,
// for 0 <= i < n, and the same formula for any other int i: the two factors
// add up to the odd number 2n - 1, so exactly one of them is even, and
// halving that one first keeps the product within 64 bits.
inline long long row_start(long long i, long long n) {
    long long other = 2 * n - i - 1;
    return (i % 2 == 0) ? (i / 2) * other : i * (other / 2);
}

struct Request {
    int item;
    int row;
};

// Up to this many items the condensed vector (512 KiB) stays in a core's
// own cache, and gathering row by row is as fast as sorting the requests.
constexpr int kSmallCount = 512;

inline bool expands_row_by_row(int m, int n) { return m == 1 || n <= kSmallCount; }

// The requests (item, row) of the m rows, in item order.
inline void sort_requests(const int* rows, int m, Request* order) {
    for (int r = 0; r < m; ++r) order[r] = {rows[r], r};
    std::sort(order, order + m, [](const Request& a, const Request& b) {
        return a.item < b.item || (a.item == b.item && a.row < b.row);
    });
}

// Rows [begin, end): the diagonal, and right of it row i's own run of
// cond, one block copy.
template <typename T>
inline void fill_right_parts(const T* cond, const int* rows, int begin, int end, int n, T* out) {
    const std::size_t width = static_cast<std::size_t>(n);
    for (int r = begin; r < end; ++r) {
        const int i = rows[r];
        T* row = out + static_cast<std::size_t>(r) * width;
        row[i] = T(1);
        if (i + 1 < n) {
            std::memcpy(row + i + 1, cond + row_start(i, n),
                        static_cast<std::size_t>(n - 1 - i) * sizeof(T));
        }
    }
}

// Rows [begin, end) left of the diagonal, row by row: cell (i, c) sits in
// row c's run at offset i - c - 1, a gather whose stride shrinks by one
// per column.
template <typename T>
inline void fill_left_parts_by_row(const T* cond, const int* rows, int begin, int end, int n,
                                   T* out) {
    const std::size_t width = static_cast<std::size_t>(n);
    for (int r = begin; r < end; ++r) {
        const int i = rows[r];
        T* row = out + static_cast<std::size_t>(r) * width;
        long long k = i - 1;
        for (int c = 0; c < i; ++c) {
            row[c] = cond[k];
            k += n - c - 2;
        }
    }
}

// The same for the count requests from order, which are in item order.
// Read row by row, each cell would come from a different cache line. Taken
// in item order, the requests of one column c read forward through row c's
// run, where neighbouring items sit side by side; a narrow block of
// columns keeps those few runs streaming while each result row is written
// a short contiguous piece at a time (8 columns measured best from 2,000 to
// 30,000 items). Requests for a band of items read a band of each run, so
// bands can be filled side by side without reading any value twice.
template <typename T>
inline void fill_left_parts_in_order(const T* cond, const Request* order, std::size_t count,
                                     int n, T* out) {
    if (count == 0) return;
    const std::size_t width = static_cast<std::size_t>(n);
    constexpr int block = 8;
    long long base[block];
    const int top = order[count - 1].item;  // columns at or beyond it have no cell left
    std::size_t first = 0;                  // requests before it have no cell in the block
    for (int c0 = 0, c1 = 0; c0 < top; c0 = c1) {
        c1 = c0 + std::min(block, top - c0);
        while (order[first].item <= c0) ++first;
        for (int c = c0; c < c1; ++c) base[c - c0] = row_start(c, n) - c - 1;
        for (std::size_t p = first; p < count; ++p) {
            const int i = order[p].item;
            T* row = out + static_cast<std::size_t>(order[p].row) * width;
            const int end = std::min(i, c1);
            for (int c = c0; c < end; ++c) row[c] = cond[base[c - c0] + i];
        }
    }
}

// fill_quadrate() for either value type, on one thread: the requests in
// item order are made before anything is written, so that running out of
// memory leaves out untouched.
template <typename T>
inline void expand_rows(const T* cond, const int* rows, int m, int n, T* out) {
    if (m <= 0 || n <= 0) return;
    if (expands_row_by_row(m, n)) {
        fill_right_parts(cond, rows, 0, m, n, out);
        fill_left_parts_by_row(cond, rows, 0, m, n, out);
        return;
    }
    std::vector<Request> order(static_cast<std::size_t>(m));
    sort_requests(rows, m, order.data());
    fill_right_parts(cond, rows, 0, m, n, out);
    fill_left_parts_in_order(cond, order.data(), order.size(), n, out);
}

}  // namespace utils_expand
