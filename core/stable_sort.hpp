// The stable key sort of condensed_utils.reorder(stable=True): keys
// ascending, equal keys in their input order, companions moved with them.
// That order is unique, so every method below, on one thread or a team,
// gives the same arrays as numpy.argsort(keys, kind="stable") followed by
// the gathers. Internal to the kernels; not exported by the `utils` module.
//
// The caller (stable_reorder below, stable_reorder_threaded in
// threaded.cpp) first takes the key shape pass of reorder(): keys already
// in order (ties included) need nothing, strictly decreasing keys are
// reversed (a reversal is stable only without ties). Everything else is
// copied once into scratch as elements (key - lo, value[, data bits]) and
// sorted there:
// - a few long runs (nondecreasing, or strictly decreasing and reversed by
//   the copy), as organ-pipe keys are, are merged: fewer passes over the
//   elements than the radix sort would take;
// - anything else by an LSD radix sort on the bits of key - lo, in digits
//   of up to 11 bits (as few passes as the key range needs; a pass whose
//   digit is the same in every key is skipped).
// The last pass writes the arrays, so the scratch, taken before, is all
// that a failed allocation has touched.
//
// A racing writer (another thread of the caller's rewriting the arrays) can
// scramble the result, never move an access: each key is read once into the
// scratch, the radix counts come from that copy, and the runs and merge
// pieces are positions that the sort makes itself from n; a key read again
// only decides comparisons, never an index.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "reorder_paths.hpp"
#include "team.hpp"

