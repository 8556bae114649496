#include "utils.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The message that std::vector gives for a negative count, raised before
// anything is allocated or written.
[[noreturn]] void throw_negative_count() {
    throw std::length_error("cannot create std::vector larger than max_size()");
}

// lo(2n - lo - 1)/2 without overflow for any int lo and n: the two factors
// add up to the odd number 2n - 1, so exactly one of them is even, and
// halving that one first keeps the product within 64 bits.
long long half_row_product(long long lo, long long n) {
    long long other = 2 * n - lo - 1;
    return (lo % 2 == 0) ? (lo / 2) * other : lo * (other / 2);
}

// Index of the first pair (i, i + 1) of row i among n items, for
// 0 <= i < n; exact in 64 bits for every int n.
long long row_start(long long i, long long n) { return half_row_product(i, n); }

}  // namespace

// ---- Condensed pair index -------------------------------------------------

int unary_index(int i, int j, int n) {
    if (i == j) return -1;
    long long lo = std::min(i, j);
    long long hi = std::max(i, j);
    long long k = half_row_product(lo, n) + (hi - lo) - 1;
    if (k < INT_MIN || k > INT_MAX) {
        throw std::overflow_error("unary_index(" + std::to_string(i) + ", " + std::to_string(j) +
                                  ", " + std::to_string(n) + ") = " + std::to_string(k) +
                                  " does not fit a 32-bit int");
    }
    return static_cast<int>(k);
}

std::pair<int, int> paired_index(int k, int n) {
    if (n < 2) {
        throw std::out_of_range("paired_index: n = " + std::to_string(n) +
                                " items have no pairs (n must be at least 2)");
    }
    long long size = static_cast<long long>(n) * (n - 1) / 2;
    if (k < 0 || k >= size) {
        throw std::out_of_range("paired_index: condensed index " + std::to_string(k) +
                                " is outside [0, " + std::to_string(size) + ") for n = " +
                                std::to_string(n));
    }
    // The row is the smaller root of y(2n - 1 - y)/2 = k. In double the root
    // can be off by one near row boundaries for large n, so the estimate is
    // settled against the exact 64-bit row starts.
    double c = 2.0 * n - 1.0;
    double d = std::max(0.0, c * c - 8.0 * k);
    long long i = static_cast<long long>(std::floor(0.5 * (c - std::sqrt(d))));
    i = std::clamp<long long>(i, 0, n - 2);
    while (i > 0 && row_start(i, n) > k) --i;
    while (i < n - 2 && row_start(i + 1, n) <= k) ++i;
    long long j = k - row_start(i, n) + i + 1;
    return {static_cast<int>(i), static_cast<int>(j)};
}

std::vector<int> unary_vector(int i, int n) {
    if (n < 0) throw_negative_count();
    std::vector<int> out(static_cast<std::size_t>(n));
    for (int c = 0; c < n; ++c) out[c] = unary_index(i, c, n);
    return out;
}

// ---- Permutation primitives -----------------------------------------------

int range(int* out, int n) {
    for (int i = 0; i < n; ++i) out[i] = i;
    return 0;
}

int inverse(int* order, float* out, int* subset, int n) {
    for (int p = 0; p < n; ++p) {
        int t = subset ? subset[order[p]] : order[p];
        out[t] = static_cast<float>(p);
    }
    return 0;
}

namespace {

// Gathers into a scratch copy first so that every read sees the old
// contents of dst, whatever perm holds (repeats included), and dst is left
// untouched when the scratch cannot be allocated.
template <typename T>
int gather_in_place(T* dst, const int* perm, int n) {
    if (n < 0) throw_negative_count();
    if (n == 0) return 0;
    std::vector<T> scratch(static_cast<std::size_t>(n));
    for (int p = 0; p < n; ++p) scratch[p] = dst[perm[p]];
    std::copy(scratch.begin(), scratch.end(), dst);
    return 0;
}

}  // namespace

int swap(int* dst, int* perm, int n) { return gather_in_place(dst, perm, n); }

int swap(float* dst, int* perm, int n) { return gather_in_place(dst, perm, n); }

// ---- Key sort with co-permutation -----------------------------------------

namespace {

// A key beside the position it held before the sort. std::sort over these
// with a comparator on the key alone sees the same comparison results, and
// so makes the same moves, as over the index order 0 .. n-1 compared
// through keys[]: entry p ends holding the position the index order would
// hold there, ties included. Comparisons read adjacent memory instead of
// two keys through indices.
struct KeyedPosition {
    int key;
    int pos;
};
static_assert(sizeof(float) == sizeof(int), "data elements are moved through int slots");

}  // namespace

int reorder(int* keys, int* values, int n, float* data) {
    if (n < 0) throw_negative_count();
    if (n == 0) return 0;
    // The only scratch, 2n four-byte elements, taken before anything is
    // written: a failed allocation leaves every array as it was.
    std::vector<KeyedPosition> order(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) order[i] = {keys[i], i};
    std::sort(order.begin(), order.end(),
              [](const KeyedPosition& a, const KeyedPosition& b) { return a.key < b.key; });
    // The sorted keys are written straight from the pairs; their key halves
    // then serve as the gather buffer of each companion in turn, so every
    // read of a companion sees its old contents.
    for (int p = 0; p < n; ++p) {
        keys[p] = order[p].key;
        order[p].key = values[order[p].pos];
    }
    for (int p = 0; p < n; ++p) {
        values[p] = order[p].key;
        if (data) std::memcpy(&order[p].key, &data[order[p].pos], sizeof(float));
    }
    if (data) {
        // Bit patterns move unchanged: NaN payloads and -0.0 survive.
        for (int p = 0; p < n; ++p) std::memcpy(&data[p], &order[p].key, sizeof(float));
    }
    return 0;
}
