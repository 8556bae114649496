// The exact key sort shared by reorder() and the row ranking: libstdc++'s
// std::sort restated over (key, position) pairs. Internal to the kernels; not
// part of the exported interface.
#pragma once

#include <algorithm>
#include <cassert>
#ifdef UTILS_SORT_COUNTERS
#include <atomic>
#endif
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace utils_sort {

// The order of equal keys after reorder() is the one that libstdc++'s
// std::sort leaves when it sorts the index order 0 .. n-1 compared through
// keys[]. std::sort's moves depend only on the results of its comparisons,
// so sorting (key, position) pairs compared by key alone gives the same
// positions, ties included, while reading adjacent memory. The sort below is
// that std::sort restated step by step: median-of-three pivot, Hoare
// partition stopping on keys equal to the pivot, heap sort for ranges still
// longer than 16 after 2 floor(log2 n) levels, and a final insertion pass.
// No step calls the standard library's sort, so the order of ties does not
// depend on the library the module is built with. What is rearranged gives
// the same result with less work:
// - the partition finds where its two scans stop eight keys at a time,
//   without branches, then makes the same swaps in the same order, and
//   passes long stretches without a stop eight keys a step; short ranges
//   of presorted keys, where branches predict well, keep the plain scans;
// - the final insertion pass is done leaf by leaf, as soon as each is final;
// - a range whose keys are all equal gets the order that the moves are known
//   to leave, written once;
// - a range of thinly spread keys with no tie is radix-sorted, since such a
//   range has only one sorted order;
// - keys already in order (with ties) are tracked as in order but for a few
//   loose elements, and the scans pass the in-order ones by binary search.
// The native tests compare every one of these with std::sort itself.

struct KeyedPosition {
    int key;
    int pos;
};

constexpr std::ptrdiff_t kInsertionRange = 16;  // std::sort's threshold
// Offsets fit an unsigned char. Longer blocks mean fewer rounds, each with
// its mispredicted end of the swap loop: 128 was fastest on tied and
// scattered keys alike (7-9% over 64 at 10^6, no loss on presorted keys).
constexpr int kBlock = 128;
constexpr std::ptrdiff_t kPlainRounds = 8;      // shorter ranges: the plain rounds

// std::sort's pivot choice among a, b and c, moved to result; returns the
// chosen one's place, which now holds result's old element.
inline KeyedPosition* move_median_to_first(KeyedPosition* result, KeyedPosition* a,
                                           KeyedPosition* b, KeyedPosition* c) {
    KeyedPosition* median;
    if (a->key < b->key) {
        if (b->key < c->key) median = b;
        else if (a->key < c->key) median = c;
        else median = a;
    } else if (a->key < c->key) {
        median = a;
    } else if (b->key < c->key) {
        median = c;
    } else {
        median = b;
    }
    std::iter_swap(result, median);
    return median;
}

// Stops are found eight keys at a time: the eight comparisons with the
// pivot make an eight-bit mask without a branch, and a table gives the
// offsets of its set bits in order, stored eight bytes at a time. The
// comparisons use GCC's generic vectors of four ints, which SSE2 and NEON
// both hold, so every x86-64 or ARM machine runs the same code; this needs
// a quarter of the instructions of one stored offset per key. Building with
// UTILS_NO_GENERIC_VECTORS (CMake option UTILS_PORTABLE) makes the same
// masks one scalar comparison at a time and sorts leaves by insertion, for
// compilers without these vectors and to test the vector code against.
// The lanes are shuffled with __builtin_shufflevector (clang, GCC 12 and
// later) or GCC's older __builtin_shuffle, the only one GCC 11 has; a
// compiler with neither gets the scalar code rather than a failed build.
#if !defined(UTILS_NO_GENERIC_VECTORS)
#if defined(__has_builtin)
#if __has_builtin(__builtin_shufflevector)
#define UTILS_SHUFFLEVECTOR 1
#elif !__has_builtin(__builtin_shuffle)
#define UTILS_NO_GENERIC_VECTORS 1
#endif
#else
#define UTILS_NO_GENERIC_VECTORS 1
#endif
#endif

// Whether the vector code is compiled in: the native tests check that every
// compiler they are built with keeps it unless UTILS_PORTABLE asked.
#ifdef UTILS_NO_GENERIC_VECTORS
constexpr bool kGenericVectors = false;
#else
constexpr bool kGenericVectors = true;
#endif

#ifndef UTILS_NO_GENERIC_VECTORS
typedef int FourKeys __attribute__((vector_size(16)));

// Lanes I, J, K, L of a followed by b (lanes 4 to 7).
template <int I, int J, int K, int L>
inline FourKeys shuffle(FourKeys a, FourKeys b) {
#ifdef UTILS_SHUFFLEVECTOR
    return __builtin_shufflevector(a, b, I, J, K, L);
#else
    return __builtin_shuffle(a, b, FourKeys{I, J, K, L});
#endif
}

// The keys of the four pairs from at, in order or reversed.
inline FourKeys keys_of(const KeyedPosition* at) {
    FourKeys a, b;
    std::memcpy(&a, at, sizeof a);
    std::memcpy(&b, at + 2, sizeof b);
    return shuffle<0, 2, 4, 6>(a, b);
}
inline FourKeys keys_reversed(const KeyedPosition* at) {
    FourKeys a, b;
    std::memcpy(&a, at, sizeof a);
    std::memcpy(&b, at + 2, sizeof b);
    return shuffle<6, 4, 2, 0>(a, b);
}

// Bit j of the result is lane j of low (j < 4) or lane j - 4 of high, each
// a comparison result (all ones or zero).
inline unsigned lane_mask(FourKeys low, FourKeys high) {
    FourKeys m = (low & FourKeys{1, 2, 4, 8}) | (high & FourKeys{16, 32, 64, 128});
    m |= shuffle<2, 3, 0, 1>(m, m);
    m |= shuffle<1, 0, 3, 2>(m, m);
    return static_cast<unsigned>(m[0]);
}
#endif
struct StopTable {
    std::uint64_t offsets[256];  // byte j: the offset of the j-th set bit
    unsigned char count[256];
    constexpr StopTable() : offsets(), count() {
        for (int mask = 0; mask < 256; ++mask) {
            int c = 0;
            std::uint64_t o = 0;
            for (int bit = 0; bit < 8; ++bit) {
                if (mask & (1 << bit)) o |= static_cast<std::uint64_t>(bit) << (8 * c++);
            }
            offsets[mask] = o;
            count[mask] = static_cast<unsigned char>(c);
        }
    }
};
inline constexpr StopTable kStops{};

// Appends the stops of mask, whose bit j stands for offset base + j, to out.
inline int append_stops(unsigned mask, int base, unsigned char* out, int count) {
    const std::uint64_t o = kStops.offsets[mask] + 0x0101010101010101ull * static_cast<unsigned>(base);
    std::memcpy(out + count, &o, sizeof o);
    return count + kStops.count[mask];
}

// Offsets i < b of the keys in block[0 .. b) that stop the left scan
// (key >= p), in increasing order; returns their number. out has room for
// b + 8 offsets. No branch depends on the keys.
inline int left_stops(const KeyedPosition* block, int b, int p, unsigned char* out) {
    assert(b >= 0 && b <= kBlock);  // offsets fit a byte; out holds kBlock + 8
    int count = 0, i = 0;
#ifdef UTILS_NO_GENERIC_VECTORS
    for (; i + 8 <= b; i += 8) {
        const KeyedPosition* e = block + i;
        unsigned mask = 0;
        for (int j = 0; j < 8; ++j) mask |= static_cast<unsigned>(!(e[j].key < p)) << j;
        count = append_stops(mask, i, out, count);
    }
#else
    const FourKeys pivot = FourKeys{} + p;
    for (; i + 8 <= b; i += 8) {
        const KeyedPosition* e = block + i;
        count = append_stops(lane_mask(keys_of(e) >= pivot, keys_of(e + 4) >= pivot), i, out, count);
    }
#endif
    for (; i < b; ++i) {
        out[count] = static_cast<unsigned char>(i);
        count += !(block[i].key < p);
    }
    return count;
}

// The same for the right scan over end[-1], end[-2], ..., end[-b]: offset i
// stands for end[-1 - i], a stop when its key is <= p.
inline int right_stops(const KeyedPosition* end, int b, int p, unsigned char* out) {
    assert(b >= 0 && b <= kBlock);
    int count = 0, i = 0;
#ifdef UTILS_NO_GENERIC_VECTORS
    for (; i + 8 <= b; i += 8) {
        const KeyedPosition* e = end - 1 - i;
        unsigned mask = 0;
        for (int j = 0; j < 8; ++j) mask |= static_cast<unsigned>(!(p < e[-j].key)) << j;
        count = append_stops(mask, i, out, count);
    }
#else
    const FourKeys pivot = FourKeys{} + p;
    for (; i + 8 <= b; i += 8) {
        const KeyedPosition* e = end - i;
        count = append_stops(lane_mask(keys_reversed(e - 4) <= pivot, keys_reversed(e - 8) <= pivot),
                             i, out, count);
    }
#endif
    for (; i < b; ++i) {
        out[count] = static_cast<unsigned char>(i);
        count += !(p < end[-1 - i].key);
    }
    return count;
}

// Long stretches without a stop, as in presorted keys, are passed eight
// keys at a time by a test that only asks whether the block holds a stop:
// the pairs are compared whole against (p, limit, p, limit), so that the
// position lanes always pass. Each returns how far the plain scan would go
// before it meets a stop, in steps of eight, without passing end.
#ifndef UTILS_NO_GENERIC_VECTORS
// Whether every lane of a comparison result is true (all ones).
inline bool all_lanes_set(FourKeys m) {
    std::uint64_t halves[2];
    std::memcpy(halves, &m, sizeof halves);
    return (halves[0] & halves[1]) == ~std::uint64_t{0};
}
#endif

inline KeyedPosition* pass_below(KeyedPosition* l, const KeyedPosition* end, int p) {
#ifdef UTILS_NO_GENERIC_VECTORS
    while (end - l >= 8) {
        bool stop = false;
        for (int j = 0; j < 8; ++j) stop |= !(l[j].key < p);
        if (stop) break;
        l += 8;
    }
#else
    const FourKeys limit{p, 2147483647, p, 2147483647};  // positions are below INT_MAX
    while (end - l >= 8) {
        FourKeys a, b, c, d;
        std::memcpy(&a, l, sizeof a);
        std::memcpy(&b, l + 2, sizeof b);
        std::memcpy(&c, l + 4, sizeof c);
        std::memcpy(&d, l + 6, sizeof d);
        if (!all_lanes_set((a < limit) & (b < limit) & (c < limit) & (d < limit))) break;
        l += 8;
    }
#endif
    return l;
}
inline KeyedPosition* pass_above(KeyedPosition* r, const KeyedPosition* begin, int p) {
#ifdef UTILS_NO_GENERIC_VECTORS
    while (r - begin >= 8) {
        bool stop = false;
        for (int j = 1; j <= 8; ++j) stop |= !(p < r[-j].key);
        if (stop) break;
        r -= 8;
    }
#else
    const FourKeys limit{p, -2147483647 - 1, p, -2147483647 - 1};  // positions are >= 0
    while (r - begin >= 8) {
        FourKeys a, b, c, d;
        std::memcpy(&a, r - 8, sizeof a);
        std::memcpy(&b, r - 6, sizeof b);
        std::memcpy(&c, r - 4, sizeof c);
        std::memcpy(&d, r - 2, sizeof d);
        if (!all_lanes_set((a > limit) & (b > limit) & (c > limit) & (d > limit))) break;
        r -= 8;
    }
#endif
    return r;
}

// Ranges up to this long, when the partition above them hardly swapped
// (presorted keys), are partitioned by the plain rounds alone: there the
// scans' branches are predictable and cheaper than the block machinery.
constexpr std::ptrdiff_t kOrderlyMax = 256;

// Hoare partition of [lo, hi) around the key p of the pivot just before lo.
// The plain rounds (the loop at the end) scan l up to a key >= p and r down
// to a key <= p, swap, and repeat until the scans cross. Between l and r
// every element is still as it was, so the k-th swap from here exchanges
// the k-th stop from the left with the k-th from the right for as long as
// the two lie in the right order. The block rounds search a block at each
// end of what is still unsearched, so that every left stop found lies
// before every right stop found, and swap them pairwise, min(left, right)
// at a time, leaving (l, r) exactly where the plain rounds would after the
// same swaps; the side with stops to spare keeps them for the next round,
// and only an exhausted side searches a new block. A block without stops
// is passed as the plain scan would pass it. The blocks shrink with the
// unsearched middle, so only the last few elements go through the branching
// plain rounds, or all of them with plain set. Adds the number of swaps
// made to swaps.
inline KeyedPosition* partition(KeyedPosition* lo, KeyedPosition* hi, int p, bool plain,
                                std::ptrdiff_t& swaps) {
    KeyedPosition* l = lo;
    KeyedPosition* r = hi;
    // [lo, scanned_l) and [scanned_r, hi) have been searched for stops; the
    // stops found there and not yet swapped are stop_l[next_l .. count_l)
    // from block_l and stop_r[next_r .. count_r) below block_r.
    KeyedPosition* scanned_l = lo;
    KeyedPosition* scanned_r = hi;
    KeyedPosition* block_l = lo;
    KeyedPosition* block_r = hi;
    int next_l = 0, count_l = 0, next_r = 0, count_r = 0;
    unsigned char stop_l[kBlock + 8], stop_r[kBlock + 8];
    while (!plain) {
        const bool fill_l = next_l == count_l, fill_r = next_r == count_r;
        if (fill_l || fill_r) {
            if (scanned_r - scanned_l < kPlainRounds) break;
            if (fill_l) {
                // Every element between the last left swap and here passes.
                l = block_l = scanned_l;
                const std::ptrdiff_t room = scanned_r - scanned_l;
                const int b =
                    static_cast<int>(std::min<std::ptrdiff_t>(kBlock, fill_r ? room / 2 : room));
                count_l = left_stops(block_l, b, p, stop_l);
                next_l = 0;
                scanned_l += b;
                // A whole block without a stop hints at a long stretch of them.
                if (count_l == 0) l = scanned_l = pass_below(scanned_l, scanned_r, p);
            }
            if (fill_r) {
                r = block_r = scanned_r;
                const int b =
                    static_cast<int>(std::min<std::ptrdiff_t>(kBlock, scanned_r - scanned_l));
                count_r = right_stops(block_r, b, p, stop_r);
                next_r = 0;
                scanned_r -= b;
                if (count_r == 0) r = scanned_r = pass_above(scanned_r, scanned_l, p);
            }
            if (next_l == count_l || next_r == count_r) continue;
        }
        // The two blocks are disjoint, the left one below the right one, so
        // every left stop lies before every right stop: the plain rounds
        // would swap them pairwise in this order.
        const int m = std::min(count_l - next_l, count_r - next_r);
        for (int k = 0; k < m; ++k) {
            std::iter_swap(block_l + stop_l[next_l + k], block_r - 1 - stop_r[next_r + k]);
        }
        swaps += m;
        next_l += m;
        next_r += m;
        l = block_l + stop_l[next_l - 1] + 1;
        r = block_r - 1 - stop_r[next_r - 1];
    }
    while (true) {
        while (l->key < p) ++l;
        --r;
        while (p < r->key) --r;
        if (!(l < r)) return l;
        std::iter_swap(l, r);
        ++swaps;
        ++l;
    }
}

// ---- Heap sort, as std::partial_sort(first, last, last) does it ----------
// libstdc++'s fallback for ranges that run out of depth: make_heap, then
// sort_heap, with the holes moved exactly as its __adjust_heap and
// __push_heap move them, so that equal keys end where the library leaves
// them without calling the library.

template <typename T, typename Less>
inline void push_heap_hole(T* first, std::ptrdiff_t hole, std::ptrdiff_t top, T value, Less less) {
    std::ptrdiff_t parent = (hole - 1) / 2;
    while (hole > top && less(first[parent], value)) {
        first[hole] = first[parent];
        hole = parent;
        parent = (hole - 1) / 2;
    }
    first[hole] = value;
}

template <typename T, typename Less>
inline void adjust_heap(T* first, std::ptrdiff_t hole, std::ptrdiff_t len, T value, Less less) {
    const std::ptrdiff_t top = hole;
    std::ptrdiff_t child = hole;
    while (child < (len - 1) / 2) {
        child = 2 * (child + 1);
        if (less(first[child], first[child - 1])) --child;
        first[hole] = first[child];
        hole = child;
    }
    if ((len & 1) == 0 && child == (len - 2) / 2) {
        child = 2 * (child + 1);
        first[hole] = first[child - 1];
        hole = child - 1;
    }
    push_heap_hole(first, hole, top, value, less);
}

// The native tests' build (UTILS_SORT_COUNTERS) counts the heap sorts, so
// that a test can show that its input really reaches this fallback; the
// module's build counts nothing.
#ifdef UTILS_SORT_COUNTERS
inline std::atomic<long> heap_sorts{0};
inline void count_heap_sort() { heap_sorts.fetch_add(1, std::memory_order_relaxed); }
#else
inline void count_heap_sort() {}
#endif

template <typename T, typename Less>
inline void heap_sort(T* first, T* last, Less less) {
    count_heap_sort();
    const std::ptrdiff_t len = last - first;
    if (len < 2) return;
    for (std::ptrdiff_t parent = (len - 2) / 2;; --parent) {
        adjust_heap(first, parent, len, first[parent], less);
        if (parent == 0) break;
    }
    while (last - first > 1) {
        --last;
        T value = *last;
        *last = *first;
        adjust_heap(first, std::ptrdiff_t{0}, last - first, value, less);
    }
}

// ---- Ranges whose keys are all equal ----------------------------------------
// With every key equal, each comparison is false, so std::sort's moves no
// longer depend on the data: the median of three is always the middle
// element, swapped to the front, and the partition of the rest stops on
// every element, which swaps the outermost pairs inwards, that is, it
// reverses [first + 1, last) and cuts just after its middle. Both parts are
// again all-equal, and the leaves of at most 16 are left alone by the
// insertion pass. T is a pair or a bare position: the moves are the same.
// This replays the moves, one reversal per level; it is the plain form of
// equal_key_order below and the only one that can run out of depth.
template <typename T>
inline void sort_equal_keys(T* first, T* last, long depth_limit) {
    while (last - first > kInsertionRange) {
        if (depth_limit == 0) {
            heap_sort(first, last, [](const T&, const T&) { return false; });
            return;
        }
        --depth_limit;
        const std::ptrdiff_t len = last - first;
        std::swap(first[0], first[len / 2]);
        std::reverse(first + 1, last);
        T* cut = first + 1 + (len - 1) / 2;
        sort_equal_keys(cut, last, depth_limit);
        last = cut;
    }
}

// Levels of partitioning that sort_equal_keys needs for len elements: the
// left part, ceil(len / 2) long, is never the shorter one.
inline long equal_key_levels(std::ptrdiff_t len) {
    long levels = 0;
    for (; len > kInsertionRange; len = (len + 1) / 2) ++levels;
    return levels;
}

// The order that sort_equal_keys leaves, written once per element instead
// of one reversal per level. Every range that the moves reach holds, at its
// offset 0, the element from some source e and, at offset j >= 1, the one
// from a + s j with s = +1 or -1 (at the start e = 0, a = 0, s = 1). One
// level of moves takes offset len/2 to the front and reverses the rest, so
// the left part (ceil(len/2) long) gets a + s len/2 in front of
// (a + s len) - s j, and the right part gets e in front of
// (a + s (len - cut)) - s j: the same form again. put(offset, source) is
// called once for each offset of the range. Needs depth for
// equal_key_levels(len) levels (the heap sort is never reached).
template <typename Put>
inline void equal_key_order(std::ptrdiff_t offset, std::ptrdiff_t len, std::ptrdiff_t e,
                            std::ptrdiff_t a, std::ptrdiff_t s, Put& put) {
    if (len <= 0) return;
    while (len > kInsertionRange) {
        const std::ptrdiff_t half = len / 2, cut = (len + 1) / 2;
        equal_key_order(offset + cut, len - cut, e, a + s * (len - cut), -s, put);
        e = a + s * half;
        a += s * len;
        s = -s;
        len = cut;
    }
    put(offset, e);
    for (std::ptrdiff_t j = 1; j < len; ++j) put(offset + j, a + s * j);
}

// The key half of every pair set to its position, or to v. On a
// little-endian machine the key is the low half of the pair read as 64 bits,
// and these loops over whole pairs vectorise where the plain ones do not.
inline void set_keys_to_positions(KeyedPosition* first, std::ptrdiff_t len) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    for (std::ptrdiff_t i = 0; i < len; ++i) {
        std::uint64_t pair;
        std::memcpy(&pair, first + i, sizeof pair);
        pair = (pair & 0xffffffff00000000ull) | (pair >> 32);
        std::memcpy(first + i, &pair, sizeof pair);
    }
#else
    for (std::ptrdiff_t i = 0; i < len; ++i) first[i].key = first[i].pos;
#endif
}
inline void set_keys(KeyedPosition* first, std::ptrdiff_t len, int v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    const std::uint64_t key = static_cast<std::uint32_t>(v);
    for (std::ptrdiff_t i = 0; i < len; ++i) {
        std::uint64_t pair;
        std::memcpy(&pair, first + i, sizeof pair);
        pair = (pair & 0xffffffff00000000ull) | key;
        std::memcpy(first + i, &pair, sizeof pair);
    }
#else
    for (std::ptrdiff_t i = 0; i < len; ++i) first[i].key = v;
#endif
}

