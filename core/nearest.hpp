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
// The selection below is one template over the value type V; what depends
// on V is here: its key type and pool entry (Keys<V>), order_key(),
// value_of_key(), entry(), key_of(), item_of(), sort_bits() and
// chunk_mask(), one overload each.
//
// A float's key is an int32 that orders as the value does: the float's bits
// with the magnitude flipped for negative numbers, and all bits flipped
// (flip = -1) for the largest first. Keys of numbers lie in -0x7F800001 ..
// 0x7F800000; every NaN gets kNanKey, above them in either direction.

constexpr std::int32_t kNanKey = 0x7FFFFFFE;
// The limit of a pool that has not yet been cut down to k: every key passes.
constexpr std::int32_t kOpen = 0x7FFFFFFF;

template <class V>
struct Keys;

template <>
struct Keys<float> {
    using Key = std::int32_t;
    using Entry = std::uint64_t;  // entry(): the key above the item
    static constexpr Key kNan = kNanKey;
    static constexpr Key kOpen = utils_nearest::kOpen;
};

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

// The bits of an entry that the radix sort orders by: its key, unsigned.
inline std::uint32_t sort_bits(std::uint64_t e) { return static_cast<std::uint32_t>(e >> 32); }

// A double's key is an int64 made the same way; its entry holds the key
// above the item in 128 bits, which order as the pair does.
constexpr std::int64_t kWideNanKey = 0x7FFFFFFFFFFFFFFELL;
constexpr std::int64_t kWideOpen = 0x7FFFFFFFFFFFFFFFLL;
using WideEntry = unsigned __int128;

template <>
struct Keys<double> {
    using Key = std::int64_t;
    using Entry = WideEntry;
    static constexpr Key kNan = kWideNanKey;
    static constexpr Key kOpen = kWideOpen;
};

inline std::int64_t order_key(double v, std::int64_t flip) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    const std::uint64_t magnitude = b & 0x7FFFFFFFFFFFFFFFull;
    b &= 0ull - static_cast<std::uint64_t>(magnitude != 0);
    const std::int64_t key =
        static_cast<std::int64_t>(b ^ ((0ull - (b >> 63)) & 0x7FFFFFFFFFFFFFFFull)) ^ flip;
    return magnitude > 0x7FF0000000000000ull ? kWideNanKey : key;
}

inline double value_of_key(std::int64_t key, std::int64_t flip) {
    if (key == kWideNanKey) return flip ? -INFINITY : INFINITY;
    const std::uint64_t b = static_cast<std::uint64_t>(key ^ flip);
    const std::uint64_t bits = b ^ ((0ull - (b >> 63)) & 0x7FFFFFFFFFFFFFFFull);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

inline WideEntry entry(std::int64_t key, int item) {
    const std::uint64_t high = static_cast<std::uint64_t>(key) ^ 0x8000000000000000ull;
    return (WideEntry{high} << 64) | static_cast<std::uint32_t>(item);
}

inline std::int64_t key_of(WideEntry e) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(e >> 64) ^ 0x8000000000000000ull);
}

inline int item_of(WideEntry e) { return static_cast<int>(static_cast<std::uint32_t>(e)); }

inline std::uint64_t sort_bits(WideEntry e) { return static_cast<std::uint64_t>(e >> 64); }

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

template <class V>
struct Pool {
    using Key = typename Keys<V>::Key;
    using Entry = typename Keys<V>::Entry;
    Entry* entries;  // pool_room(k) of them, in item order
    Entry* spare;    // pool_room(k) entries of scratch, which pools may share
    int k, capacity, held;
    Key flip, limit;
    V threshold;  // value_of_key(limit): what the test of the values compares with
};

// The k smallest of e[0 .. count) to its front, the k-th of them at
// e[k - 1], as std::nth_element(e, e + k - 1, e + count) leaves them (pool
// entries, which are distinct, or the keys of a sample). A quickselect whose partition does not branch on
// the entries: std::nth_element's mispredicted compares cost more than the
// rest of a row's scan. Ranges of 16 or fewer are sorted by insertion; a
// range still large after 40 rounds of poor pivots goes to nth_element.
template <class T>
inline void select_smallest(T* e, int count, int k) {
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
        const T pivot = e[hi - 1];
        // Entries below the pivot to e[lo .. store): each is swapped with
        // e[store] and counted, whether it stays or not.
        int store = lo;
        for (int i = lo; i < hi - 1; ++i) {
            const T x = e[i];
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
        const T x = e[i];
        int j = i;
        for (; j > lo && x < e[j - 1]; --j) e[j] = e[j - 1];
        e[j] = x;
    }
}

