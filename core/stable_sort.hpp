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
// copied into scratch as elements (key - lo, value[, data bits]) and
// sorted there:
// - a few long runs (nondecreasing, or strictly decreasing and reversed by
//   the copy), as organ-pipe keys are, are merged: fewer passes over the
//   elements than the radix sort would take. Two runs on one thread copy
//   only one of them, merged with the other where it lies;
// - anything else by an LSD radix sort on the bits of key - lo, in digits
//   of up to 11 bits, or 8 on large inputs that need several passes (as
//   few passes as the key range needs; a pass whose digit is the same in
//   every key is skipped).
// The last pass writes the arrays, so the scratch, taken before, is all
// that a failed allocation has touched.
//
// A racing writer (another thread of the caller's rewriting the arrays) can
// scramble the result, never move an access: the radix counts come from
// the copy of the keys that the passes then move, and the runs and merge
// positions are made by the sort itself from n; a key read again only
// decides comparisons, never an index.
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

inline std::uint32_t key_at(Arrays a, int i) {
    return static_cast<std::uint32_t>(a.keys[i]) - a.lo;
}

template <typename E>
inline void store(Arrays a, int k, const E& e) {
    a.keys[k] = static_cast<int>(e.key + a.lo);
    a.values[k] = e.value;
    if constexpr (std::is_same_v<E, Triple>) std::memcpy(&a.data[k], &e.data, sizeof(float));
}

// ---- Radix digits -----------------------------------------------------------

// Digits of up to 11 bits: one pass for ranges of up to 2,048 keys, three
// for the full int32 range. From 2^19 keys on, a range that needs more
// than one pass takes digits of up to 8 bits instead: a pass over 2,048
// buckets then writes to more places at once than the caches and the TLB
// keep (the full range of 10^6 keys: four passes of 8 bits 11.4 ms, three
// of 11 bits 14.5; of 10^7, 126 against 189; a permutation of 10^6 keys,
// three passes of 7 bits 11.6 against two of 10 bits 12.3), while at 10^5
// keys the fewer passes win (0.87 against 0.97 ms on the full range).
constexpr int kMaxDigitBits = 11;
constexpr int kLargeDigitBits = 8;
constexpr int kLargeCount = 1 << 19;
constexpr int kMaxPasses = (32 + kLargeDigitBits - 1) / kLargeDigitBits;

struct Digits {
    int passes, bits;
    int buckets() const { return 1 << bits; }
    unsigned of(std::uint32_t key, int pass) const {
        return (key >> (pass * bits)) & ((1u << bits) - 1);
    }
};

// The fewest passes for offsets up to span (> 0) of n keys, in digits of
// equal width.
inline Digits digits_for(std::uint32_t span, int n) {
    const int width = 32 - __builtin_clz(span);
    const int most = width > kMaxDigitBits && n >= kLargeCount ? kLargeDigitBits : kMaxDigitBits;
    const int passes = (width + most - 1) / most;
    return {passes, (width + passes - 1) / passes};
}

// One pass over src[begin .. end) by digit `pass` into dst, or into the
// arrays when dst is null, each element of digit b at at[b]++.
template <typename E>
inline void scatter(const E* src, int begin, int end, Digits d, int pass, int* at, E* dst,
                    Arrays a) {
    if (dst) {
        for (int i = begin; i < end; ++i) dst[at[d.of(src[i].key, pass)]++] = src[i];
    } else {
        for (int i = begin; i < end; ++i) store(a, at[d.of(src[i].key, pass)]++, src[i]);
    }
}

// The passes whose digit is not the same in every element, from the counts
// of each pass (buckets apart) and any one element's key.
inline int active_passes(const int* counts, Digits d, std::uint32_t key, int n,
                         int* active) {
    int m = 0;
    for (int p = 0; p < d.passes; ++p) {
        if (counts[p * d.buckets() + d.of(key, p)] != n) active[m++] = p;
    }
    return m;
}

// Elements [begin, end) of the arrays into one, counted in every digit.
// The arguments are values, not references into a caller's frame, so that
// no element store makes the compiler read them again.
template <typename E>
inline void copy_counting(Arrays a, int begin, int end, Digits d, E* one, int* counts) {
    const int buckets = d.buckets();
    for (int i = begin; i < end; ++i) {
        const E e = load<E>(a, i);
        one[i] = e;
        for (int p = 0; p < d.passes; ++p) ++counts[p * buckets + d.of(e.key, p)];
    }
}