// Sorts a range of pairs whose keys all equal v as std::sort would, with
// depth_limit levels left. The key halves, all v, hold the positions while
// they are moved, and get v back afterwards.
inline void sort_equal_key_pairs(KeyedPosition* first, KeyedPosition* last, int v,
                                 long depth_limit) {
    const std::ptrdiff_t len = last - first;
    if (equal_key_levels(len) > depth_limit) {
        sort_equal_keys(first, last, depth_limit);
        return;
    }
    set_keys_to_positions(first, len);
    auto put = [first](std::ptrdiff_t offset, std::ptrdiff_t source) {
        first[offset].pos = first[source].key;
    };
    equal_key_order(0, len, 0, 0, 1, put);
    set_keys(first, len, v);
}

// std::sort's final pass is an insertion sort with a strict comparison, and
// so stable: its result is the stable order of what the loop leaves. The
// loop leaves ranges of at most 16 whose keys all lie between those of the
// ranges beside them, so sorting each one stably as soon as the loop is done
// with it, while it is still in cache, gives that same result.
inline void insertion_sort(KeyedPosition* first, KeyedPosition* last) {
    for (KeyedPosition* i = first + 1; i < last; ++i) {
        KeyedPosition moving = *i;
        KeyedPosition* j = i;
        for (; j > first && moving.key < (j - 1)->key; --j) *j = *(j - 1);
        *j = moving;
    }
}

