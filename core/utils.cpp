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
//
// The order of equal keys after reorder() is the one that libstdc++'s
// std::sort leaves when it sorts the index order 0 .. n-1 compared through
// keys[]. std::sort's moves depend only on the results of its comparisons,
// so sorting (key, position) pairs compared by key alone gives the same
// positions, ties included, while reading adjacent memory. The sort below is
// that std::sort restated step by step: median-of-three pivot, Hoare
// partition stopping on keys equal to the pivot, heap sort (std::partial_sort
// itself) for ranges still longer than 16 after 2 floor(log2 n) levels, and
// a final insertion pass. Only the partition's inner loop is rearranged, to
// avoid a mispredicted branch per element: it first records without branches
// where the two scans would stop within blocks, then makes the same swaps in
// the same order. The native tests compare it with std::sort itself.

namespace {

struct KeyedPosition {
    int key;
    int pos;
};
static_assert(sizeof(float) == sizeof(int), "data elements are moved through int slots");

constexpr std::ptrdiff_t kInsertionRange = 16;  // std::sort's threshold
constexpr int kBlock = 64;                      // offsets fit an unsigned char

// std::sort's pivot choice among a, b and c, moved to result.
void move_median_to_first(KeyedPosition* result, KeyedPosition* a, KeyedPosition* b,
                          KeyedPosition* c) {
    if (a->key < b->key) {
        if (b->key < c->key) std::iter_swap(result, b);
        else if (a->key < c->key) std::iter_swap(result, c);
        else std::iter_swap(result, a);
    } else if (a->key < c->key) {
        std::iter_swap(result, a);
    } else if (b->key < c->key) {
        std::iter_swap(result, c);
    } else {
        std::iter_swap(result, b);
    }
}

// Hoare partition of [lo, hi) around the key p of the pivot just before lo.
// The plain rounds (the loop at the end) scan l up to a key >= p and r down
// to a key <= p, swap, and repeat until the scans cross; their k-th swap
// exchanges the k-th such stop from the left with the k-th from the right,
// as found in the array before partitioning, for as long as the two lie in
// the right order. The block phase collects those stops for a block from
// each end, makes the swaps pairwise, and leaves (l, r) exactly as the
// plain rounds would after the same swaps, so they can take over at any
// moment; stops already collected but not used are simply found again.
KeyedPosition* partition(KeyedPosition* lo, KeyedPosition* hi, int p) {
    KeyedPosition* l = lo;
    KeyedPosition* r = hi;
    unsigned char stop_l[kBlock], stop_r[kBlock];
    int count_l = 0, count_r = 0, used_l = 0, used_r = 0;
    KeyedPosition* block_l = lo;  // first element of the left block
    KeyedPosition* block_r = hi;  // one past the last of the right block
    KeyedPosition* unscanned_l = lo;
    KeyedPosition* unscanned_r = hi;
    while (unscanned_r - unscanned_l >= 2 * kBlock) {
        if (used_l == count_l) {
            block_l = unscanned_l;
            count_l = used_l = 0;
            for (int i = 0; i < kBlock; ++i) {
                stop_l[count_l] = static_cast<unsigned char>(i);
                count_l += !(block_l[i].key < p);
            }
            unscanned_l += kBlock;
        }
        if (used_r == count_r) {
            block_r = unscanned_r;
            count_r = used_r = 0;
            for (int i = 0; i < kBlock; ++i) {
                stop_r[count_r] = static_cast<unsigned char>(i);
                count_r += !(p < block_r[-1 - i].key);
            }
            unscanned_r -= kBlock;
        }
        int m = std::min(count_l - used_l, count_r - used_r);
        for (int k = 0; k < m; ++k) {
            std::iter_swap(block_l + stop_l[used_l + k], block_r - 1 - stop_r[used_r + k]);
        }
        if (m > 0) {
            l = block_l + stop_l[used_l + m - 1] + 1;
            r = block_r - 1 - stop_r[used_r + m - 1];
        }
        used_l += m;
        used_r += m;
        // Two blocks of stops only (many keys equal to the pivot): the plain
        // rounds branch predictably there and move less bookkeeping.
        if (m == kBlock) break;
    }
    while (true) {
        while (l->key < p) ++l;
        --r;
        while (p < r->key) --r;
        if (!(l < r)) return l;
        std::iter_swap(l, r);
        ++l;
    }
}

void introsort_loop(KeyedPosition* first, KeyedPosition* last, long depth_limit) {
    while (last - first > kInsertionRange) {
        if (depth_limit == 0) {
            std::partial_sort(first, last, last, [](const KeyedPosition& a, const KeyedPosition& b) {
                return a.key < b.key;
            });
            return;
        }
        --depth_limit;
        KeyedPosition* mid = first + (last - first) / 2;
        move_median_to_first(first, first + 1, mid, last - 1);
        KeyedPosition* cut = partition(first + 1, last, first->key);
        introsort_loop(cut, last, depth_limit);
        last = cut;
    }
}

// std::sort's final pass is an insertion sort with a strict comparison, and
// so stable: its result is the stable order of what the loop above leaves.
void insertion_pass(KeyedPosition* first, KeyedPosition* last) {
    for (KeyedPosition* i = first + 1; i < last; ++i) {
        KeyedPosition moving = *i;
        KeyedPosition* j = i;
        for (; j > first && moving.key < (j - 1)->key; --j) *j = *(j - 1);
        *j = moving;
    }
}

void sort_by_key(KeyedPosition* first, int n) {
    if (n < 2) return;
    long floor_log2 = 0;
    while ((static_cast<long>(n) >> (floor_log2 + 1)) != 0) ++floor_log2;
    introsort_loop(first, first + n, 2 * floor_log2);
    insertion_pass(first, first + n);
}

}  // namespace

int reorder(int* keys, int* values, int n, float* data) {
    if (n < 0) throw_negative_count();
    if (n == 0) return 0;
    // The only scratch, 2n four-byte elements, taken before anything is
    // written: a failed allocation leaves every array as it was.
    std::vector<KeyedPosition> order(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) order[i] = {keys[i], i};
    sort_by_key(order.data(), n);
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
