// The k best items of rows of a condensed vector, read where they lie: the
// steps of nearest_threaded() (core/threaded.hpp), which runs them on bands
// of the requested rows. Internal to the kernels.
//
// The order is a total one, so that every way of running it gives the same
// result: by value (ascending, or descending for the largest), -0.0 and
// +0.0 equal, every NaN equal and after every number, ties by item. It is
// the order of a stable argsort of the row without its own item.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "row_expansion.hpp"

namespace utils_nearest {

// ---- Keys -------------------------------------------------------------------
// A value's key is an int32 that orders as the value does: the float's bits
// with the magnitude flipped for negative numbers, and all bits flipped
// (flip = -1) for the largest first. Keys of numbers lie in -0x7F800001 ..
// 0x7F800000; every NaN gets kNanKey, above them in either direction.

constexpr std::int32_t kNanKey = 0x7FFFFFFE;
// The limit of a pool that has not yet been cut down to k: every key passes.
constexpr std::int32_t kOpen = 0x7FFFFFFF;

inline std::uint32_t bits_of(float v) {
    std::uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

inline float float_of(std::uint32_t b) {
    float v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

// Without branches: the chunks of a row (below) take the key of every value
// that may pass, and a branch on each would be mispredicted half the time.
inline std::int32_t order_key(float v, std::int32_t flip) {
    std::uint32_t b = bits_of(v);
    const std::uint32_t magnitude = b & 0x7FFFFFFFu;
    b &= 0u - static_cast<std::uint32_t>(magnitude != 0);  // -0.0 ties with +0.0
    const std::int32_t key = static_cast<std::int32_t>(b ^ ((0u - (b >> 31)) & 0x7FFFFFFFu)) ^ flip;
    return magnitude > 0x7F800000u ? kNanKey : key;
}

// The number whose key is `key` (+0.0 for the key of both zeros), or, for
// kNanKey, the infinity that every number passes and no NaN does.
inline float value_of_key(std::int32_t key, std::int32_t flip) {
    if (key == kNanKey) return flip ? -INFINITY : INFINITY;
    const std::uint32_t b = static_cast<std::uint32_t>(key ^ flip);
    return float_of(b ^ ((0u - (b >> 31)) & 0x7FFFFFFFu));
}

// An entry of the pool: the key, made unsigned, above the item, so that
// entries order by key and then by item.
inline std::uint64_t entry(std::int32_t key, int item) {
    const std::uint32_t high = static_cast<std::uint32_t>(key) ^ 0x80000000u;
    return (std::uint64_t{high} << 32) | static_cast<std::uint32_t>(item);
}

inline std::int32_t key_of(std::uint64_t e) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(e >> 32) ^ 0x80000000u);
}

inline int item_of(std::uint64_t e) { return static_cast<int>(static_cast<std::uint32_t>(e)); }

// ---- One row ------------------------------------------------------------------
// The candidates of a row go into a pool with room for k + spare entries.
// When it is full it is cut down to its k best (a selection), and the worst
// of those becomes the limit: a later item can only take part with a key
// below it, since it comes after every item seen (items are offered in
// increasing order) and so loses a tie. Most values fail that test; it is
// first made on the floats, a compare that vectorises, a chunk at a time.
// Each cut takes O(k + spare) for spare new entries, so that even a row
// whose every item beats the last (values falling along the row) costs
// O(n), and with k near n the pool takes the whole row and is sorted once.

// Room beyond k: at least this many entries, so that a small k is not cut
// down at every other entry.
constexpr int kMinSpare = 64;

inline int pool_capacity(int k) { return k + std::max(k, kMinSpare); }

constexpr int kChunk = 16;

// The entries of a pool's scratch: a chunk may be written past the capacity.
inline int pool_room(int k) { return pool_capacity(k) + kChunk; }

struct Pool {
    std::uint64_t* entries;  // pool_room(k) of them
    int k, capacity, held;
    std::int32_t flip, limit;
    float threshold;  // value_of_key(limit): what the float test compares with
};

// The k smallest of e[0 .. count) to its front, the k-th of them at
// e[k - 1], as std::nth_element(e, e + k - 1, e + count) leaves them (the
// entries are distinct). A quickselect whose partition does not branch on
// the entries: std::nth_element's mispredicted compares cost more than the
// rest of a row's scan. Ranges of 16 or fewer are sorted by insertion; a
// range still large after 40 rounds of poor pivots goes to nth_element.
inline void select_smallest(std::uint64_t* e, int count, int k) {
    const int target = k - 1;
    int lo = 0, hi = count;  // e[target] belongs in [lo, hi)
    for (int round = 0; hi - lo > 16; ++round) {
        if (round == 40) {
            std::nth_element(e + lo, e + target, e + hi);
            return;
        }
        // The median of the first, middle and last entry as the pivot, at hi - 1.
        const int mid = lo + (hi - lo) / 2;
        if (e[mid] < e[lo]) std::swap(e[mid], e[lo]);
        if (e[hi - 1] < e[lo]) std::swap(e[hi - 1], e[lo]);
        if (e[mid] < e[hi - 1]) std::swap(e[mid], e[hi - 1]);
        const std::uint64_t pivot = e[hi - 1];
        // Entries below the pivot to e[lo .. store): each is swapped with
        // e[store] and counted, whether it stays or not.
        int store = lo;
        for (int i = lo; i < hi - 1; ++i) {
            const std::uint64_t x = e[i];
            e[i] = e[store];
            e[store] = x;
            store += x < pivot;
        }
        std::swap(e[store], e[hi - 1]);
        if (store == target) return;
        if (store < target) lo = store + 1;
        else hi = store;
    }
    for (int i = lo + 1; i < hi; ++i) {
        const std::uint64_t x = e[i];
        int j = i;
        for (; j > lo && x < e[j - 1]; --j) e[j] = e[j - 1];
        e[j] = x;
    }
}

inline void cut(Pool& p) {
    select_smallest(p.entries, p.held, p.k);
    p.held = p.k;
    p.limit = key_of(p.entries[p.k - 1]);
    p.threshold = value_of_key(p.limit, p.flip);
}

inline void offer(Pool& p, float v, int item) {
    const std::int32_t key = order_key(v, p.flip);
    if (key >= p.limit) return;
    p.entries[p.held++] = entry(key, item);
    if (p.held >= p.capacity) cut(p);
}

// Whether v may have a key below the limit: true for every value that
// has, and false for a NaN, which only an open pool (not tested) takes.
template <bool Largest>
inline bool may_pass(float v, float threshold) {
    return Largest ? v >= threshold : v <= threshold;
}

// Whether any of the kChunk values from v may pass. In GCC's generic
// vectors of four floats, as the key sort's lanes (key_sort/lanes.hpp),
// which SSE2 and NEON hold: left to itself, the compiler makes sixteen
// scalar compares of this loop inside the offer loop. UTILS_NO_GENERIC_VECTORS
// keeps it scalar.
#ifndef UTILS_NO_GENERIC_VECTORS
typedef float FourValues __attribute__((vector_size(16)));
typedef std::int32_t FourMasks __attribute__((vector_size(16)));

template <bool Largest>
inline bool chunk_may_pass(const float* v, float threshold) {
    const FourValues t = {threshold, threshold, threshold, threshold};
    FourMasks any = {0, 0, 0, 0};
    for (int c = 0; c < kChunk; c += 4) {
        FourValues x;
        std::memcpy(&x, v + c, sizeof x);
        any |= Largest ? (x >= t) : (x <= t);
    }
    return (any[0] | any[1] | any[2] | any[3]) != 0;
}
#else
template <bool Largest>
inline bool chunk_may_pass(const float* v, float threshold) {
    int any = 0;
    for (int c = 0; c < kChunk; ++c) any |= may_pass<Largest>(v[c], threshold);
    return any != 0;
}
#endif

// Offers the kChunk values from v, the items first, first + 1, ...: each
// entry is written, and kept by counting it, whether it passes or not, so
// that a chunk of which some pass costs no mispredicted branch. Needs room
// for kChunk entries beyond the capacity.
inline void offer_chunk(Pool& p, const float* v, int first) {
    std::uint64_t* e = p.entries;
    int held = p.held;
    for (int c = 0; c < kChunk; ++c) {
        const std::int32_t key = order_key(v[c], p.flip);
        e[held] = entry(key, first + c);
        held += key < p.limit;
    }
    p.held = held;
    if (held >= p.capacity) cut(p);
}

// Offers values[0 .. count), the items first, first + 1, ...
template <bool Largest>
inline void offer_run(Pool& p, const float* values, int count, int first) {
    int j = 0;
    for (; j + kChunk <= count; j += kChunk) {
        if (p.limit == kOpen || chunk_may_pass<Largest>(values + j, p.threshold)) {
            offer_chunk(p, values + j, first + j);
        }
    }
    for (; j < count; ++j) offer(p, values[j], first + j);
}

inline Pool open_pool(std::uint64_t* entries, int k, bool largest) {
    return {entries, k, pool_capacity(k), 0, largest ? -1 : 0, kOpen, 0.0f};
}

// The pool's k best, in order, to items[0 .. k) and their values, bit for
// bit, to values[0 .. k). A key gives back its number, but not the sign of
// a zero or a NaN's payload: those are read again from cond, for the row
// of `item` among n. Needs k entries or more in the pool.
inline void close_pool(Pool& p, const float* cond, int item, int n, int* items, float* values) {
    const int k = p.k;
    if (p.held > k) select_smallest(p.entries, p.held, k);
    std::sort(p.entries, p.entries + k);
    const std::int32_t zero = order_key(0.0f, p.flip);
    for (int j = 0; j < k; ++j) {
        const std::int32_t key = key_of(p.entries[j]);
        const int c = item_of(p.entries[j]);
        items[j] = c;
        if (key != zero && key != kNanKey) {
            values[j] = value_of_key(key, p.flip);
        } else {
            const int lo = std::min(c, item), hi = std::max(c, item);
            values[j] = cond[utils_expand::row_start(lo, n) + (hi - lo - 1)];
        }
    }
}

// ---- Rows in item order -----------------------------------------------------------
// A band of requests in item order is selected together, its left parts a
// window of columns at a time: column c's values of the band sit in row
// c's run of cond, in item order, so the band reads forward through each
// run (as fill_left_parts_in_order() does), and a long band keeps those
// reads streaming. The window (band x kWindow floats of scratch) is then
// offered row by row, and each row's right part, one run of cond, last, so
// that every row offers its items in increasing order.

constexpr int kWindow = 256;
constexpr int kMaxBand = 256;
// Pool entries a band may hold: a band of large k is shorter.
constexpr int kBandEntries = 1 << 16;

// Requests of a band for k: at most kMaxBand, and at least one.
inline int band_size(int k) {
    return std::max(1, std::min(kMaxBand, kBandEntries / pool_room(k)));
}

// Scratch of one member: floats (the window) and pool entries, for bands
// of band_size(k) of `requests`.
inline std::size_t window_floats(std::size_t requests, int k) {
    return std::min<std::size_t>(requests, band_size(k)) * kWindow;
}
inline std::size_t band_entries(std::size_t requests, int k) {
    return std::min<std::size_t>(requests, band_size(k)) * pool_room(k);
}

// The values of columns [w0, w1) of the size requests of band (in item
// order) left of their diagonal, request b's at window + b * kWindow from
// column w0 on. first: the first request with a cell there.
inline void gather_window(const float* cond, const utils_expand::Request* band, int size,
                          int first, int w0, int w1, int n, float* window) {
    constexpr int block = 8;  // columns whose runs are read side by side
    long long base[block];
    for (int c0 = w0, c1 = w0; c0 < w1; c0 = c1) {
        c1 = std::min(c0 + block, w1);
        while (band[first].item <= c0) ++first;
        for (int c = c0; c < c1; ++c) base[c - c0] = utils_expand::row_start(c, n) - c - 1;
        for (int b = first; b < size; ++b) {
            const int i = band[b].item;
            float* row = window + static_cast<std::size_t>(b) * kWindow;
            const int end = std::min(i, c1);
            for (int c = c0; c < end; ++c) row[c - w0] = cond[base[c - c0] + i];
        }
    }
}

// The k best of the count requests from order (in item order): row
// order[p].row of items and values (k each) for request p. window holds
// window_floats(count, k) floats, entries band_entries(count, k). Needs
// 1 <= k <= n - 1, every item in 0 .. n - 1 and n(n - 1)/2 values in cond.
template <bool Largest>
void best_in_order(const float* cond, const utils_expand::Request* order, std::size_t count,
                   int n, int k, float* window, std::uint64_t* entries, int* items,
                   float* values) {
    const std::size_t kk = static_cast<std::size_t>(k);
    const int most = band_size(k), room = pool_room(k);
    Pool pools[kMaxBand];
    for (std::size_t start = 0; start < count; start += static_cast<std::size_t>(most)) {
        const utils_expand::Request* band = order + start;
        const int size = static_cast<int>(std::min<std::size_t>(most, count - start));
        for (int b = 0; b < size; ++b) {
            pools[b] = open_pool(entries + static_cast<std::size_t>(b) * room, k, Largest);
        }
        const int top = band[size - 1].item;  // columns from it on have no left cell
        int first = 0;                        // requests before it have none in the window
        for (int w0 = 0; w0 < top; w0 += kWindow) {
            const int w1 = std::min(w0 + kWindow, top);
            while (band[first].item <= w0) ++first;
            gather_window(cond, band, size, first, w0, w1, n, window);
            for (int b = first; b < size; ++b) {
                offer_run<Largest>(pools[b], window + static_cast<std::size_t>(b) * kWindow,
                                   std::min(band[b].item, w1) - w0, w0);
            }
        }
        for (int b = 0; b < size; ++b) {
            const int i = band[b].item;
            offer_run<Largest>(pools[b], cond + utils_expand::row_start(i, n), n - 1 - i, i + 1);
            const std::size_t row = static_cast<std::size_t>(band[b].row);
            close_pool(pools[b], cond, i, n, items + row * kk, values + row * kk);
        }
    }
}

}  // namespace utils_nearest
