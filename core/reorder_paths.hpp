// The paths of reorder(): one pass finds the shape of the keys, and each
// shape has a way to the result of std::sort over the identity index order
// followed by the three gathers. Internal to the kernels: reorder() in
// utils.cpp runs them on one thread, reorder_threaded() in threaded.cpp runs
// the same steps split into pieces, so that both give the same arrays.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include <sys/mman.h>

#include "key_sort.hpp"
#include "simd/dispatch.hpp"

namespace utils_reorder {

using utils_sort::KeyedPosition;
static_assert(sizeof(KeyedPosition) == 2 * sizeof(int), "pairs take two int slots");
static_assert(sizeof(float) == sizeof(int), "data elements are moved through int slots");

// The message that std::vector gives for a negative count, raised before
// anything is allocated or written.
[[noreturn]] inline void throw_negative_count() {
    throw std::length_error("cannot create std::vector larger than max_size()");
}

// buffer[p] = src[perm[p]] for begin <= p < end, four bytes each. The reads
// are scattered; asking for them a few dozen iterations ahead keeps many
// cache misses in flight on large arrays. The guard is written as
// p < end - kPrefetchAhead, which cannot overflow for end near INT_MAX.
constexpr int kPrefetchAhead = 32;

template <typename T>
inline void gather_range(const T* src, const int* perm, int begin, int end, int* buffer) {
    for (int p = begin; p < end; ++p) {
        if (p < end - kPrefetchAhead) __builtin_prefetch(&src[perm[p + kPrefetchAhead]]);
        std::memcpy(&buffer[p], &src[perm[p]], sizeof(T));
    }
}

// dst[p] = old dst[perm[p]] for p < n, through buffer (n four-byte slots):
// every read sees the old contents of dst, whatever perm holds (repeats
// included).
template <typename T>
inline void gather_through(T* dst, const int* perm, int n, int* buffer) {
    gather_range(dst, perm, 0, n, buffer);
    std::memcpy(dst, buffer, static_cast<std::size_t>(n) * sizeof(T));
}
// out[p] = src[positions[p]] for begin <= p < end, elements of any size
// moved bit for bit: the companions of reorder() wider than four bytes,
// gathered through the positions 0 .. n - 1 that the sort moved as its
// values. A position outside [0, n) takes element p instead: the positions
// are the sort's own scratch, moved only as whole elements, so none is, but
// that is then a property of this loop alone, whatever a racing writer did
// to the keys (the compare costs nothing beside the scattered read).
template <typename T>
inline void gather_positions(const T* src, const int* positions, int n, int begin, int end,
                             T* out) {
    for (int p = begin; p < end; ++p) {
        if (p < end - kPrefetchAhead) {
            const unsigned ahead = static_cast<unsigned>(positions[p + kPrefetchAhead]);
            __builtin_prefetch(&src[ahead < static_cast<unsigned>(n) ? ahead : 0u]);
        }
        const unsigned at = static_cast<unsigned>(positions[p]);
        std::memcpy(&out[p], &src[at < static_cast<unsigned>(n) ? at : static_cast<unsigned>(p)],
                    sizeof(T));
    }
}

// Uninitialised scratch of four-byte slots, freed by scope. Large blocks
// ask for transparent huge pages: their first touch is otherwise a good part
// of the time of a sort of ten million keys.
class Scratch {
public:
    explicit Scratch(std::size_t count) {
        const std::size_t bytes = count * sizeof(int);
        constexpr std::size_t kHuge = std::size_t{1} << 21;
        void* p = nullptr;
        if (bytes >= 4 * kHuge) {
            if (posix_memalign(&p, kHuge, (bytes + kHuge - 1) / kHuge * kHuge) != 0) p = nullptr;
#ifdef MADV_HUGEPAGE
            if (p) madvise(p, (bytes + kHuge - 1) / kHuge * kHuge, MADV_HUGEPAGE);
#endif
        } else {
            p = std::malloc(bytes ? bytes : 1);
        }
        if (!p) throw std::bad_alloc();
        data_ = static_cast<int*>(p);
    }
    ~Scratch() { std::free(data_); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    int* get() const { return data_; }

private:
    int* data_;
};

// Moves values and data (if any) through the order perm, with n free slots.
inline void gather_companions(int* values, float* data, const int* perm, int n, int* buffer) {
    gather_through(values, perm, n, buffer);
    if (data) gather_through(data, perm, n, buffer);
}

struct KeyShape {
    bool increasing = true;     // strictly
    bool decreasing = true;     // strictly
    bool nondecreasing = true;  // ties allowed
    int lo, hi;
};

// One pass over the keys, written without early exits so that it vectorises.
// The portable kernel; key_shape() below runs the chosen vector level's.
inline KeyShape key_shape_portable(const int* keys, int n) {
    KeyShape s;
    int up = 1, down = 1, in_order = 1, lo = keys[0], hi = keys[0];
    for (int i = 1; i < n; ++i) {
        up &= keys[i - 1] < keys[i];
        down &= keys[i - 1] > keys[i];
        in_order &= keys[i - 1] <= keys[i];
        lo = std::min(lo, keys[i]);
        hi = std::max(hi, keys[i]);
    }
    s.increasing = up;
    s.decreasing = down;
    s.nondecreasing = in_order;
    s.lo = lo;
    s.hi = hi;
    return s;
}

// The shape of keys[0 .. n), n >= 1, at a level. SSE2 has no packed 32-bit
// min and max, so the wider levels take a quarter of the instructions or
// less.
inline KeyShape key_shape_at(utils_simd::Baseline, const int* keys, int n) {
    return key_shape_portable(keys, n);
}
template <typename Level>
inline KeyShape key_shape_at(Level, const int* keys, int n) {
    const utils_simd::ShapeFields f = Level::key_shape(keys, n);
    KeyShape s;
    s.increasing = f.increasing != 0;
    s.decreasing = f.decreasing != 0;
    s.nondecreasing = f.nondecreasing != 0;
    s.lo = f.lo;
    s.hi = f.hi;
    return s;
}
inline KeyShape key_shape(const int* keys, int n) {
    return utils_simd::at_chosen_level([=](auto level) { return key_shape_at(level, keys, n); });
}

// Distinct keys within a range of at most the number of slots: a table
// indexed by key holds each key's position, and reading it in key order is
// the sorted order. Returns false, having written nothing but the table, at
// the first key seen twice or outside [lo, lo + span). On success keys are
// written sorted and table holds the order in its first n slots.
// The bounds came from an earlier pass over keys, and another thread may
// have changed a key since: every slot index is checked against the table.
inline bool order_by_table(int* keys, int n, int lo, long long span, int* table) {
    std::fill(table, table + span, -1);
    for (int i = 0; i < n; ++i) {
        const long long at = static_cast<long long>(keys[i]) - lo;
        if (at < 0 || at >= span) return false;
        int& slot = table[at];
        if (slot >= 0) return false;
        slot = i;
    }
    // Compaction in place: j never passes s. Written without a branch on
    // the occupancy, which is unpredictable when half the slots are empty.
    int j = 0;
    for (long long s = 0; j < n; ++s) {
        const int at = table[s];
        table[j] = at;
        keys[j] = static_cast<int>(lo + s);
        j += at >= 0;
    }
    return true;
}

// Strictly decreasing keys have one sorted order: the reversal, of
// companions of any element type.
template <typename V, typename D>
inline void reorder_reversed(int* keys, V* values, int n, D* data) {
    std::reverse(keys, keys + n);
    std::reverse(values, values + n);
    if (data) std::reverse(data, data + n);
}

// All keys equal: std::sort's moves are fixed by n alone, so their order is
// written on bare positions, and only the companions move. The whole array
// needs about log2(n / 16) levels, well within std::sort's 2 floor(log2 n):
// no heap sort.
inline void reorder_equal_keys(int* values, int n, float* data, int* slots) {
    int* perm = slots;
    auto put = [perm](std::ptrdiff_t offset, std::ptrdiff_t source) {
        perm[offset] = static_cast<int>(source);
    };
    utils_sort::equal_key_order(0, n, 0, 0, 1, put);
    gather_companions(values, data, perm, n, slots + n);
}

// Distinct keys within at most 2n values: the order read from a table
// indexed by key. Returns false, having changed no array, at a tie.
inline bool reorder_by_table(int* keys, int* values, int n, float* data, const KeyShape& shape,
                      int* slots) {
    const long long span = static_cast<long long>(shape.hi) - shape.lo + 1;
    if (span < n || span > 2 * static_cast<long long>(n)) return false;
    if (!order_by_table(keys, n, shape.lo, span, slots)) return false;
    gather_companions(values, data, slots, n, slots + n);
    return true;
}

// The exact sort's pairs: (key, position) for positions [begin, end).
inline void load_pairs_portable(const int* keys, int begin, int end, KeyedPosition* order) {
    for (int i = begin; i < end; ++i) order[i] = {keys[i], i};
}

// After the sort of the pairs, in three steps over positions [begin, end)
// of n, each of which must be done for every position before the next
// starts. The sorted keys are written straight from the pairs; their key
// halves then serve as the gather buffer of each companion in turn, so that
// every read of a companion sees its old contents.
inline void keys_out_values_in_portable(KeyedPosition* order, int* keys, const int* values,
                                        int begin, int end) {
    for (int p = begin; p < end; ++p) {
        if (p < end - kPrefetchAhead) __builtin_prefetch(&values[order[p + kPrefetchAhead].pos]);
        keys[p] = order[p].key;
        order[p].key = values[order[p].pos];
    }
}
inline void values_out_data_in_portable(KeyedPosition* order, int* values, const float* data,
                                        int begin, int end) {
    for (int p = begin; p < end; ++p) {
        values[p] = order[p].key;
        if (data) {
            if (p < end - kPrefetchAhead) __builtin_prefetch(&data[order[p + kPrefetchAhead].pos]);
            std::memcpy(&order[p].key, &data[order[p].pos], sizeof(float));
        }
    }
}
inline void data_out_portable(const KeyedPosition* order, float* data, int begin, int end) {
    // Bit patterns move unchanged: NaN payloads and -0.0 survive.
    for (int p = begin; p < end; ++p) std::memcpy(&data[p], &order[p].key, sizeof(float));
}

// The same four steps at the chosen level. The portable kernels above are
// the baseline's; AVX2 interleaves, takes apart and gathers eight pairs at
// a time, AVX-512 sixteen (keys_out_gather_in does the work of both middle
// steps, four bytes at a time, and keys_out that of the last and of the
// middle one without data).
template <typename Level>
inline void load_pairs_at(Level, const int* keys, int begin, int end, KeyedPosition* order) {
    if constexpr (Level::kMovesPairs) {
        Level::load_pairs(keys, begin, end, reinterpret_cast<int*>(order));
    } else {
        load_pairs_portable(keys, begin, end, order);
    }
}
template <typename Level>
inline void keys_out_values_in_at(Level, KeyedPosition* order, int* keys, const int* values,
                                  int begin, int end) {
    if constexpr (Level::kMovesPairs) {
        Level::keys_out_gather_in(reinterpret_cast<int*>(order), keys, values, begin, end);
    } else {
        keys_out_values_in_portable(order, keys, values, begin, end);
    }
}
template <typename Level>
inline void values_out_data_in_at(Level, KeyedPosition* order, int* values, const float* data,
                                  int begin, int end) {
    if constexpr (Level::kMovesPairs) {
        int* const pairs = reinterpret_cast<int*>(order);
        if (data) {
            const int* const data_bits = reinterpret_cast<const int*>(data);
            Level::keys_out_gather_in(pairs, values, data_bits, begin, end);
        } else {
            Level::keys_out(pairs, values, begin, end);
        }
    } else {
        values_out_data_in_portable(order, values, data, begin, end);
    }
}
template <typename Level>
inline void data_out_at(Level, const KeyedPosition* order, float* data, int begin, int end) {
    if constexpr (Level::kMovesPairs) {
        Level::keys_out(reinterpret_cast<const int*>(order), reinterpret_cast<int*>(data), begin,
                        end);
    } else {
        data_out_portable(order, data, begin, end);
    }
}
inline void load_pairs(const int* keys, int begin, int end, KeyedPosition* order) {
    utils_simd::at_chosen_level([=](auto level) { load_pairs_at(level, keys, begin, end, order); });
}
inline void keys_out_values_in(KeyedPosition* order, int* keys, const int* values, int begin,
                               int end) {
    utils_simd::at_chosen_level(
        [=](auto level) { keys_out_values_in_at(level, order, keys, values, begin, end); });
}
inline void values_out_data_in(KeyedPosition* order, int* values, const float* data, int begin,
                               int end) {
    utils_simd::at_chosen_level(
        [=](auto level) { values_out_data_in_at(level, order, values, data, begin, end); });
}
inline void data_out(const KeyedPosition* order, float* data, int begin, int end) {
    utils_simd::at_chosen_level([=](auto level) { data_out_at(level, order, data, begin, end); });
}

// Everything else: the exact sort of (key, position) pairs, each key read
// once into them.
inline void reorder_by_pairs(int* keys, int* values, int n, float* data, const KeyShape& shape,
                             int* slots) {
    KeyedPosition* order = reinterpret_cast<KeyedPosition*>(slots);
    load_pairs(keys, 0, n, order);
    if (shape.nondecreasing) {
        utils_sort::sort_presorted_by_key(order, n, shape.lo, shape.hi);
    } else {
        utils_sort::sort_by_key(order, n, shape.lo, shape.hi);
    }
    keys_out_values_in(order, keys, values, 0, n);
    values_out_data_in(order, values, data, 0, n);
    if (data) data_out(order, data, 0, n);
}

}  // namespace utils_reorder