namespace utils_stable {

using utils_reorder::KeyShape;
using utils_reorder::Scratch;
using utils_threads::Split;
using utils_threads::Team;

// An element in the scratch: the key as its unsigned offset from the least
// key, whose bits are the radix digits, and the companions.
struct Pair {
    std::uint32_t key;
    int value;
};
struct Triple {
    std::uint32_t key;
    int value;
    std::uint32_t data;  // the float's bits: NaN payloads and -0.0 kept
};

// The caller's arrays, which elements are read from and written back to.
struct Arrays {
    int* keys;
    int* values;
    float* data;  // null for Pair
    std::uint32_t lo;
};

template <typename E>
inline E load(Arrays a, int i) {
    E e;
    e.key = static_cast<std::uint32_t>(a.keys[i]) - a.lo;
    e.value = a.values[i];
    if constexpr (std::is_same_v<E, Triple>) std::memcpy(&e.data, &a.data[i], sizeof(float));
    return e;
}

template <typename E>
inline void store(Arrays a, int k, const E& e) {
    a.keys[k] = static_cast<int>(e.key + a.lo);
    a.values[k] = e.value;
    if constexpr (std::is_same_v<E, Triple>) std::memcpy(&a.data[k], &e.data, sizeof(float));
}

// ---- Radix digits -----------------------------------------------------------

// 11-bit digits: three passes cover the full int32 range, and one pass's
// counters (2,048) and its write streams stay in the L1 and L2 caches.
constexpr int kMaxDigitBits = 11;
constexpr int kMaxPasses = (32 + kMaxDigitBits - 1) / kMaxDigitBits;

struct Digits {
    int passes, bits;
    int buckets() const { return 1 << bits; }
    unsigned of(std::uint32_t key, int pass) const {
        return (key >> (pass * bits)) & ((1u << bits) - 1);
    }
};

// The fewest passes for offsets up to span (> 0), in digits of equal width.
inline Digits digits_for(std::uint32_t span) {
    const int width = 32 - __builtin_clz(span);
    const int passes = (width + kMaxDigitBits - 1) / kMaxDigitBits;
    return {passes, (width + passes - 1) / passes};
}

// Running sums of counts[0 .. buckets) into at, from first.
inline void starts_of(const int* counts, int buckets, int first, int* at) {
    for (int b = 0; b < buckets; ++b) {
        at[b] = first;
        first += counts[b];
    }
}

// One pass: src[0 .. n) by digit `pass` into dst, or into the arrays when
// dst is null, from at[b], where bucket b begins.
template <typename E>
inline void scatter(const E* src, int begin, int end, const Digits& d, int pass, int* at, E* dst,
                    Arrays a) {
    if (dst) {
        for (int i = begin; i < end; ++i) dst[at[d.of(src[i].key, pass)]++] = src[i];
    } else {
        for (int i = begin; i < end; ++i) store(a, at[d.of(src[i].key, pass)]++, src[i]);
    }
}

// The passes whose digit is not the same in every element, from the counts
// of each pass (buckets apart) and any one element's key.
inline int active_passes(const int* counts, const Digits& d, std::uint32_t key, int n,
                         int* active) {
    int m = 0;
    for (int p = 0; p < d.passes; ++p) {
        if (counts[p * d.buckets() + d.of(key, p)] != n) active[m++] = p;
    }
    return m;
}

// The radix sort on one thread: one pass copies the arrays into `one`
// and counts every digit; each active pass then moves the elements between
// `one` and `other` (null when at most one pass is needed), the last into
// the arrays.
template <typename E>
inline void radix_sort(Arrays a, int n, const Digits& d, E* one, E* other) {
    const int buckets = d.buckets();
    std::vector<int> counts(static_cast<std::size_t>(d.passes) * buckets);
    for (int i = 0; i < n; ++i) {
        const E e = load<E>(a, i);
        one[i] = e;
        for (int p = 0; p < d.passes; ++p) ++counts[p * buckets + d.of(e.key, p)];
    }
    int active[kMaxPasses];
    const int m = active_passes(counts.data(), d, one[0].key, n, active);
    int at[1 << kMaxDigitBits];
    E* src = one;
    E* dst = other;
    for (int t = 0; t < m; ++t) {
        starts_of(&counts[active[t] * buckets], buckets, 0, at);
        E* into = t == m - 1 ? nullptr : dst;
        scatter(src, 0, n, d, active[t], at, into, a);
        std::swap(src, dst);
    }
    if (m == 0) {
        for (int i = 0; i < n; ++i) store(a, i, one[i]);
    }
}

// ---- Runs -------------------------------------------------------------------

// A run of the input: [begin, end), nondecreasing, or strictly decreasing
// (reversed when copied: without ties, its reversal is its stable order).
struct Run {
    int begin, end;
    bool descending;
};

// The most runs worth merging: merging r runs takes ceil(log2 r) passes,
// which must be fewer than the radix sort's passes (at most 3).
constexpr int kMostRuns = 1 << (kMaxPasses - 1);
// Each run holds at most two turns (below), so more turns mean more runs.
constexpr int kMostTurns = 2 * kMostRuns;

// Turns in [begin, end) (begin >= 2): positions i where the order of keys
// i - 2, i - 1 (<= or >) differs from that of i - 1, i. Writes at most
// `most` of them, ascending; returns their count, or most + 1 when there
// are more. Blocks without a turn are passed by a loop without branches.
inline int find_turns(const int* keys, int begin, int end, int* turns, int most) {
    constexpr int kBlock = 256;
    int count = 0;
    for (int base = begin; base < end; base += kBlock) {
        const int stop = std::min(base + kBlock, end);
        int any = 0;
        for (int i = base; i < stop; ++i) {
            any |= (keys[i - 2] <= keys[i - 1]) != (keys[i - 1] <= keys[i]);
        }
        if (!any) continue;
        for (int i = base; i < stop; ++i) {
            if ((keys[i - 2] <= keys[i - 1]) != (keys[i - 1] <= keys[i])) {
                if (count == most) return most + 1;
                turns[count++] = i;
            }
        }
    }
    return count;
}

// The greedy runs of n >= 2 keys from their turns, as a sort that finds
// runs left to right takes them: a run starting at s goes up or down by
// keys s, s + 1 and ends at the first turn from s + 2 on. Returns the count
// of runs, or most + 1 when there are more.
inline int runs_from_turns(const int* keys, int n, const int* turns, int count, Run* runs,
                           int most) {
    int r = 0, t = 0;
    for (int s = 0; s < n;) {
        if (r == most) return most + 1;
        const bool descending = s + 1 < n && keys[s + 1] < keys[s];
        while (t < count && turns[t] < s + 2) ++t;
        const int e = t < count ? turns[t] : n;
        runs[r++] = {s, e, descending};
        s = e;
    }
    return r;
}

// Where element i of the input goes in the copy: its run reversed if it
// descends.
inline int copy_place(const Run& run, int i) {
    return run.descending ? run.begin + run.end - 1 - i : i;
}

template <typename E>
inline void copy_runs(Arrays a, const Run* runs, int r, int begin, int end, E* one) {
    for (int q = 0; q < r; ++q) {
        const int b = std::max(begin, runs[q].begin), e = std::min(end, runs[q].end);
        for (int i = b; i < e; ++i) one[copy_place(runs[q], i)] = load<E>(a, i);
    }
}

// Where the elements of a pass go: a buffer of elements, or the arrays.
template <typename E>
struct ToBuffer {
    E* dst;
    void operator()(int k, const E& e) const { dst[k] = e; }
};
template <typename E>
struct ToArrays {
    Arrays a;
    void operator()(int k, const E& e) const { store(a, k, e); }
};

// How many of the first k elements of the merge of l[0 .. nl) and
// r[0 .. nr) come from l (ties: l first).
template <typename E>
inline int from_left(const E* l, int nl, const E* r, int nr, int k) {
    int lo = std::max(0, k - nr), hi = std::min(k, nl);
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (l[mid].key <= r[k - mid - 1].key) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

// Merges l[i .. il) and r[j .. jr), each in order, into positions out ..
// of dst (or of the arrays); on equal keys l first. With a branch, not a
// select: on runs that take turns in a pattern (organ-pipe keys) the branch
// is predicted and the steps overlap, where a select waits at every step
// for the load that the last one chose (measured 1.1 against 2.9 ms for
// 10^6 organ-pipe keys, also against a select from both ends at once).
template <typename E, typename Put>
inline void merge(const E* l, int i, int il, const E* r, int j, int jr, int out, Put put) {
    while (i < il && j < jr) {
        if (r[j].key < l[i].key) put(out++, r[j++]);
        else put(out++, l[i++]);
    }
    while (i < il) put(out++, l[i++]);
    while (j < jr) put(out++, r[j++]);
}

// The runs' bounds in the copy, merged level by level, two neighbours at a
// time, each level from `one` into `other` (null for a single level), the
// last into the arrays.
template <typename E>
inline void merge_runs(Arrays a, int n, const Run* runs, int r, E* one, E* other) {
    copy_runs(a, runs, r, 0, n, one);
    if (r == 1) {  // a single run, only after a racing writer
        for (int k = 0; k < n; ++k) store(a, k, one[k]);
        return;
    }
    int bounds[kMostRuns + 1];
    for (int q = 0; q < r; ++q) bounds[q] = runs[q].begin;
    bounds[r] = n;
    E* src = one;
    E* dst = other;
    while (r > 1) {
        const bool last = r <= 2;
        int q = 0, merged = 0;
        for (; q + 1 < r; q += 2) {
            const E* l = src + bounds[q];
            const E* right = src + bounds[q + 1];
            const int nl = bounds[q + 1] - bounds[q], nr = bounds[q + 2] - bounds[q + 1];
            if (last) merge(l, 0, nl, right, 0, nr, bounds[q], ToArrays<E>{a});
            else merge(l, 0, nl, right, 0, nr, bounds[q], ToBuffer<E>{dst});
            bounds[merged++] = bounds[q];
        }
        if (q < r) {  // an odd run out moves as it is
            std::copy(src + bounds[q], src + bounds[q + 1], dst + bounds[q]);
            bounds[merged++] = bounds[q];
        }
        bounds[merged] = n;
        r = merged;
        std::swap(src, dst);
    }
}

// Up to kMostRuns runs whose merge takes fewer passes than the radix sort
// would, else 0.
inline int runs_worth_merging(const int* keys, int n, const Digits& d, Run* runs) {
    if (d.passes < 2 || n < 3) return 0;
    const int most = 1 << (d.passes - 1);
    int turns[kMostTurns];
    const int t = find_turns(keys, 2, n, turns, 2 * most);
    if (t > 2 * most) return 0;
    const int r = runs_from_turns(keys, n, turns, t, runs, most);
    return r <= most ? r : 0;
}

// Levels of merges for r runs.
inline int merge_levels(int r) {
    int levels = 0;
    while ((1 << levels) < r) ++levels;
    return levels;
}

// The sort of keys that are neither in order nor strictly decreasing.
template <typename E>
inline void sort_elements(Arrays a, int n, const KeyShape& shape) {
    const Digits d = digits_for(static_cast<std::uint32_t>(shape.hi) - a.lo);
    constexpr std::size_t slots = sizeof(E) / sizeof(int);
    Run runs[kMostRuns];
    const int r = runs_worth_merging(a.keys, n, d, runs);
    const int buffers = r ? (merge_levels(r) > 1 ? 2 : 1) : (d.passes > 1 ? 2 : 1);
    Scratch scratch(buffers * slots * static_cast<std::size_t>(n));
    E* one = reinterpret_cast<E*>(scratch.get());
    E* other = buffers > 1 ? one + n : nullptr;
    if (r) merge_runs(a, n, runs, r, one, other);
    else radix_sort(a, n, d, one, other);
}

// keys[0 .. n) sorted stably, values[0 .. n) and data[0 .. n) (if data)
// moved with them, on the calling thread. Scratch: up to 2n elements of
// two ints (three with data), taken before any array is written; a failed
// allocation (std::bad_alloc) leaves the arrays as they were.
inline int stable_reorder(int* keys, int* values, int n, float* data) {
    if (n < 0) utils_reorder::throw_negative_count();
    if (n == 0) return 0;
    const KeyShape shape = utils_reorder::key_shape(keys, n);
    if (shape.nondecreasing) return 0;
    if (shape.decreasing) {
        utils_reorder::reorder_reversed(keys, values, n, data);
        return 0;
    }
    const Arrays a{keys, values, data, static_cast<std::uint32_t>(shape.lo)};
    if (data) sort_elements<Triple>(a, n, shape);
    else sort_elements<Pair>(a, n, shape);
    return 0;
}

}  // namespace utils_stable