// The same stable order for a leaf of 5 to 16 pairs without a branch on
// the keys: each pair's place is the number of smaller keys plus the number
// of equal keys before it, counted four keys at a time.
inline void stable_sort_leaf(KeyedPosition* first, KeyedPosition* last) {
    const int len = static_cast<int>(last - first);
    // An empty range may come with null pointers, where even first + 1 is
    // undefined.
    if (len < 2) return;
    // Leaves of presorted keys are often in order already; scattered keys
    // leave this check at their first or second descent.
    int in_order = 1;
    while (in_order < len && !(first[in_order].key < first[in_order - 1].key)) ++in_order;
    if (in_order == len) return;
    // A leaf with two descents or fewer, as the partitions of presorted keys
    // leave them (the pivot of the range above in front, a key or two out
    // of place), costs insertion little, and fewer steps than the counting.
    int descents = 1;
    for (int i = in_order + 1; i < len; ++i) descents += first[i].key < first[i - 1].key;
    if (descents <= 2) {
        insertion_sort(first, last);
        return;
    }
#ifdef UTILS_NO_GENERIC_VECTORS
    insertion_sort(first, last);
#else
    if (len <= 4) {
        insertion_sort(first, last);
        return;
    }
    assert(len <= kInsertionRange);  // the leaf fits the copies below
    KeyedPosition copy[kInsertionRange];
    alignas(16) int keys[kInsertionRange];
    std::memcpy(copy, first, sizeof(KeyedPosition) * static_cast<std::size_t>(len));
    for (int i = 0; i < len; ++i) keys[i] = copy[i].key;
    // Padding never counts: no key is above INT_MAX, and its lanes come
    // after every real one.
    for (int i = len; i < kInsertionRange; ++i) keys[i] = 2147483647;
    FourKeys lanes[4];
    std::memcpy(lanes, keys, sizeof lanes);
    const int vectors = (len + 3) / 4;
    for (int i = 0; i < len; ++i) {
        const FourKeys k = FourKeys{} + keys[i];
        FourKeys index{0, 1, 2, 3};
        FourKeys count{};  // -1 for each key that goes before keys[i]
        for (int v = 0; v < vectors; ++v) {
            count += (lanes[v] < k) | ((lanes[v] == k) & (index < i));
            index += 4;
        }
        const int place = -(count[0] + count[1] + count[2] + count[3]);
        first[place] = copy[i];
    }
#endif
}