// The pool cut down to its k best, which stay in item order: the k-th
// found in a copy, and the entries up to it kept in place.
template <class V>
inline void cut(Pool<V>& p) {
    std::memcpy(p.spare, p.entries, static_cast<std::size_t>(p.held) * sizeof *p.entries);
    select_smallest(p.spare, p.held, p.k);
    const auto worst = p.spare[p.k - 1];
    int kept = 0;
    for (int j = 0; j < p.held; ++j) {
        const auto x = p.entries[j];
        p.entries[kept] = x;
        kept += x <= worst;
    }
    p.held = p.k;
    p.limit = key_of(worst);
    p.threshold = value_of_key(p.limit, p.flip);
}

template <class V>
inline void offer(Pool<V>& p, V v, int item) {
    const auto key = order_key(v, p.flip);
    if (key >= p.limit) return;
    p.entries[p.held++] = entry(key, item);
    if (p.held >= p.capacity) cut(p);
}

// Whether v may have a key below the limit: true for every value that
// has, and false for a NaN, which only an open pool (not tested) takes.
template <bool Largest, class V>
inline bool may_pass(V v, V threshold) {
    return Largest ? v >= threshold : v <= threshold;
}

// Bit c set for each of the kChunk values from v that may pass. In GCC's
// generic vectors of four floats, as the key sort's lanes
// (key_sort/lanes.hpp), which SSE2 and NEON hold: left to itself, the
// compiler makes sixteen scalar compares of this loop inside the offer
// loop. UTILS_NO_GENERIC_VECTORS keeps it scalar.
#ifndef UTILS_NO_GENERIC_VECTORS
typedef float FourValues __attribute__((vector_size(16)));
typedef std::int32_t FourMasks __attribute__((vector_size(16)));
typedef double TwoValues __attribute__((vector_size(16)));
typedef std::int64_t TwoMasks __attribute__((vector_size(16)));

template <bool Largest>
inline unsigned chunk_mask(const double* v, double threshold) {
    const TwoValues t = {threshold, threshold};
    TwoMasks bits = {0, 0};
    for (int c = 0; c < kChunk; c += 2) {
        TwoValues x;
        std::memcpy(&x, v + c, sizeof x);
        const TwoMasks lane = {std::int64_t{1} << c, std::int64_t{2} << c};
        bits |= (Largest ? (x >= t) : (x <= t)) & lane;
    }
    return static_cast<unsigned>(bits[0] | bits[1]);
}

template <bool Largest>
inline unsigned chunk_mask(const float* v, float threshold) {
    const FourValues t = {threshold, threshold, threshold, threshold};
    FourMasks bits = {0, 0, 0, 0};
    for (int c = 0; c < kChunk; c += 4) {
        FourValues x;
        std::memcpy(&x, v + c, sizeof x);
        const FourMasks lane = {1 << c, 2 << c, 4 << c, 8 << c};
        bits |= (Largest ? (x >= t) : (x <= t)) & lane;
    }
    return static_cast<unsigned>(bits[0] | bits[1] | bits[2] | bits[3]);
}
#else
template <bool Largest, class V>
inline unsigned chunk_mask(const V* v, V threshold) {
    unsigned bits = 0;
    for (int c = 0; c < kChunk; ++c) bits |= unsigned{may_pass<Largest>(v[c], threshold)} << c;
    return bits;
}
#endif

// Offers the values of the chunk from v whose bits are set in `bits`, the
// items first + c: each entry is written, and kept by counting it, whether
// its key passes or not, so that a chunk costs one mispredicted branch at
// most, where a branch per value would miss on many (a large k takes a
// tenth of the row or more). Needs room for kChunk entries beyond the
// capacity.
template <class V>
inline void offer_chunk(Pool<V>& p, const V* v, unsigned bits, int first) {
    auto* e = p.entries;
    int held = p.held;
    for (; bits != 0; bits &= bits - 1) {
        const int c = __builtin_ctz(bits);
        const auto key = order_key(v[c], p.flip);
        e[held] = entry(key, first + c);
        held += key < p.limit;
    }
    p.held = held;
    if (held >= p.capacity) cut(p);
}

constexpr unsigned kWholeChunk = (1u << kChunk) - 1;

// Offers values[0 .. count), the items first, first + 1, ...
template <bool Largest, class V>
inline void offer_run(Pool<V>& p, const V* values, int count, int first) {
    int j = 0;
    for (; j + kChunk <= count; j += kChunk) {
        const unsigned bits = p.limit == Keys<V>::kOpen ? kWholeChunk
                                                        : chunk_mask<Largest>(values + j, p.threshold);
        if (bits != 0) offer_chunk(p, values + j, bits, first + j);
    }
    for (; j < count; ++j) offer(p, values[j], first + j);
}