// Elements per piece of a pass on a team: enough that taking a piece costs
// little beside its work. A team of one takes each pass whole.
constexpr int kGrain = 1 << 15;

inline Split pieces_of(const Team& team, int n) {
    return team.size() == 1 ? Split(n, 1, n) : Split(n, 4 * team.size(), kGrain);
}

// The radix sort: one pass copies the arrays into `one`, each chunk
// counting every digit of its own elements; each active pass then moves
// the elements between `one` and `other` (null when at most one pass is
// needed), the last into the arrays. Chunk c's elements of digit b go
// after those of smaller digits and of earlier chunks, so a pass is stable
// however the chunks are shared out. A later pass counts its digit over the
// chunks again, since the last one moved the elements between them (a
// single chunk keeps the counts of the copy).
template <typename E>
inline void radix_sort(Team& team, Arrays a, int n, Digits d, E* one, E* other) {
    const Split chunks = pieces_of(team, n);
    const int buckets = d.buckets();
    const std::size_t row = static_cast<std::size_t>(d.passes) * buckets;
    std::vector<int> counts(chunks.count * row), total(row);
    std::vector<int> at(static_cast<std::size_t>(chunks.count) * buckets);
    team.for_each(chunks.count, [&](int c) {
        copy_counting(a, chunks.begin(c), chunks.end(c), d, one, &counts[c * row]);
    });
    for (int c = 0; c < chunks.count; ++c) {
        for (std::size_t x = 0; x < row; ++x) total[x] += counts[c * row + x];
    }
    int active[kMaxPasses];
    const int m = active_passes(total.data(), d, one[0].key, n, active);
    E* src = one;
    E* dst = other;
    for (int t = 0; t < m; ++t) {
        const int p = active[t];
        if (t > 0 && chunks.count > 1) {
            team.for_each(chunks.count, [&](int c) {
                int* own = &counts[c * row + p * buckets];
                std::fill(own, own + buckets, 0);
                for (int i = chunks.begin(c); i < chunks.end(c); ++i) ++own[d.of(src[i].key, p)];
            });
        }
        for (int b = 0, next = 0; b < buckets; ++b) {
            for (int c = 0; c < chunks.count; ++c) {
                at[c * buckets + b] = next;
                next += counts[c * row + p * buckets + b];
            }
        }
        E* into = t == m - 1 ? nullptr : dst;
        team.for_each(chunks.count, [&](int c) {
            // On the stack: the compiler then knows that no element store
            // changes a cursor.
            int cursor[1 << kMaxDigitBits];
            std::copy(&at[c * buckets], &at[c * buckets] + buckets, cursor);
            scatter(src, chunks.begin(c), chunks.end(c), d, p, cursor, into, a);
        });
        std::swap(src, dst);
    }
    if (m == 0) {  // one key in every digit, only after a racing writer
        team.for_each(chunks.count, [&](int c) {
            for (int i = chunks.begin(c); i < chunks.end(c); ++i) store(a, i, one[i]);
        });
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
// which must be fewer than the radix sort's passes. At most four: a level
// of merges whose runs do not take turns in a pattern costs a branch
// mispredicted about every other element, more than a radix pass.
constexpr int kMostRuns = 4;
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

// Positions [begin, end) of the runs into their places in the copy, which
// begins at position base (one[0] holds base).
template <typename E>
inline void copy_runs(Arrays a, const Run* runs, int r, int begin, int end, E* one,
                      int base = 0) {
    for (int q = 0; q < r; ++q) {
        const int b = std::max(begin, runs[q].begin), e = std::min(end, runs[q].end);
        for (int i = b; i < e; ++i) one[copy_place(runs[q], i) - base] = load<E>(a, i);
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

// A piece of a merge: l[i .. il) and r[j .. jr) into positions out ..
template <typename E>
struct MergePiece {
    const E* l;
    const E* r;
    int i, il, j, jr, out;
};

// The pieces of the merge of l[0 .. nl) and r[0 .. nr) into positions
// out .., about `parts` of them, cut where the merge's output is, by
// from_left. Each cut is kept within those before it, so that the pieces
// stay disjoint and inside both runs even if the runs are not in order
// (a racing writer).
template <typename E>
inline void cut_merge(const E* l, int nl, const E* r, int nr, int out, int parts,
                      std::vector<MergePiece<E>>& pieces) {
    const long long len = static_cast<long long>(nl) + nr;
    int i0 = 0, k0 = 0;
    for (int s = 1; s <= parts; ++s) {
        const int k = static_cast<int>(len * s / parts);
        int i = s == parts ? nl : from_left(l, nl, r, nr, k);
        i = std::min(std::max(i, i0), i0 + (k - k0));
        pieces.push_back({l, r, i0, i, k0 - i0, k - i, out + k0});
        i0 = i;
        k0 = k;
    }
}

// The runs, copied in place (descending ones reversed), merged level by
// level, two neighbours at a time (an odd one out as a merge with nothing),
// each level from `one` into `other` (null for a single level), the last
// into the arrays. On a team each merge is cut into pieces by its output.
template <typename E>
inline void merge_runs(Team& team, Arrays a, int n, const Run* runs, int r, E* one, E* other) {
    const Split chunks = pieces_of(team, n);
    team.for_each(chunks.count,
                  [&](int c) { copy_runs(a, runs, r, chunks.begin(c), chunks.end(c), one); });
    if (r == 1) {  // a single run, only after a racing writer
        team.for_each(chunks.count, [&](int c) {
            for (int k = chunks.begin(c); k < chunks.end(c); ++k) store(a, k, one[k]);
        });
        return;
    }
    int bounds[kMostRuns + 1];
    for (int q = 0; q < r; ++q) bounds[q] = runs[q].begin;
    bounds[r] = n;
    E* src = one;
    E* dst = other;
    std::vector<MergePiece<E>> pieces;
    while (r > 1) {
        pieces.clear();
        int merged = 0;
        for (int q = 0; q < r; q += 2) {
            const int mid = bounds[q + 1];
            const int end = q + 1 < r ? bounds[q + 2] : mid;
            const int len = end - bounds[q];
            const int parts = std::max(1, static_cast<int>(static_cast<long long>(len) *
                                                           chunks.count / n));
            cut_merge(src + bounds[q], mid - bounds[q], src + mid, end - mid, bounds[q], parts,
                      pieces);
            bounds[merged++] = bounds[q];
        }
        bounds[merged] = n;
        const bool last = r <= 2;
        team.for_each(static_cast<int>(pieces.size()), [&](int p) {
            const MergePiece<E>& m = pieces[p];
            if (last) merge(m.l, m.i, m.il, m.r, m.j, m.jr, m.out, ToArrays<E>{a});
            else merge(m.l, m.i, m.il, m.r, m.j, m.jr, m.out, ToBuffer<E>{dst});
        });
        r = merged;
        std::swap(src, dst);
    }
}

// Two runs on one thread, the second copied into `one` in its sorted order
// and merged from the back with the first, an ascending one, where it lies
// (or the first copied and merged from the front with the second, an
// ascending one): a write never passes the next element that stays to be
// read in place, whatever the keys. Half the copy and scratch of
// merge_runs; 10^6 organ-pipe keys took 1.2 ms here against 1.5. A team
// cannot share it out: a piece would overwrite what a later one reads.
template <typename E>
inline void merge_two_in_place(Arrays a, const Run* runs, E* one) {
    const Run& left = runs[0];
    const Run& right = runs[1];
    if (!left.descending) {
        copy_runs(a, &right, 1, right.begin, right.end, one, right.begin);
        int i = left.end - 1, j = right.end - right.begin - 1, k = right.end - 1;
        while (i >= 0 && j >= 0) {
            if (one[j].key < key_at(a, i)) {
                store(a, k--, load<E>(a, i--));
            } else {
                store(a, k--, one[j--]);
            }
        }
        while (j >= 0) store(a, k--, one[j--]);
        return;
    }
    copy_runs(a, &left, 1, left.begin, left.end, one);
    const int nl = left.end;
    int i = 0, j = right.begin, k = 0;
    while (i < nl && j < right.end) {
        if (key_at(a, j) < one[i].key) {
            store(a, k++, load<E>(a, j++));
        } else {
            store(a, k++, one[i++]);
        }
    }
    while (i < nl) store(a, k++, one[i++]);
}

// Whether merge_two_in_place takes these runs, and how many elements it
// copies.
inline int in_place_copy(const Team& team, const Run* runs, int r) {
    if (team.size() != 1 || r != 2) return 0;
    if (!runs[0].descending) return runs[1].end - runs[1].begin;
    if (!runs[1].descending) return runs[0].end - runs[0].begin;
    return 0;
}

// Up to kMostRuns runs whose merge takes fewer passes than the radix sort
// would, else 0. On a team each chunk finds its own turns.
inline int runs_worth_merging(Team& team, const int* keys, int n, Digits d, Run* runs) {
    if (d.passes < 2 || n < 3) return 0;
    const int most = std::min(1 << (d.passes - 1), kMostRuns);
    const Split chunks = pieces_of(team, n);
    std::vector<int> found(static_cast<std::size_t>(chunks.count) * kMostTurns);
    std::vector<int> counts(static_cast<std::size_t>(chunks.count));
    team.for_each(chunks.count, [&](int c) {
        counts[c] = find_turns(keys, std::max(chunks.begin(c), 2), chunks.end(c),
                               &found[c * kMostTurns], 2 * most);
    });
    int turns[kMostTurns];
    int t = 0;
    for (int c = 0; c < chunks.count; ++c) {
        if (t + counts[c] > 2 * most) return 0;
        std::copy(&found[c * kMostTurns], &found[c * kMostTurns] + counts[c], turns + t);
        t += counts[c];
    }
    const int r = runs_from_turns(keys, n, turns, t, runs, most);
    return r <= most ? r : 0;
}

// Levels of merges for r runs.
inline int merge_levels(int r) {
    int levels = 0;
    while ((1 << levels) < r) ++levels;
    return levels;
}

// The sort of keys that are neither in order nor strictly decreasing, on
// the team.
template <typename E>
inline void sort_elements(Team& team, Arrays a, int n, const KeyShape& shape) {
    const Digits d = digits_for(static_cast<std::uint32_t>(shape.hi) - a.lo, n);
    constexpr std::size_t slots = sizeof(E) / sizeof(int);
    Run runs[kMostRuns];
    const int r = runs_worth_merging(team, a.keys, n, d, runs);
    const int copied = in_place_copy(team, runs, r);
    if (copied) {
        Scratch scratch(slots * static_cast<std::size_t>(copied));
        merge_two_in_place(a, runs, reinterpret_cast<E*>(scratch.get()));
        return;
    }
    const int buffers = r ? (merge_levels(r) > 1 ? 2 : 1) : (d.passes > 1 ? 2 : 1);
    Scratch scratch(buffers * slots * static_cast<std::size_t>(n));
    E* one = reinterpret_cast<E*>(scratch.get());
    E* other = buffers > 1 ? one + n : nullptr;
    if (r) merge_runs(team, a, n, runs, r, one, other);
    else radix_sort(team, a, n, d, one, other);
}

// keys[0 .. n) of neither shape above sorted stably on the team, with
// values and data; shape is key_shape() of the keys. Scratch: up to 2n
// elements of two ints (three with data), taken before any array is
// written, so that a failed allocation (std::bad_alloc) leaves the arrays
// as they were.
inline void sort_on(Team& team, int* keys, int* values, int n, float* data,
                    const KeyShape& shape) {
    const Arrays a{keys, values, data, static_cast<std::uint32_t>(shape.lo)};
    if (data) sort_elements<Triple>(team, a, n, shape);
    else sort_elements<Pair>(team, a, n, shape);
}

// keys[0 .. n) sorted stably, values[0 .. n) and data[0 .. n) (if data)
// moved with them, on the calling thread: keys in order need nothing,
// strictly decreasing ones are reversed, the rest go to sort_on.
inline int stable_reorder(int* keys, int* values, int n, float* data) {
    if (n < 0) utils_reorder::throw_negative_count();
    if (n == 0) return 0;
    const KeyShape shape = utils_reorder::key_shape(keys, n);
    if (shape.nondecreasing) return 0;
    if (shape.decreasing) {
        utils_reorder::reorder_reversed(keys, values, n, data);
        return 0;
    }
    Team alone(1);
    sort_on(alone, keys, values, n, data, shape);
    return 0;
}

}  // namespace utils_stable