// True when every key in [first, last) is v; stops at the first other key.
inline bool all_keys_equal(const KeyedPosition* first, const KeyedPosition* last, int v) {
    for (; first < last; ++first) {
        if (first->key != v) return false;
    }
    return true;
}

// ---- Ranges without equal keys ------------------------------------------------
// Whatever std::sort does inside a range, the range ends holding the same
// elements, sorted and stably ordered among equal keys. With no two keys
// equal there is only one such order, and any sort gives it. A range of at
// most kDistinctMax pairs whose keys are spread thinly over their bounds
// (by the birthday bound a tie is then unlikely) is sorted by a radix sort
// into a buffer and taken when no two adjacent keys are equal; otherwise the
// buffer is dropped and the range goes on with std::sort's moves.

constexpr int kDistinctMax = 2048;

// Radix sorts (LSD, stable) the len pairs at from, all of whose keys lie in
// [lo, hi], passing them between the buffers one and other (len pairs each;
// other may be from itself, which the first pass has read before the second
// writes), and returns where the sorted pairs are: from itself when no pass
// had to move anything. Returns nullptr when two keys are equal, the
// buffers then holding a partly sorted copy.
// The digits are those of key - lo, whose width the bounds give: the fewer
// passes over the pairs the better, with at most 2^11 buckets a pass, and
// no more than about twice len (their prefix sums cost one step each).
constexpr int kMaxDigitBits = 11;

