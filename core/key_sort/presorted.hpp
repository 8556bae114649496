// Keys already in order with ties: the scans' first stops found by binary
// search.
// Part of the exact key sort of core/key_sort.hpp, internal to the kernels.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>

#include "introsort.hpp"
#include "leaves.hpp"
#include "pairs.hpp"

namespace utils_sort {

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
// Swapped positions outside the window that one partition records; more,
// and the range goes on as above. Each swap adds at most two (one more
// than the limit fits).
constexpr int kOutsideMax = 2 * kMaxLoose;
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

// Where the left scan from l may jump: its first stop among the loose
// elements before window_l, or window_l itself (the first in-order key
// >= p), but never past last_r, which the right scan's last swap made a
// stop. A jump lands only on a stop, so the plain scan after it ends there
// at the latest, whatever the skipped elements hold.
inline KeyedPosition* jump_left(KeyedPosition* l, const KeyedPosition* last,
                                KeyedPosition* window_l, KeyedPosition* last_r, int p,
                                const Loose& loose) {
    if (!(l < window_l)) return l;
    KeyedPosition* target = std::min(window_l, last_r);
    for (int i = 0; i < loose.count; ++i) {
        KeyedPosition* y = loose.at[i];
        if (y >= l && y < target && !(y->key < p)) {
            target = y;
            break;
        }
    }
    return target < last && !(target->key < p) ? target : l;
}

// The same for the right scan at r, down to window_r (the last in-order
// key <= p) and never below last_l.
inline KeyedPosition* jump_right(KeyedPosition* r, KeyedPosition* window_r,
                                 KeyedPosition* last_l, int p, const Loose& loose) {
    if (!(r > window_r)) return r;
    KeyedPosition* target = std::max(window_r, last_l);
    for (int i = loose.count - 1; i >= 0; --i) {
        KeyedPosition* y = loose.at[i];
        if (y <= r && y > target && !(p < y->key)) {
            target = y;
            break;
        }
    }
    return !(p < target->key) ? target : r;
}

// The loose positions of [first, last) after a partition_presorted: first
// (the pivot's place), the loose ones before the window, every element of
// the window whose key is not p, then the loose ones after it, in order;
// the swapped positions outside the window (outside[0 .. n_outside)) join
// them. Returns false when they are more than kMaxLoose.
inline bool loose_after_partition(KeyedPosition* first, KeyedPosition* window_l,
                                  KeyedPosition* window_r, int p, const Loose& loose,
                                  KeyedPosition* const* outside, int n_outside, Loose& out) {
    KeyedPosition* candidates[kMaxLoose + 1 + kOutsideMax + 2];
    assert(loose.count + n_outside <= kMaxLoose + 1 + kOutsideMax + 2);
    int c = 0;
    for (int i = 0; i < loose.count; ++i) {
        if (loose.at[i] < window_l || loose.at[i] > window_r) candidates[c++] = loose.at[i];
    }
    for (int i = 0; i < n_outside; ++i) c = insert_position(candidates, c, outside[i]);
    bool fits = true;
    out.count = 0;
    auto add = [&](KeyedPosition* y) {
        if (out.count == kMaxLoose) fits = false;
        else out.at[out.count++] = y;
    };
    add(first);
    int i = 0;
    for (; i < c && candidates[i] < window_l; ++i) add(candidates[i]);
    for (KeyedPosition* y = window_l; y <= window_r; ++y) {
        if (y->key != p) add(y);
    }
    for (; i < c; ++i) add(candidates[i]);
    return fits;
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
    KeyedPosition* outside[kOutsideMax + 2];
    int n_outside = 0;
    KeyedPosition* l = first + 1;
    KeyedPosition* r = last;
    // Invariant: the swaps made are the plain rounds' first ones, in their
    // order; l and r are where those rounds' scans go on from.
    while (true) {
        l = jump_left(l, last, window_l, last_r, p, loose);
        while (l->key < p) ++l;
        --r;
        r = jump_right(r, window_r, last_l, p, loose);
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
    tracked = n_outside <= kOutsideMax &&
              loose_after_partition(first, window_l, window_r, p, loose, outside, n_outside, out);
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
    sort_leaf(first, last);
}

}  // namespace utils_sort