template <class V>
inline Pool<V> open_pool(typename Keys<V>::Entry* entries, typename Keys<V>::Entry* spare, int k,
                         bool largest) {
    return {entries, spare, k, pool_capacity(k), 0, largest ? -1 : 0, Keys<V>::kOpen, V{0}};
}

// ---- A limit guessed from a sample ----------------------------------------------
// An open pool takes every value until its first cut, and each cut only
// halves the share of values that pass, so a large k is offered several
// times k values and cut several times. A sample of the row, spread evenly
// over its items, guesses a limit that a little more than k of the row's
// values pass: the key of a sample value ranked a few standard deviations
// beyond where the k-th best is expected. The pool then takes only values
// with keys at or below it, and a cut makes the limit exact, as before.
// A guess that fewer than k values pass (a row whose sample misleads) is
// seen when the row ends with fewer than k entries, and only then the row
// is offered again to an open pool; the result is the same either way.

constexpr int kSample = 128;
// Columns of a band's left parts gathered at a time (below).
constexpr int kWindow = 256;

// The value of row `item` among n in column c != item.
template <class V>
inline V value_at(const V* cond, int item, int c, int n) {
    const int lo = std::min(c, item), hi = std::max(c, item);
    return cond[utils_expand::row_start(lo, n) + (hi - lo - 1)];
}

// Sets the limit of an open pool for row `item` among n to a guess: values
// with a key at or below that of a sample value. Leaves the pool open when
// the guess would keep most of the sample anyway, or NaNs.
template <class V>
inline void guess_limit(Pool<V>& p, const V* cond, int item, int n) {
    const int others = n - 1, size = std::min(others, kSample);
    // The sample values expected to beat the k-th best. Below one half (k
    // below 1/256 of the row) the guess gains less than its sample costs
    // (measured: it breaks even at k = 10 of 2,000 and gains 10% at k = 100
    // of 20,000); with rank beyond half the sample it would keep about half
    // the row, and a full pool is cut at k anyway.
    const double expected = static_cast<double>(p.k) * size / others;
    if (expected < 0.5) return;
    const int rank = static_cast<int>(expected + 2.0 * std::sqrt(expected)) + 2;
    if (2 * rank > size) return;
    typename Keys<V>::Key keys[kSample];
    for (int j = 0; j < size; ++j) {
        const int c = static_cast<int>(static_cast<long long>(j) * others / size);
        keys[j] = order_key(value_at(cond, item, c + (c >= item), n), p.flip);
    }
    select_smallest(keys, size, rank);
    const auto guess = keys[rank - 1];
    if (guess == Keys<V>::kNan) return;
    p.limit = guess + 1;
    p.threshold = value_of_key(guess, p.flip);
}

// Row `item` among n offered again, from its first item, to an empty
// open pool: the row's left part a window at a time, read value by value.
template <bool Largest, class V>
void offer_row_again(Pool<V>& p, const V* cond, int item, int n) {
    p.held = 0;
    p.limit = Keys<V>::kOpen;
    V window[kWindow];
    for (int w0 = 0; w0 < item; w0 += kWindow) {
        const int w1 = std::min(w0 + kWindow, item);
        for (int c = w0; c < w1; ++c) window[c - w0] = value_at(cond, item, c, n);
        offer_run<Largest>(p, window, w1 - w0, w0);
    }
    offer_run<Largest>(p, cond + utils_expand::row_start(item, n), n - 1 - item, item + 1);
}

// e[0 .. count), in item order, sorted by key, equal keys staying in item
// order: an LSD radix sort on the bytes of the key, through tmp (count
// entries), passing over a byte that every entry shares (the top one, say,
// when a row's best values lie close together). Returns
// whichever of e and tmp holds the result. For a large k std::sort's
// mispredicted compares were a third of a row's time.
template <class Entry>
inline Entry* sort_by_key(Entry* e, int count, Entry* tmp) {
    constexpr int bytes = sizeof sort_bits(e[0]);
    auto byte = [](Entry x, int d) { return static_cast<unsigned>(sort_bits(x) >> (8 * d)) & 0xFFu; };
    // Every byte's counts in one pass, and their starts in one loop over
    // the bins: independent running sums rather than one after another.
    int start[bytes][256] = {};
    for (int j = 0; j < count; ++j) {
        for (int d = 0; d < bytes; ++d) ++start[d][byte(e[j], d)];
    }
    bool shared[bytes];
    for (int d = 0; d < bytes; ++d) shared[d] = start[d][byte(e[0], d)] == count;
    int sum[bytes] = {};
    for (int b = 0; b < 256; ++b) {
        for (int d = 0; d < bytes; ++d) {
            const int c = start[d][b];
            start[d][b] = sum[d];
            sum[d] += c;
        }
    }
    for (int d = 0; d < bytes; ++d) {
        if (shared[d]) continue;
        int* at = start[d];
        for (int j = 0; j < count; ++j) tmp[at[byte(e[j], d)]++] = e[j];
        std::swap(e, tmp);
    }
    return e;
}