template <int Passes, int FixedDigitBits = 0>
inline const KeyedPosition* radix_passes(const KeyedPosition* from, KeyedPosition* one,
                                         KeyedPosition* other, int len, std::uint32_t base,
                                         int digit_bits) {
    if (FixedDigitBits > 0) digit_bits = FixedDigitBits;
    const std::uint32_t digit_mask = (std::uint32_t{1} << digit_bits) - 1;
    const int buckets = 1 << digit_bits;
    // Every pass's histogram from one read of the keys. 32 bits take at
    // most 3 passes of 11 bits, or 4 of at most 8.
    unsigned counts[3 << kMaxDigitBits];
    assert(digit_bits <= kMaxDigitBits && Passes * buckets <= (3 << kMaxDigitBits));
    std::fill(counts, counts + Passes * buckets, 0u);
    for (int i = 0; i < len; ++i) {
        const std::uint32_t u = static_cast<std::uint32_t>(from[i].key) - base;
        for (int pass = 0; pass < Passes; ++pass) {
            ++counts[pass * buckets + ((u >> (pass * digit_bits)) & digit_mask)];
        }
    }
    KeyedPosition* into = one;
    for (int pass = 0; pass < Passes; ++pass) {
        const int shift = pass * digit_bits;
        unsigned* c = counts + pass * buckets;
        const std::uint32_t first_digit =
            ((static_cast<std::uint32_t>(from[0].key) - base) >> shift) & digit_mask;
        if (c[first_digit] == static_cast<unsigned>(len)) {
            continue;  // one bucket holds every key: this pass moves nothing
        }
        unsigned sum = 0;
        for (int v = 0; v < buckets; ++v) {
            const unsigned here = c[v];
            c[v] = sum;
            sum += here;
        }
        for (int i = 0; i < len; ++i) {
            const std::uint32_t u = static_cast<std::uint32_t>(from[i].key) - base;
            into[c[(u >> shift) & digit_mask]++] = from[i];
        }
        from = into;
        into = into == one ? other : one;
    }
    // Strictly increasing, or not taken: a tie sends the range to the exact
    // sort, and so would any fault in the passes above.
    for (int i = 1; i < len; ++i) {
        if (!(from[i - 1].key < from[i].key)) return nullptr;
    }
    return from;
}

