#include "utils.hpp"

#include "key_sort.hpp"
#include "rank_keys.hpp"
#include "reorder_paths.hpp"
#include "row_expansion.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <new>
#include <deque>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using utils_expand::row_start;
using utils_reorder::throw_negative_count;
using utils_reorder::gather_through;

namespace {

constexpr long long kIntMin = std::numeric_limits<int>::min();
constexpr long long kIntMax = std::numeric_limits<int>::max();

// Condensed index of distinct items i and j among n, exact in 64 bits for
// any int arguments.
long long exact_index(long long i, long long j, long long n) {
    long long lo = std::min(i, j);
    long long hi = std::max(i, j);
    return row_start(lo, n) + (hi - lo) - 1;
}

bool fits_int(long long k) { return k >= kIntMin && k <= kIntMax; }

}  // namespace

// ---- Condensed pair index -------------------------------------------------

int unary_index(int i, int j, int n) {
    if (i == j) return -1;
    const long long k = exact_index(i, j, n);
    if (!fits_int(k)) {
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

// The scratch is taken first, so that dst is left untouched when it
// cannot be allocated.
template <typename T>
int swap_through_scratch(T* dst, const int* perm, int n) {
    if (n < 0) throw_negative_count();
    if (n == 0) return 0;
    std::vector<int> scratch(static_cast<std::size_t>(n));
    gather_through(dst, perm, n, scratch.data());
    return 0;
}

}  // namespace

int swap(int* dst, int* perm, int n) { return swap_through_scratch(dst, perm, n); }

int swap(float* dst, int* perm, int n) { return swap_through_scratch(dst, perm, n); }

// ---- Key sort with co-permutation -----------------------------------------
// The exact sort itself is in key_sort.hpp, shared with the row ranking.
// reorder() first looks at the keys once: several common shapes have only
// one correct result, or one that is known without sorting pairs.

using utils_sort::KeyedPosition;
using utils_sort::sort_by_key;
using namespace utils_reorder;

// Every path gives exactly the arrays that std::sort of the identity order
// by keys[a] < keys[b] followed by the three gathers gives (the paths are in reorder_paths.hpp).
//
// Safe against another thread writing the arrays during the call (NumPy's
// ufuncs release the interpreter lock): an index into any array or scratch
// comes either from the count n alone or from the single read of a key into
// the scratch pairs, never from a second read of keys[]. The one path that
// indexes by a key read again, the table, bounds that index itself. A
// racing writer can scramble the result, never move an access outside the
// first n elements of each array or outside the scratch.
//
// - strictly increasing keys: nothing moves;
// - strictly decreasing keys: the one sorted order is the reversal
//   (reorder_reversed);
// - all keys equal: std::sort's moves are fixed by n alone, replayed on
//   bare positions (reorder_equal_keys);
// - no two keys equal within a range of at most 2n values: the order read
//   from a table indexed by key, the only sorted order of distinct keys
//   (reorder_by_table);
// - anything else, or a tie found by the table: the exact sort of
//   (key, position) pairs, which on keys already in order with ties
//   searches for its scans' stops (reorder_by_pairs).
// The scratch, at most 2n four-byte slots, is taken before anything is
// written, so a failed allocation leaves every array as it was.
int reorder(int* keys, int* values, int n, float* data) {
    if (n < 0) throw_negative_count();
    if (n == 0) return 0;
    const KeyShape shape = key_shape(keys, n);
    if (shape.increasing) return 0;
    if (shape.decreasing) {
        reorder_reversed(keys, values, n, data);
        return 0;
    }
    Scratch scratch(2 * static_cast<std::size_t>(n));
    if (shape.lo == shape.hi) {
        reorder_equal_keys(values, n, data, scratch.get());
    } else if (!reorder_by_table(keys, values, n, data, shape, scratch.get())) {
        reorder_by_pairs(keys, values, n, data, shape, scratch.get());
    }
    return 0;
}

// ---- Row ranking ----------------------------------------------------------

namespace {

// Rows at least this long are radix sorted first: with no two keys equal,
// every correct sort puts the cells in the same order, the one the exact
// sort would leave, so that order is final; with equal keys the order of
// ties is the exact sort's own and only it can decide it.
// Below it the four passes over 256 buckets cost more than the exact sort
// saves: on rows of distinct values the two break even at about 70 cells.
constexpr int kRadixMinCount = 72;

// Whether two of the first few keys are equal, which makes the radix sort's
// work on the row wasted for certain. Rows of few distinct values show a
// tie within the first dozens of cells. Rows of distinct values pay for
// every probe (about 3.5 ns each), so a row probes one cell in eight, at
// most 64: on rows of 77 distinct values 64 probes cost 12% of the ranking.
bool early_tie(const KeyedPosition* cells, int n) {
    constexpr int kMaxProbes = 64;
    constexpr int kSlots = 256;  // at most a quarter full
    int slot_key[kSlots];
    bool used[kSlots] = {};
    const int probes = std::min(n / 8, kMaxProbes);
    static_assert(4 * kMaxProbes <= kSlots, "the probes fill at most a quarter of the slots");
    for (int i = 0; i < probes; ++i) {
        const int key = cells[i].key;
        unsigned s = (static_cast<std::uint32_t>(key) * 0x9e3779b1u) >> 24;
        for (; used[s]; s = (s + 1) % kSlots) {
            if (slot_key[s] == key) return true;
        }
        used[s] = true;
        slot_key[s] = key;
    }
    return false;
}

// Rows this short are sorted by the exact sort with its insertion pass
// alone, which is stable: each cell's rank is its stable place, the number
// of smaller keys plus the number of equal keys before it.
constexpr int kInsertionMaxCount = static_cast<int>(utils_sort::kInsertionRange);

void rank_short(const KeyedPosition* cells, int n, int* rank) {
    assert(n >= 0 && n <= kInsertionMaxCount);
    int key[kInsertionMaxCount];
    // kMaxKey is above every key, NaN's included: the padding counts for no
    // cell.
    for (int j = 0; j < kInsertionMaxCount; ++j) key[j] = j < n ? cells[j].key : utils_sort::kMaxKey;
    utils_sort::stable_places(key, n, rank);
}

// The rows of a call at a level. A level with a sort of distinct keys (the
// counting of AVX2, the sorting network of AVX-512) sorts rows of up to
// Level::kSortsDistinctUpTo cells with it when no two are equal, as the
// radix sort would: a row without a tie has one sorted order. A tie, found
// by the probes or by that sort, leaves the row to the exact sort.
template <typename Level>
void rank_rows_at(Level, const float* matrix, float* out, int ncols, int row_begin, int row_end,
                  const int* subset, int n) {
    const bool radix = n >= kRadixMinCount;
    const bool network = n > kInsertionMaxCount && n <= Level::kSortsDistinctUpTo;
    std::vector<KeyedPosition> scratch(static_cast<std::size_t>(n) * (radix ? 2 : 1));
    KeyedPosition* const cells = scratch.data();
    // A whole row's ranks are scattered here, where the row's lines stay in
    // the nearest cache, and then copied out in order: scattered straight
    // into a long row of out, each store waits for its line from memory.
    std::vector<float> row_ranks(subset ? 0 : static_cast<std::size_t>(n));
    for (int r = row_begin; r < row_end; ++r) {
        const std::ptrdiff_t offset = static_cast<std::ptrdiff_t>(r) * ncols;
        const float* row = matrix + offset;
        float* ranks = out + offset;
        // Cells in the identity order, as the exact sort must start from;
        // returns the number of NaNs among them. The whole row is read
        // before any rank is written, so out may be matrix itself.
        auto load = [&] {
            int nans = 0;
            // A short row's keys are read back at once, which a vector
            // store, masked for the tail, would hold up: it forwards to no
            // load.
            if (!subset && n > kInsertionMaxCount) {
                return utils_rank::keyed_cells_at(Level{}, row, n, cells);
            }
            for (int a = 0; a < n; ++a) {
                cells[a] = {utils_rank::rank_key(row[subset ? subset[a] : a]), a};
                nans += cells[a].key == utils_rank::kNaNKey;
            }
            return nans;
        };
        const int nans = load();
        if (n <= kInsertionMaxCount) {
            int rank[kInsertionMaxCount];
            rank_short(cells, n, rank);
            // In position order, a column listed twice ends with its later,
            // higher rank, as in rank order.
            for (int a = 0; a < n; ++a) ranks[subset ? subset[a] : a] = static_cast<float>(rank[a]);
            continue;
        }
        const KeyedPosition* sorted = nullptr;
        // A tie among the first cells, NaNs included, hints at ties all
        // over the row: its ranges would fail the radix sort too, so none is
        // tried. Two NaNs anywhere rule out the radix sort of the whole row.
        bool tied = (radix || network) && early_tie(cells, n);
        if (network && nans < 2 && !tied) {
            if (Level::sort_distinct(reinterpret_cast<int*>(cells), n)) {
                sorted = cells;
            } else {
                tied = true;  // found by the network
            }
        } else if (radix && nans < 2 && !tied) {
            sorted = utils_sort::radix_sort_if_distinct(cells, cells + n, cells, n);
            if (!sorted) load();  // the radix passes moved the cells
        }
        if (!sorted) {
            if (tied) {
                utils_sort::sort_tied_by_key(cells, n);
            } else {
                sort_by_key(cells, n);
            }
            sorted = cells;
        }
        if (subset) {
            for (int p = 0; p < n; ++p) ranks[subset[sorted[p].pos]] = static_cast<float>(p);
        } else {
            float* const buffer = row_ranks.data();
            for (int p = 0; p < n; ++p) buffer[sorted[p].pos] = static_cast<float>(p);
            std::memcpy(ranks, buffer, sizeof(float) * static_cast<std::size_t>(n));
        }
    }
}

}  // namespace

int _rank_data(float* matrix, float* out, int ncols, int row_begin, int row_end, int* subset,
               int nsubset) {
    const int n = subset ? nsubset : ncols;
    if (n < 0) throw_negative_count();
    utils_simd::at_chosen_level([&](auto level) {
        rank_rows_at(level, matrix, out, ncols, row_begin, row_end, subset, n);
    });
    return 0;
}

// ---- Threaded ranking driver ------------------------------------------------

namespace {

// A started worker and the exception that ended its ranking, if any. The
// thread writes error only before it ends, and the caller reads it only
// after joining, so the join is all the synchronisation it needs.
struct Worker {
    std::thread thread;
    std::exception_ptr error;
};

}  // namespace

int rank_data(float* matrix, float* out, int ncols, int nrows, int* subset, int nsubset,
              int nthreads) {
    const int n = subset ? nsubset : ncols;
    if (nthreads < 1) return 0;
    // Every worker would fail on the same count; refuse it here, before any
    // thread exists.
    if (n < 0) throw_negative_count();
    const int per = nrows / nthreads;
    // A deque never moves its elements, so each worker may keep a reference
    // to its own error slot while later ones are appended.
    std::deque<Worker> workers;
    try {
        int begin = 0;
        for (int t = 0; t < nthreads; ++t) {
            const int end = (t == nthreads - 1) ? nrows : begin + per;
            Worker& w = workers.emplace_back();
            std::exception_ptr* error = &w.error;
            w.thread = std::thread([=] {
                try {
                    _rank_data(matrix, out, ncols, begin, end, subset, n);
                } catch (...) {
                    *error = std::current_exception();
                }
            });
            begin += per;
        }
    } catch (...) {
        // A worker that could not be started (or the memory for its slot)
        // ends the call, but those already running still use the caller's
        // arrays: they finish first.
        for (Worker& w : workers) {
            if (w.thread.joinable()) w.thread.join();
        }
        throw;
    }
    std::exception_ptr first_error;
    while (!workers.empty()) {
        workers.front().thread.join();
        if (!first_error) first_error = workers.front().error;
        workers.pop_front();
    }
    if (first_error) std::rethrow_exception(first_error);
    return 0;
}

// ---- Condensed row expansion ----------------------------------------------

std::pair<int, int> first_unfit_cell(const int* rows, int m, int n) noexcept {
    for (int r = 0; r < m; ++r) {
        const long long i = rows[r];
        // Left of the diagonal the index grows by n - c - 2 >= 0 from column
        // c to c + 1, right of it by one, so the ends of each run bound it
        // and a row is scanned only when one of them leaves int.
        const long long left_end = std::min<long long>(i, n);
        const long long right_begin = std::max<long long>(i + 1, 0);
        bool fits = true;
        if (left_end > 0) {
            fits = fits_int(exact_index(i, 0, n)) && fits_int(exact_index(i, left_end - 1, n));
        }
        if (fits && right_begin < n) {
            fits = fits_int(exact_index(i, right_begin, n)) && fits_int(exact_index(i, n - 1, n));
        }
        if (fits) continue;
        for (int c = 0; c < n; ++c) {
            if (c != i && !fits_int(exact_index(i, c, n))) return {r, c};
        }
    }
    return {-1, -1};
}

int fill_unary_matrix(const int* rows, int m, int n, int* out) noexcept {
    // Every cell fits an int, so it is formed modulo 2^32 in unsigned
    // arithmetic, which vectorises. Left of the diagonal cell (i, c) is
    // row_start(c) - c - 1 + i, a base shared by every row plus the item, so
    // the bases of a block of columns are computed once for a group of rows.
    // A group spans about 4 MiB of the result, so that its freshly mapped
    // pages are still in cache while the next column block fills them.
    constexpr int block = 1024;
    std::uint32_t base[block];
    const std::size_t width = static_cast<std::size_t>(n);
    const int group = std::max(1, (1 << 20) / std::max(n, 1));  // rows of 1M cells
    const std::uint32_t odd = 2u * static_cast<std::uint32_t>(n) - 1u;
    for (int r0 = 0, r1 = 0; r0 < m; r0 = r1) {
        r1 = r0 + std::min(group, m - r0);
        for (int c0 = 0, c1 = 0; c0 < n; c0 = c1) {
            c1 = c0 + std::min(block, n - c0);
            // row_start(c) = c(2n - 1 - c)/2 with both factors below 2^32:
            // one unsigned 64-bit product, which vectorises unlike
            // row_start's signed halving.
            for (int c = c0; c < c1; ++c) {
                const std::uint32_t uc = static_cast<std::uint32_t>(c);
                const std::uint64_t product = std::uint64_t{uc} * (odd - uc);
                base[c - c0] = static_cast<std::uint32_t>(product >> 1) - uc - 1u;
            }
            for (int r = r0; r < r1; ++r) {
                const int i = rows[r];
                const std::uint32_t item = static_cast<std::uint32_t>(i);
                int* row = out + static_cast<std::size_t>(r) * width;
                const int left_end = std::clamp(i, c0, c1);
                for (int c = c0; c < left_end; ++c) {
                    row[c] = static_cast<int>(base[c - c0] + item);
                }
                if (i >= c0 && i < c1) row[i] = -1;
                // Right of the diagonal row i's own run: consecutive indices.
                const int right_begin = i >= c1 ? c1 : std::max(i + 1, c0);
                const std::uint32_t start =
                    static_cast<std::uint32_t>(row_start(i, n) - i - 1);
                for (int c = right_begin; c < c1; ++c) {
                    row[c] = static_cast<int>(start + static_cast<std::uint32_t>(c));
                }
            }
        }
    }
    return 0;
}

// The steps are in row_expansion.hpp.
int fill_quadrate(const float* cond, const int* rows, int m, int n, float* out) {
    utils_expand::expand_rows(cond, rows, m, n, out);
    return 0;
}