// Below this many entries a selection of the k best and std::sort of
// them is the faster (measured on rows of 2,000 items: 64 and 96 alike,
// 128 and 160 8% and 14% slower at k = 100).
constexpr int kRadixMin = 64;

// The pool's k best, in order, to items[0 .. k) and their values, bit for
// bit, to values[0 .. k). A key gives back its number, but not the sign of
// a zero or a NaN's payload: those are read again from cond, for the row
// of `item` among n. Needs k entries or more in the pool.
template <class V>
inline void close_pool(Pool<V>& p, const V* cond, int item, int n, int* items, V* values) {
    const int k = p.k;
    auto* best = p.entries;
    if (p.held >= kRadixMin) {
        best = sort_by_key(p.entries, p.held, p.spare);
    } else {
        if (p.held > k) select_smallest(p.entries, p.held, k);
        std::sort(p.entries, p.entries + k);
    }
    const auto zero = order_key(V{0}, p.flip);
    for (int j = 0; j < k; ++j) {
        const auto key = key_of(best[j]);
        const int c = item_of(best[j]);
        items[j] = c;
        if (key != zero && key != Keys<V>::kNan) {
            values[j] = value_of_key(key, p.flip);
        } else {
            values[j] = value_at(cond, item, c, n);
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

constexpr int kMaxBand = 256;
// Pool entries a band may hold, its pools' shared spare included: a band
// of large k is shorter.
constexpr int kBandEntries = 1 << 16;

// Requests of a band for k: at most kMaxBand, and at least one.
inline int band_size(int k) {
    return std::max(1, std::min(kMaxBand, kBandEntries / pool_room(k) - 1));
}

// Scratch of one member: floats (the window) and pool entries, for bands
// of band_size(k) of `requests`: a pool for each request of a band and the
// spare they share.
inline std::size_t window_floats(std::size_t requests, int k) {
    return std::min<std::size_t>(requests, band_size(k)) * kWindow;
}
inline std::size_t band_entries(std::size_t requests, int k) {
    return (std::min<std::size_t>(requests, band_size(k)) + 1) * pool_room(k);
}

// The values of columns [w0, w1) of the size requests of band (in item
// order) left of their diagonal, request b's at window + b * kWindow from
// column w0 on. first: the first request with a cell there.
template <class V>
inline void gather_window(const V* cond, const utils_expand::Request* band, int size, int first,
                          int w0, int w1, int n, V* window) {
    constexpr int block = 8;  // columns whose runs are read side by side
    long long base[block];
    for (int c0 = w0, c1 = w0; c0 < w1; c0 = c1) {
        c1 = std::min(c0 + block, w1);
        while (band[first].item <= c0) ++first;
        for (int c = c0; c < c1; ++c) base[c - c0] = utils_expand::row_start(c, n) - c - 1;
        for (int b = first; b < size; ++b) {
            const int i = band[b].item;
            V* row = window + static_cast<std::size_t>(b) * kWindow;
            const int end = std::min(i, c1);
            for (int c = c0; c < end; ++c) row[c - w0] = cond[base[c - c0] + i];
        }
    }
}

// The k best of the count requests from order (in item order): row
// order[p].row of items and values (k each) for request p. window holds
// window_floats(count, k) floats, entries band_entries(count, k). Needs
// 1 <= k <= n - 1, every item in 0 .. n - 1 and n(n - 1)/2 values in cond.
template <bool Largest, class V>
void best_in_order(const V* cond, const utils_expand::Request* order, std::size_t count, int n,
                   int k, V* window, typename Keys<V>::Entry* entries, int* items, V* values) {
    const std::size_t kk = static_cast<std::size_t>(k);
    const int most = band_size(k), room = pool_room(k);
    Pool<V> pools[kMaxBand];
    auto* spare = entries + std::min<std::size_t>(count, most) * room;
    for (std::size_t start = 0; start < count; start += static_cast<std::size_t>(most)) {
        const utils_expand::Request* band = order + start;
        const int size = static_cast<int>(std::min<std::size_t>(most, count - start));
        for (int b = 0; b < size; ++b) {
            pools[b] = open_pool<V>(entries + static_cast<std::size_t>(b) * room, spare, k, Largest);
            guess_limit(pools[b], cond, band[b].item, n);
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
            if (pools[b].held < k) offer_row_again<Largest>(pools[b], cond, i, n);
            const std::size_t row = static_cast<std::size_t>(band[b].row);
            close_pool(pools[b], cond, i, n, items + row * kk, values + row * kk);
        }
    }
}

}  // namespace utils_nearest