inline const KeyedPosition* radix_sort_if_distinct(const KeyedPosition* from, KeyedPosition* one,
                                                   KeyedPosition* other, int len,
                                                   int lo = -2147483647 - 1,
                                                   int hi = 2147483647) {
    const std::uint32_t base = static_cast<std::uint32_t>(lo);
    const std::uint32_t widest = static_cast<std::uint32_t>(hi) - base;
    int bits = 0;
    while (bits < 32 && (widest >> bits) != 0) ++bits;
    int len_bits = 0;
    while ((len >> len_bits) != 0) ++len_bits;
    const int digit_cap = std::min(kMaxDigitBits, std::max(8, len_bits + 1));
    const int passes = (bits + digit_cap - 1) / digit_cap;
    const int digit_bits = passes > 0 ? (bits + passes - 1) / passes : 0;
    switch (passes) {
        case 0: return radix_passes<0>(from, one, other, len, base, digit_bits);
        case 1: return radix_passes<1>(from, one, other, len, base, digit_bits);
        case 2: return radix_passes<2>(from, one, other, len, base, digit_bits);
        // The widths of the long rows of the ranking and of wide key ranges
        // (three passes), and of its short rows (four bytes), get their
        // shifts as constants: the histogram loop then unrolls, which took
        // a third of the instructions off rows of 2,000 floats.
        case 3:
            if (digit_bits == 11) return radix_passes<3, 11>(from, one, other, len, base, 11);
            if (digit_bits == 10) return radix_passes<3, 10>(from, one, other, len, base, 10);
            return radix_passes<3>(from, one, other, len, base, digit_bits);
        default:
            if (digit_bits == 8) return radix_passes<4, 8>(from, one, other, len, base, 8);
            return radix_passes<4>(from, one, other, len, base, digit_bits);
    }
}

// Sorts [first, first + len), whose keys lie in [lo, hi], when no two keys
// are equal and returns true; returns false, having written nothing, when
// two are. len <= kDistinctMax.
__attribute__((noinline)) inline bool sort_if_distinct(KeyedPosition* first, int len,
                                                       int lo = -2147483647 - 1,
                                                       int hi = 2147483647) {
    assert(len >= 0 && len <= kDistinctMax);
    KeyedPosition buffer[2][kDistinctMax];
    const KeyedPosition* sorted = radix_sort_if_distinct(first, buffer[0], buffer[1], len, lo, hi);
    if (!sorted) return false;
    if (sorted != first) {
        std::memcpy(first, sorted, sizeof(KeyedPosition) * static_cast<std::size_t>(len));
    }
    return true;
}

// True when len keys within [lo, hi] are unlikely to hold a tie: about
// len^2 / (2 span) ties are expected among uniformly spread keys.
inline bool thinly_spread(int lo, int hi, std::ptrdiff_t len) {
    const long long span = static_cast<long long>(hi) - lo + 1;
    return len <= kDistinctMax && span / 4 >= static_cast<long long>(len) * len;
}

// The two ways a range longer than 16 ends without a partition: out of
// depth, by heap sort, or as a range of one key. Returns whether either
// sorted [first, last).
inline bool sorted_without_partition(KeyedPosition* first, KeyedPosition* last,
                                     long depth_limit) {
    if (depth_limit == 0) {
        heap_sort(first, last,
                  [](const KeyedPosition& a, const KeyedPosition& b) { return a.key < b.key; });
        return true;
    }
    // Three equal samples hint at a range of one key; the check stops at
    // the first other key, so it costs little when the hint is wrong.
    const int v = first[(last - first) / 2].key;
    if (first[1].key == v && last[-1].key == v && all_keys_equal(first, last, v)) {
        sort_equal_key_pairs(first, last, v, depth_limit);
        return true;
    }
    return false;
}

// std::sort's loop: every key of [first, last) lies in [lo, hi]. With
// try_distinct, thinly spread ranges are tried as above, once on each path
// down: after a tie shows, the parts of that range are not tried again.
// orderly says that the partition which made this range swapped fewer than
// one element in eight, as in presorted keys.
inline void introsort_loop(KeyedPosition* first, KeyedPosition* last, long depth_limit,
                           int lo = -2147483647 - 1, int hi = 2147483647,
                           bool try_distinct = false, bool orderly = false) {
    while (last - first > kInsertionRange) {
        if (try_distinct && thinly_spread(lo, hi, last - first)) {
            if (sort_if_distinct(first, static_cast<int>(last - first), lo, hi)) return;
            try_distinct = false;
        }
        if (sorted_without_partition(first, last, depth_limit)) return;
        --depth_limit;
        KeyedPosition* mid = first + (last - first) / 2;
        move_median_to_first(first, first + 1, mid, last - 1);
        const int p = first->key;
        std::ptrdiff_t swaps = 0;
        KeyedPosition* cut =
            partition(first + 1, last, p, orderly && last - first <= kOrderlyMax, swaps);
        orderly = swaps * 8 < last - first;
        introsort_loop(cut, last, depth_limit, p, hi, try_distinct, orderly);
        last = cut;
        hi = p;
    }
    stable_sort_leaf(first, last);
}

