// The Hoare partition of std::sort, with its stops found eight keys at a
// time and long stretches without a stop passed eight keys a step.
// Part of the exact key sort of core/key_sort.hpp, internal to the kernels.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "../simd/dispatch.hpp"
#include "lanes.hpp"
#include "pairs.hpp"

namespace utils_sort {

// Offsets fit an unsigned char. Longer blocks mean fewer rounds, each with
// its mispredicted end of the swap loop: 128 was fastest on tied and
// scattered keys alike (7-9% over 64 at 10^6, no loss on presorted keys).
constexpr int kBlock = 128;
constexpr std::ptrdiff_t kPlainRounds = 8;      // shorter ranges: the plain rounds
// The longest stretch searched at once, its offsets still in a byte: a
// short range whole, or a partition's last stretch, a block and a bit.
using utils_simd::kMaxSearch;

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
// (key >= p), in increasing order; returns their number, b <= kMaxSearch.
// out has room for b + 8 offsets. No branch depends on the keys. The
// portable kernel; left_stops() below runs the chosen vector level's.
inline int left_stops_portable(const KeyedPosition* block, int b, int p, unsigned char* out) {
    assert(b >= 0 && b <= kMaxSearch);  // offsets fit a byte; out holds b + 8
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
inline int right_stops_portable(const KeyedPosition* end, int b, int p, unsigned char* out) {
    assert(b >= 0 && b <= kMaxSearch);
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

// The same at a level: AVX2 compares eight keys at once, AVX-512 sixteen,
// and compresses the offsets of the stops in one instruction.
inline int left_stops_at(utils_simd::Baseline, const KeyedPosition* block, int b, int p,
                         unsigned char* out) {
    return left_stops_portable(block, b, p, out);
}
template <typename Level>
inline int left_stops_at(Level, const KeyedPosition* block, int b, int p, unsigned char* out) {
    assert(b >= 0 && b <= kMaxSearch);
    return Level::left_stops(reinterpret_cast<const int*>(block), b, p, out);
}
inline int right_stops_at(utils_simd::Baseline, const KeyedPosition* end, int b, int p,
                          unsigned char* out) {
    return right_stops_portable(end, b, p, out);
}
template <typename Level>
inline int right_stops_at(Level, const KeyedPosition* end, int b, int p, unsigned char* out) {
    assert(b >= 0 && b <= kMaxSearch);
    return Level::right_stops(reinterpret_cast<const int*>(end), b, p, out);
}
// At the chosen level, for callers outside a partition's loop.
inline int left_stops(const KeyedPosition* block, int b, int p, unsigned char* out) {
    return utils_simd::at_chosen_level(
        [=](auto level) { return left_stops_at(level, block, b, p, out); });
}
inline int right_stops(const KeyedPosition* end, int b, int p, unsigned char* out) {
    return utils_simd::at_chosen_level(
        [=](auto level) { return right_stops_at(level, end, b, p, out); });
}

// Long stretches without a stop, as in presorted keys, are passed eight
// keys at a time by a test that only asks whether the block holds a stop:
// the pairs are compared whole against (p, limit, p, limit), so that the
// position lanes always pass. Each returns how far the plain scan would go
// before it meets a stop, in steps of eight, without passing end.
inline KeyedPosition* pass_below(KeyedPosition* l, const KeyedPosition* end, int p) {
#ifdef UTILS_NO_GENERIC_VECTORS
    while (end - l >= 8) {
        bool stop = false;
        for (int j = 0; j < 8; ++j) stop |= !(l[j].key < p);
        if (stop) break;
        l += 8;
    }
#else
    const FourKeys limit{p, kMaxKey, p, kMaxKey};  // positions are below INT_MAX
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
    const FourKeys limit{p, kMinKey, p, kMinKey};  // positions are >= 0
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

// The stops found in one side's last searched block and not yet swapped:
// offsets stop[next .. count) from block (the left side counts up from
// block, the right side down from block - 1).
struct BlockStops {
    KeyedPosition* block;
    int next, count;
    unsigned char stop[kBlock + 8];
};

// A range far larger than the caches streams through the two scans once
// per partition, and the block searches waited on its lines: each search
// fetches, for writing, the block that its side will search after the
// next two, when the unsearched middle still holds it.
constexpr int kAheadBlocks = 4;
inline void fetch_block(const KeyedPosition* block) {
    constexpr int kPairsPerLine = 8;
    for (int i = 0; i < kBlock; i += kPairsPerLine) __builtin_prefetch(block + i, 1);
}

// Searches the b elements from scanned_l for left stops, moving scanned_l
// past them; a block without a stop hints at a long stretch of them, which
// is passed too. Returns where the left scan stands: every element between
// the last left swap and here passes.
template <typename Level>
inline KeyedPosition* search_left_block(Level level, BlockStops& left, KeyedPosition*& scanned_l,
                                        const KeyedPosition* scanned_r, int b, int p) {
    KeyedPosition* l = left.block = scanned_l;
    if (scanned_r - scanned_l > kAheadBlocks * kBlock) {
        fetch_block(scanned_l + (kAheadBlocks - 1) * kBlock);
    }
    left.count = left_stops_at(level, left.block, b, p, left.stop);
    left.next = 0;
    scanned_l += b;
    if (left.count == 0) l = scanned_l = pass_below(scanned_l, scanned_r, p);
    return l;
}

// The same for the b elements below scanned_r and the right scan.
template <typename Level>
inline KeyedPosition* search_right_block(Level level, BlockStops& right, KeyedPosition*& scanned_r,
                                         const KeyedPosition* scanned_l, int b, int p) {
    KeyedPosition* r = right.block = scanned_r;
    if (scanned_r - scanned_l > kAheadBlocks * kBlock) fetch_block(scanned_r - kAheadBlocks * kBlock);
    right.count = right_stops_at(level, right.block, b, p, right.stop);
    right.next = 0;
    scanned_r -= b;
    if (right.count == 0) r = scanned_r = pass_above(scanned_r, scanned_l, p);
    return r;
}

// Swaps the unswapped stops of the two blocks pairwise, as many as both
// have, and sets (l, r) to where the plain rounds stand after those swaps.
// The left block lies below the right one, so every left stop lies before
// every right stop: the plain rounds would swap them in this order.
inline int swap_stops(BlockStops& left, BlockStops& right, KeyedPosition*& l,
                      KeyedPosition*& r) {
    const int m = std::min(left.count - left.next, right.count - right.next);
    // In locals: the swaps store ints, which could alias the counts in
    // left and right, and would have them reloaded on every swap.
    KeyedPosition* const left_block = left.block;
    KeyedPosition* const right_last = right.block - 1;
    const unsigned char* const left_stop = left.stop + left.next;
    const unsigned char* const right_stop = right.stop + right.next;
    for (int k = 0; k < m; ++k) {
        std::iter_swap(left_block + left_stop[k], right_last - right_stop[k]);
    }
    left.next += m;
    right.next += m;
    l = left.block + left.stop[left.next - 1] + 1;
    r = right.block - 1 - right.stop[right.next - 1];
    return m;
}

// std::sort's own rounds from l and r (r one past the right scan's next
// element) until the scans cross; returns the cut.
inline KeyedPosition* plain_rounds(KeyedPosition* l, KeyedPosition* r, int p,
                                   std::ptrdiff_t& swaps) {
    // Invariant: every element before l is <= p and every one from r on is
    // >= p; between them nothing has moved.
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

// The plain rounds' result from l and r, when one side has searched all its
// stretch (its stops all swapped) and fewer than kPlainRounds elements are
// left unsearched, so that [l, r) is at most a block and a bit: the rest of
// the other side's block and the unsearched middle. Nothing in [l, r) has
// moved, so the k-th swap from here still exchanges the k-th left stop in
// it with the k-th right stop, for as long as the first lies before the
// second; those swaps are made and the scans' crossing is found from the
// two lists of stops, without a branch per element. Where the scans cross,
// the left scan stops at its next stop or at the last right swap's place,
// which now holds a key >= p, whichever comes first.
// The portable kernel, with the stops found at the given level;
// finish_crossing() below runs AVX2's or AVX-512's, which find both lists
// in one pass and count the pairs in order without a branch.
template <typename Level>
inline KeyedPosition* finish_crossing_portable(Level level, KeyedPosition* l, KeyedPosition* r,
                                               int p, std::ptrdiff_t& swaps) {
    assert(r - l >= 0 && r - l <= kMaxSearch);
    const int span = static_cast<int>(r - l);
    // Nothing to search: the scans stand crossed at r. An empty stretch may
    // come with null pointers, where even r - 1 is undefined.
    if (span == 0) return r;
    unsigned char left_stop[kMaxSearch + 8], right_stop[kMaxSearch + 8];
    const int lefts = left_stops_at(level, l, span, p, left_stop);
    const int rights = right_stops_at(level, r, span, p, right_stop);
    // Pair k: l + left_stop[k] before r - 1 - right_stop[k].
    int m = 0;
    const int most = std::min(lefts, rights);
    while (m < most && left_stop[m] + right_stop[m] < span - 1) ++m;
    KeyedPosition* const right_last = r - 1;
    for (int k = 0; k < m; ++k) std::iter_swap(l + left_stop[k], right_last - right_stop[k]);
    swaps += m;
    KeyedPosition* const guard = m > 0 ? right_last - right_stop[m - 1] : r;
    return m < lefts ? std::min(l + left_stop[m], guard) : guard;
}
template <typename Level>
inline KeyedPosition* finish_crossing(Level level, KeyedPosition* l, KeyedPosition* r, int p,
                                      std::ptrdiff_t& swaps) {
    if constexpr (Level::kFindsCrossing) {
        assert(r - l >= 0 && r - l <= kMaxSearch);
        int swapped;
        const int cut = Level::finish_crossing(reinterpret_cast<int*>(l), static_cast<int>(r - l), p,
                                               &swapped);
        swaps += swapped;
        return l + cut;
    } else {
        return finish_crossing_portable(level, l, r, p, swaps);
    }
}

// Hoare partition of [lo, hi) around the key p of the pivot just before lo.
// The plain rounds scan l up to a key >= p and r down to a key <= p, swap,
// and repeat until the scans cross. Between l and r every element is still
// as it was, so the k-th swap from here exchanges the k-th stop from the
// left with the k-th from the right for as long as the two lie in the right
// order. The block rounds search a block at each end of what is still
// unsearched, so that every left stop found lies before every right stop
// found, and swap them pairwise, min(left, right) at a time, leaving (l, r)
// exactly where the plain rounds would after the same swaps; the side with
// stops to spare keeps them for the next round, and only an exhausted side
// searches a new block. The blocks shrink with the unsearched middle, so
// only the last few elements go through the branching plain rounds, or all
// of them with plain set. Adds the number of swaps made to swaps. The stops
// are found at the given level; partition() below chooses it.
template <typename Level>
inline KeyedPosition* partition_at(Level level, KeyedPosition* lo, KeyedPosition* hi, int p,
                                   bool plain, std::ptrdiff_t& swaps) {
    KeyedPosition* l = lo;
    KeyedPosition* r = hi;
    KeyedPosition* scanned_l = lo;
    KeyedPosition* scanned_r = hi;
    // A short range is searched whole at once: nothing has moved yet, so
    // the stop lists of all of it decide every swap and the cut.
    if (!plain && hi - lo <= kMaxSearch) return finish_crossing(level, lo, hi, p, swaps);
    BlockStops left, right;
    left.next = left.count = right.next = right.count = 0;
    // Invariant: [lo, scanned_l) and [scanned_r, hi) are searched, their
    // stops not yet swapped are those left in left and right, and (l, r)
    // stand where the plain rounds would after the swaps made so far.
    while (!plain) {
        const bool fill_l = left.next == left.count, fill_r = right.next == right.count;
        if (fill_l || fill_r) {
            const std::ptrdiff_t room = scanned_r - scanned_l;
            if (room < kPlainRounds) {
                // A side whose stops are all swapped has only keys it passes
                // between its scan and the end of its search.
                return finish_crossing(level, fill_l ? scanned_l : l, fill_r ? scanned_r : r, p,
                                       swaps);
            }
            if (fill_l) {
                // Half the room when the right side searches too.
                const int b =
                    static_cast<int>(std::min<std::ptrdiff_t>(kBlock, fill_r ? room / 2 : room));
                l = search_left_block(level, left, scanned_l, scanned_r, b, p);
            }
            if (fill_r) {
                const int b =
                    static_cast<int>(std::min<std::ptrdiff_t>(kBlock, scanned_r - scanned_l));
                r = search_right_block(level, right, scanned_r, scanned_l, b, p);
            }
            if (left.next == left.count || right.next == right.count) continue;
        }
        swaps += swap_stops(left, right, l, r);
    }
    return plain_rounds(l, r, p, swaps);
}

// The partition at the chosen level, chosen once per range.
inline KeyedPosition* partition(KeyedPosition* lo, KeyedPosition* hi, int p, bool plain,
                                std::ptrdiff_t& swaps) {
    return utils_simd::at_chosen_level(
        [&](auto level) { return partition_at(level, lo, hi, p, plain, swaps); });
}

}  // namespace utils_sort
