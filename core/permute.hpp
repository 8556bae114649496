// Condensed vectors with their items permuted or chosen: take() gathers the
// condensed vector of a list of items, permuted_dot() sums x times y with
// y's items permuted, without the permuted vector. Both for float and
// double values. Internal to the kernels; the threaded drivers that split
// them are in permute_threaded.cpp.
//
// Pair (i, j), i < j, of n items sits at row_start(i, n) + j - i - 1. The
// full n x n matrix's row u is then cond's run of row u (its values right
// of the diagonal, contiguous) and, left of it, one value from each earlier
// run (column u). Both kernels work a row of the full matrix at a time and
// take those rows in item order: consecutive columns u and u + 1 sit side
// by side in every earlier run, so the lines one row fetches serve the
// next rows from the cache, where rows in a random order would each miss
// on nearly every value of their left part.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "row_expansion.hpp"

namespace utils_permute {

using utils_expand::row_start;

// Position of pair (i, j), i < j, of n items.
inline long long pair_at(long long i, long long j, long long n) {
    return row_start(i, n) + (j - i - 1);
}

// Row u of the full matrix of cond into row[0 .. n): row[v] is the value of
// the pair (u, v) for every v != u, converted to R; row[u] is left as it is.
template <typename T, typename R>
void expand_row(const T* cond, long long n, long long u, R* row) {
    // Column u: pair (v, u) sits in run v at offset u - v - 1, and run v + 1
    // begins n - v - 1 values after run v.
    long long at = u - 1;
    for (long long v = 0; v < u; ++v) {
        row[v] = static_cast<R>(cond[at]);
        at += n - v - 2;
    }
    if (u + 1 >= n) return;
    const T* run = cond + row_start(u, n);
    const long long count = n - u - 1;
    if constexpr (std::is_same_v<T, R>) {
        std::memcpy(row + u + 1, run, static_cast<std::size_t>(count) * sizeof(T));
    } else {
        for (long long c = 0; c < count; ++c) row[u + 1 + c] = static_cast<R>(run[c]);
    }
}

// ---- take -------------------------------------------------------------------

// Below this many values in its row of the result, an item's values are
// gathered pair by pair from cond rather than from its expanded row. A
// value gathered alone costs a cache line, and in a large cond a page walk;
// the expansion reads the row's run as one stream and its left part a line
// per earlier run, shared by the rows of a tile (take_tile below), so it
// pays from about a sixteenth of n values on.
inline bool expands_for(long long count, long long n) { return 16 * count >= n; }

// Row a of the result of take(): the values of the pairs (items[a],
// items[b]) for b = a + 1 .. m - 1, into out[row_start(a, m) ..). row is
// scratch of n values. The items must be distinct, in 0 .. n - 1.
template <typename T>
void take_row(const T* cond, long long n, const int* items, long long m, long long a, T* out,
              T* row) {
    const long long count = m - a - 1;
    if (count <= 0) return;
    const long long u = items[a];
    T* dst = out + row_start(a, m);
    const int* later = items + a + 1;
    if (expands_for(count, n)) {
        expand_row(cond, n, u, row);
        for (long long c = 0; c < count; ++c) dst[c] = row[later[c]];
        return;
    }
    for (long long c = 0; c < count; ++c) {
        const long long v = later[c];
        const long long lo = std::min(u, v), hi = std::max(u, v);
        dst[c] = cond[pair_at(lo, hi, n)];
    }
}

// Rows of take()'s result together: tile[0 .. count) are requests in
// item order (at most kTakeTile). The rows that expand share the reads of
// their left parts below the tile's first item: there each run v holds
// the tile's values side by side, in a line or two, where row by row each
// value would cost a line of its own and, the runs lying pages apart, a
// page walk. rows is scratch of kTakeTile x n values.
constexpr int kTakeTile = 16;

template <typename T>
void take_tile(const T* cond, long long n, const int* items, long long m,
               const utils_expand::Request* tile, int count, T* out, T* rows) {
    long long us[kTakeTile];
    int as[kTakeTile];
    int expanding = 0;
    for (int t = 0; t < count; ++t) {
        const long long a = tile[t].row, values = m - a - 1;
        if (values <= 0) continue;
        if (!expands_for(values, n)) {
            take_row(cond, n, items, m, a, out, rows);
            continue;
        }
        us[expanding] = tile[t].item;
        as[expanding++] = static_cast<int>(a);
    }
    if (expanding == 0) return;
    const std::size_t width = static_cast<std::size_t>(n);
    const long long first = us[0];
    // Pair (v, u) sits at base + u for base = row_start(v, n) - v - 1.
    long long base = -1;
    for (long long v = 0; v < first; ++v) {
        T* cell = rows + v;
        for (int q = 0; q < expanding; ++q) cell[q * width] = cond[base + us[q]];
        base += n - v - 2;
    }
    for (int q = 0; q < expanding; ++q) {
        const long long u = us[q], a = as[q], values = m - a - 1;
        T* row = rows + q * width;
        for (long long v = first; v < u; ++v) row[v] = cond[pair_at(v, u, n)];
        if (u + 1 < n) {
            std::memcpy(row + u + 1, cond + row_start(u, n),
                        static_cast<std::size_t>(n - u - 1) * sizeof(T));
        }
        T* dst = out + row_start(a, m);
        const int* later = items + a + 1;
        for (long long c = 0; c < values; ++c) dst[c] = row[later[c]];
    }
}

// The plain twin of take(): every pair by the formula, in result order.
template <typename T>
void take_plain(const T* cond, long long n, const int* items, long long m, T* out) {
    long long at = 0;
    for (long long a = 0; a < m; ++a) {
        for (long long b = a + 1; b < m; ++b) {
            const long long i = std::min(items[a], items[b]), j = std::max(items[a], items[b]);
            out[at++] = cond[pair_at(i, j, n)];
        }
    }
}

// ---- permuted_dot -----------------------------------------------------------
// For a permutation p of n items, the sum over pairs i < j of
// x(i, j) * y(p[i], p[j]), in float64. Regrouped by y's rows: y's row
// u = p[i] meets x's row i, so with q the inverse of p the sum is, over
// u, the dot product of x's run of row q[u] with y's full row u read at
// p[j]. Its order is fixed by n and p alone:
//  1. the rows u go in blocks of kDotBlockRows, each block summed u
//     ascending from +0.0, and the blocks' sums added in block order;
//  2. a row's terms j go into four partial sums by j mod 4, each j
//     ascending, combined as (s0 + s1) + (s2 + s3).
// Terms that are zero products may be left out without changing a bit: a
// sum that starts at +0.0 is never -0.0 (round to nearest gives +0.0 for
// x - x), so adding +-0.0 leaves it as it is. That is the case for the
// zeros of x at the ends of its runs when y is finite (0 times inf or NaN
// is NaN), which a sparse x (PERMANOVA's within-group weights, in group
// order) then skips.

constexpr long long kDotBlockRows = 256;

inline long long dot_blocks(long long n) { return (n + kDotBlockRows - 1) / kDotBlockRows; }

// The part [first, last) of x's run of row i that holds its nonzero values
// (a NaN counts as nonzero); first == last for a run of zeros.
struct Span {
    long long first, last;
};

// Step 2: the terms j in [first, last) of row i, x_run[j - i - 1] being
// x(i, j), y_row[v] the value of y's pair (u, v).
template <typename X>
double row_dot(const X* x_run, long long i, const int* p, const double* y_row, long long first,
               long long last) {
    // Four sums in registers (an array indexed by j & 3 would live in
    // memory); the terms before the first multiple of 4 go each to its own.
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    const X* xr = x_run + (first - i - 1);
    const int* pr = p + first;
    const long long count = last - first;
    long long t = 0;
    auto term = [&](long long at) { return static_cast<double>(xr[at]) * y_row[pr[at]]; };
    switch (first & 3) {
        case 1:
            if (t < count) s1 += term(t++);
            [[fallthrough]];
        case 2:
            if (t < count) s2 += term(t++);
            [[fallthrough]];
        case 3:
            if (t < count) s3 += term(t++);
            break;
        default:
            break;
    }
    for (; t + 4 <= count; t += 4) {
        s0 += term(t);
        s1 += term(t + 1);
        s2 += term(t + 2);
        s3 += term(t + 3);
    }
    if (t < count) s0 += term(t++);
    if (t < count) s1 += term(t++);
    if (t < count) s2 += term(t++);
    return (s0 + s1) + (s2 + s3);
}

// Step 1 for permutations k in [k0, k1) over the rows u of block `block`:
// each permutation's sum of the block goes to sums[k * stride]. perms and
// inverses hold a permutation (and its inverse) per n ints; spans, when not
// null, bounds each row of x (see Span); row is scratch of n doubles.
template <typename X, typename Y>
void dot_block(const X* x, const Y* y, long long n, const int* perms, const int* inverses,
               const Span* spans, long long k0, long long k1, long long block, double* row,
               double* sums, long long stride) {
    const long long u0 = block * kDotBlockRows, u1 = std::min(n, u0 + kDotBlockRows);
    for (long long k = k0; k < k1; ++k) sums[k * stride] = 0.0;
    for (long long u = u0; u < u1; ++u) {
        expand_row(y, n, u, row);
        for (long long k = k0; k < k1; ++k) {
            const long long base = k * n;
            const long long i = inverses[base + u];
            long long first = i + 1, last = n;
            if (spans) {
                first = std::max(first, spans[i].first);
                last = spans[i].last;
            }
            if (first >= last) continue;
            sums[k * stride] += row_dot(x + row_start(i, n), i, perms + base, row, first, last);
        }
    }
}

// The spans of the nonzero values of x's runs, rows [i0, i1).
template <typename X>
void nonzero_spans(const X* x, long long n, long long i0, long long i1, Span* spans) {
    for (long long i = i0; i < i1; ++i) {
        const X* run = x + row_start(i, n);
        const long long count = n - i - 1;
        long long a = 0, b = count;
        while (a < b && run[a] == X(0)) ++a;
        while (b > a && run[b - 1] == X(0)) --b;
        spans[i] = {i + 1 + a, i + 1 + b};
    }
}

// Whether the count values at v are all finite (no inf, no NaN).
template <typename T>
bool all_finite(const T* v, long long count) {
    bool finite = true;
    for (long long c = 0; c < count; ++c) finite &= (v[c] - v[c]) == T(0);
    return finite;
}

// The plain twin of permuted_dot() for one permutation p with inverse q:
// the same order, every term, no spans, one row at a time by the formula.
template <typename X, typename Y>
double permuted_dot_plain(const X* x, const Y* y, long long n, const int* p, const int* q) {
    double total = 0.0;
    for (long long block = 0; block < dot_blocks(n); ++block) {
        double sum = 0.0;
        const long long u0 = block * kDotBlockRows, u1 = std::min(n, u0 + kDotBlockRows);
        for (long long u = u0; u < u1; ++u) {
            const long long i = q[u];
            double s[4] = {0.0, 0.0, 0.0, 0.0};
            for (long long j = i + 1; j < n; ++j) {
                const long long v = p[j];
                const long long lo = std::min(u, v), hi = std::max(u, v);
                s[j & 3] += static_cast<double>(x[pair_at(i, j, n)]) *
                            static_cast<double>(y[pair_at(lo, hi, n)]);
            }
            sum += (s[0] + s[1]) + (s[2] + s[3]);
        }
        total += sum;
    }
    return total;
}

}  // namespace utils_permute