// ---- Presorted keys ---------------------------------------------------------
// On keys that are already in order, with duplicates, the partitions above
// make few moves but scan every element: at 10^6 keys of runs of eight,
// 18.5 million visits. Such a range is tracked as non-decreasing except at a
// few loose positions, whose elements may hold any key. Then each scan's
// first stop is a binary search: the left scan passes every in-order
// element before the first one >= p, the right one every in-order element
// after the last one <= p. Only the loose elements on the way can stop a
// scan earlier, and they are checked one by one. Between the two searched
// stops lie the elements equal to p (the window), where the scans stop on
// almost every element; they run plainly there. The swaps are those of the
// plain rounds, in the same order.

constexpr int kMaxLoose = 16;  // more, and the range goes on as above
// Shorter ranges go on as above too: there the plain rounds' scans, whose
// branches predict well on ordered keys, cost less than the searches, whose
// branches do not (2,048 was fastest among 128 to 8,192 at 10^6 and 10^7,
// though smaller limits execute fewer instructions).
constexpr std::ptrdiff_t kPresortedMin = 2048;
// A window at least this long is a long run of one key, which the block
// rounds partition faster; its parts go on as above.
constexpr std::ptrdiff_t kMaxWindow = 256;

// Loose positions in increasing order. One more than kMaxLoose fits: a
// range's own and its median's place.
struct Loose {
    KeyedPosition* at[kMaxLoose + 1];
    int count = 0;
};

inline bool is_loose(const Loose& loose, const KeyedPosition* x) {
    for (int i = 0; i < loose.count; ++i) {
        if (loose.at[i] == x) return true;
    }
    return false;
}

// The first position in [lo, hi) that is not loose and whose key is >= p
// (with above: > p), or hi if none. The keys at positions that are not
// loose are non-decreasing, so this is a binary search that steps over
// the loose positions it meets.
inline KeyedPosition* first_in_order_from(KeyedPosition* lo, KeyedPosition* hi, int p, bool above,
                                          const Loose& loose) {
    KeyedPosition* const end = hi;
    while (lo < hi) {
        KeyedPosition* m = lo + (hi - lo) / 2;
        KeyedPosition* j = m;
        while (j < hi && is_loose(loose, j)) ++j;
        if (j == hi) {
            hi = m;
        } else if (above ? !(p < j->key) : j->key < p) {
            lo = j + 1;
        } else {
            hi = m;
        }
    }
    while (lo < end && is_loose(loose, lo)) ++lo;
    return lo;
}

// Inserts x into the increasing list at[0 .. count) unless it is there;
// returns the new count.
inline int insert_position(KeyedPosition** at, int count, KeyedPosition* x) {
    assert(count >= 0);  // at has room for count + 1, which the callers size
    int i = count;
    for (; i > 0 && at[i - 1] > x; --i) {}
    if (i > 0 && at[i - 1] == x) return count;
    for (int j = count; j > i; --j) at[j] = at[j - 1];
    at[i] = x;
    return count + 1;
}

// Hoare partition of [first + 1, last) around the key p of the pivot at
// first, where the positions not in loose hold non-decreasing keys. Makes
// the plain rounds' swaps in their order and returns the cut. Sets out to
// the loose positions of the whole range [first, last) afterwards, first
// included, or returns with tracked false when they would be more than
// kMaxLoose or the window is too long (then the block rounds partition).
//
// Why the result is loose-free elsewhere: in-order keys before the window
// are < p and after it > p. Swaps pair a left stop (>= p) with a right
// stop (<= p); inside the window both are p or loose elements, so the
// window ends holding p wherever it holds no loose element. Positions
// outside the window change only when a loose element there stops a scan;
// they are loose afterwards.
inline KeyedPosition* partition_presorted(KeyedPosition* first, KeyedPosition* last, int p,
                                          const Loose& loose, Loose& out, bool& tracked) {
    assert(loose.count >= 0 && loose.count <= kMaxLoose + 1);
    KeyedPosition* const window_l = first_in_order_from(first + 1, last, p, false, loose);
    KeyedPosition* window_r = first_in_order_from(first + 1, last, p, true, loose) - 1;
    while (window_r > first && is_loose(loose, window_r)) --window_r;
    tracked = window_r - window_l < kMaxWindow;
    if (!tracked) {
        std::ptrdiff_t swaps = 0;
        return partition(first + 1, last, p, false, swaps);
    }
    // What the other scan has swapped stops a scan: the left one at last_r
    // at the latest, the right one at last_l (at first, the pivot, before
    // any swap).
    KeyedPosition* last_l = first;
    KeyedPosition* last_r = last;
    constexpr int kOutsideMax = 2 * kMaxLoose;
    KeyedPosition* outside[kOutsideMax + 2];
    int n_outside = 0;
    KeyedPosition* l = first + 1;
    KeyedPosition* r = last;
    while (true) {
        // A jump lands only on a stop, so the plain scan after it ends there
        // at the latest, whatever the skipped elements hold.
        if (l < window_l) {
            KeyedPosition* target = std::min(window_l, last_r);
            for (int i = 0; i < loose.count; ++i) {
                KeyedPosition* y = loose.at[i];
                if (y >= l && y < target && !(y->key < p)) {
                    target = y;
                    break;
                }
            }
            if (target < last && !(target->key < p)) l = target;
        }
        while (l->key < p) ++l;
        --r;
        if (r > window_r) {
            KeyedPosition* target = std::max(window_r, last_l);
            for (int i = loose.count - 1; i >= 0; --i) {
                KeyedPosition* y = loose.at[i];
                if (y <= r && y > target && !(p < y->key)) {
                    target = y;
                    break;
                }
            }
            if (!(p < target->key)) r = target;
        }
        while (p < r->key) --r;
        if (!(l < r)) break;
        std::iter_swap(l, r);
        last_l = l;
        last_r = r;
        if (n_outside <= kOutsideMax) {
            if (l < window_l || l > window_r) outside[n_outside++] = l;
            if (r < window_l || r > window_r) outside[n_outside++] = r;
        }
        ++l;
    }
    tracked = n_outside <= kOutsideMax;
    if (!tracked) return l;
    // The loose positions before the window, in it and after it, in order.
    KeyedPosition* candidates[kMaxLoose + 1 + kOutsideMax + 2];
    assert(n_outside <= kOutsideMax + 2);
    int c = 0;
    for (int i = 0; i < loose.count; ++i) {
        if (loose.at[i] < window_l || loose.at[i] > window_r) candidates[c++] = loose.at[i];
    }
    for (int i = 0; i < n_outside; ++i) c = insert_position(candidates, c, outside[i]);
    out.count = 0;
    auto add = [&](KeyedPosition* y) {
        if (out.count == kMaxLoose) tracked = false;
        else out.at[out.count++] = y;
    };
    add(first);
    int i = 0;
    for (; i < c && candidates[i] < window_l; ++i) add(candidates[i]);
    for (KeyedPosition* y = window_l; y <= window_r; ++y) {
        if (y->key != p) add(y);
    }
    for (; i < c; ++i) add(candidates[i]);
    return l;
}

// The positions of loose that lie in [lo, hi).
inline Loose loose_within(const Loose& loose, const KeyedPosition* lo, const KeyedPosition* hi) {
    Loose out;
    for (int i = 0; i < loose.count; ++i) {
        if (loose.at[i] >= lo && loose.at[i] < hi) out.at[out.count++] = loose.at[i];
    }
    return out;
}

// std::sort's loop over a range whose keys are non-decreasing except at the
// positions in loose; every key lies in [lo, hi].
inline void introsort_presorted(KeyedPosition* first, KeyedPosition* last, long depth_limit,
                                int lo, int hi, Loose loose) {
    while (last - first > kInsertionRange) {
        if (last - first <= kPresortedMin) {
            introsort_loop(first, last, depth_limit, lo, hi, false, true);
            return;
        }
        if (sorted_without_partition(first, last, depth_limit)) return;
        --depth_limit;
        // The median's place gets first's element and is loose from now on;
        // first, the pivot, lies outside the partition.
        KeyedPosition* mid = first + (last - first) / 2;
        KeyedPosition* const median = move_median_to_first(first, first + 1, mid, last - 1);
        Loose inner;
        for (int i = 0; i < loose.count; ++i) {
            if (loose.at[i] != first) inner.at[inner.count++] = loose.at[i];
        }
        assert(inner.count <= kMaxLoose);  // room for the median's place
        inner.count = insert_position(inner.at, inner.count, median);
        const int p = first->key;
        Loose after;
        bool tracked = false;
        KeyedPosition* cut = partition_presorted(first, last, p, inner, after, tracked);
        if (!tracked) {
            introsort_loop(cut, last, depth_limit, p, hi, true);
            introsort_loop(first, cut, depth_limit, lo, p, true);
            return;
        }
        introsort_presorted(cut, last, depth_limit, p, hi, loose_within(after, cut, last));
        loose = loose_within(after, first, cut);
        last = cut;
        hi = p;
    }
    stable_sort_leaf(first, last);
}

inline long twice_floor_log2(int n) {
    long floor_log2 = 0;
    while ((static_cast<long>(n) >> (floor_log2 + 1)) != 0) ++floor_log2;
    return 2 * floor_log2;
}

// Sorts n pairs by key with exactly the moves of libstdc++'s std::sort over
// the same pairs compared by key: ties end in the same order. Every key
// lies in [lo, hi]; the bounds decide which ranges may be tried as distinct.
inline void sort_by_key(KeyedPosition* first, int n, int lo, int hi) {
    if (n < 2) return;
    introsort_loop(first, first + n, twice_floor_log2(n), lo, hi, true);
}

// The same when the bounds are not known: one pass finds them.
inline void sort_by_key(KeyedPosition* first, int n) {
    if (n < 2) return;
    int lo = first[0].key, hi = first[0].key;
    for (int i = 1; i < n; ++i) {
        lo = std::min(lo, first[i].key);
        hi = std::max(hi, first[i].key);
    }
    sort_by_key(first, n, lo, hi);
}

// The same for keys already in non-decreasing order, at least one tie among
// them (without a tie nothing moves).
inline void sort_presorted_by_key(KeyedPosition* first, int n, int lo, int hi) {
    if (n < 2) return;
    introsort_presorted(first, first + n, twice_floor_log2(n), lo, hi, Loose{});
}

// The same for pairs already known to hold many ties: no range is tried as
// distinct, since the attempts would almost all be wasted.
inline void sort_tied_by_key(KeyedPosition* first, int n) {
    if (n < 2) return;
    introsort_loop(first, first + n, twice_floor_log2(n));
}

}  // namespace utils_sort
