// The exact key sort on a team of threads, with the same moves as on one.
// Part of the exact key sort of core/key_sort.hpp, internal to the kernels.
//
// Why the result cannot depend on the threads: after a partition, its two
// sides hold disjoint ranges of the array, and each side is then sorted by
// moves that depend only on its own contents, its remaining depth budget,
// its bounds and its flags, whichever thread makes them; the insertion pass
// stays inside each leaf. So every range that std::sort's loop would reach
// can be handed to any thread as a task carrying those arguments.
//
// The first partitions cover most of the array and would leave the other
// threads idle, so ranges above a share of the whole are partitioned by the
// whole team: within one Hoare partition, the k-th stop of the left scan
// (key >= p) is swapped with the k-th stop of the right scan (key <= p) for
// as long as the first lies before the second, so the stops can be counted
// in chunks side by side, the crossing found from the counts, and the swaps
// made in pieces side by side.
#pragma once

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <mutex>
#include <vector>

#include "../key_sort.hpp"
#include "../team.hpp"

namespace utils_sort {

// A range of std::sort's loop with the arguments that introsort_loop, or
// introsort_presorted when presorted is set, would be called with on it.
struct SortTask {
    KeyedPosition* first;
    KeyedPosition* last;
    long depth_limit;
    int lo, hi;
    bool try_distinct, orderly;
    bool presorted;
    Loose loose;
};

inline std::ptrdiff_t size_of(const SortTask& t) { return t.last - t.first; }

// Sorts the task's range on this thread, with the one-thread loop.
inline void finish_task(const SortTask& t) {
    if (t.presorted) {
        introsort_presorted(t.first, t.last, t.depth_limit, t.lo, t.hi, t.loose);
    } else {
        introsort_loop(t.first, t.last, t.depth_limit, t.lo, t.hi, t.try_distinct, t.orderly);
    }
}

// One turn of introsort_loop's while loop on t, with partition_range in
// place of partition. Returns false when the turn sorted the whole range;
// otherwise t becomes the left part and right the right part, each with
// the arguments that the loop gives it (the recursion and the next turn).
template <typename Partition>
inline bool loop_turn(SortTask& t, SortTask& right, Partition&& partition_range) {
    if (size_of(t) <= kInsertionRange) {
        sort_leaf(t.first, t.last);
        return false;
    }
    if (t.try_distinct && thinly_spread(t.lo, t.hi, size_of(t))) {
        if (sort_if_distinct(t.first, static_cast<int>(size_of(t)), t.lo, t.hi)) return false;
        t.try_distinct = false;
    }
    if (sorted_without_partition(t.first, t.last, t.depth_limit)) return false;
    --t.depth_limit;
    KeyedPosition* mid = t.first + size_of(t) / 2;
    move_median_to_first(t.first, t.first + 1, mid, t.last - 1);
    const int p = t.first->key;
    std::ptrdiff_t swaps = 0;
    KeyedPosition* cut = partition_range(t.first + 1, t.last, p,
                                         t.orderly && size_of(t) <= kOrderlyMax, swaps);
    t.orderly = swaps * 8 < size_of(t);
    right = t;
    right.first = cut;
    right.lo = p;
    t.last = cut;
    t.hi = p;
    return true;
}

// One turn of introsort_presorted's while loop on t, likewise.
inline bool presorted_turn(SortTask& t, SortTask& right) {
    if (size_of(t) <= kInsertionRange) {
        sort_leaf(t.first, t.last);
        return false;
    }
    if (size_of(t) <= kPresortedMin) {
        introsort_loop(t.first, t.last, t.depth_limit, t.lo, t.hi, false, true);
        return false;
    }
    if (sorted_without_partition(t.first, t.last, t.depth_limit)) return false;
    --t.depth_limit;
    KeyedPosition* mid = t.first + size_of(t) / 2;
    KeyedPosition* const median = move_median_to_first(t.first, t.first + 1, mid, t.last - 1);
    Loose inner;
    for (int i = 0; i < t.loose.count; ++i) {
        if (t.loose.at[i] != t.first) inner.at[inner.count++] = t.loose.at[i];
    }
    inner.count = insert_position(inner.at, inner.count, median);
    const int p = t.first->key;
    Loose after;
    bool tracked = false;
    KeyedPosition* cut = partition_presorted(t.first, t.last, p, inner, after, tracked);
    right = t;
    right.first = cut;
    right.lo = p;
    t.last = cut;
    t.hi = p;
    if (!tracked) {
        // introsort_presorted hands both parts to introsort_loop, trying
        // them as distinct.
        for (SortTask* part : {&t, &right}) {
            part->presorted = false;
            part->try_distinct = true;
            part->orderly = false;
        }
        return true;
    }
    right.loose = loose_within(after, cut, right.last);
    t.loose = loose_within(after, t.first, cut);
    return true;
}

// Whether a turn on t would end the range without partitioning it (out of
// depth, one key) or sort it on one thread anyway (presorted keys, whose
// partitions search instead of scanning, and short ranges).
inline bool sorted_on_one_thread(const SortTask& t) {
    if (t.presorted || size_of(t) <= kDistinctMax || t.depth_limit == 0) return true;
    const int v = t.first[size_of(t) / 2].key;
    return t.first[1].key == v && t.last[-1].key == v && all_keys_equal(t.first, t.last, v);
}

// ---- The partition of one range by the whole team ---------------------------

constexpr int kMaxChunks = 256;
constexpr std::ptrdiff_t kMinChunk = 1 << 14;

// The stops of each chunk of [lo, hi): left ones (key >= p) and right ones
// (key <= p).
struct ChunkStops {
    KeyedPosition* lo;
    std::ptrdiff_t len;
    int chunks;
    std::ptrdiff_t left[kMaxChunks], right[kMaxChunks];
    KeyedPosition* begin(int c) const { return lo + len * c / chunks; }
    KeyedPosition* end(int c) const { return lo + len * (c + 1) / chunks; }
};

// Stops among the keys of a block, counted without a branch on the keys.
inline std::ptrdiff_t left_stops_in(const KeyedPosition* x, const KeyedPosition* end, int p) {
    std::ptrdiff_t count = 0;
    for (; x < end; ++x) count += !(x->key < p);
    return count;
}
inline std::ptrdiff_t right_stops_in(const KeyedPosition* x, const KeyedPosition* end, int p) {
    std::ptrdiff_t count = 0;
    for (; x < end; ++x) count += !(p < x->key);
    return count;
}

constexpr std::ptrdiff_t kCountStep = 256;

// The k-th (from 0) left stop of [lo, hi): found through the chunk counts,
// then through counts of steps of its chunk, then in its step. Returns the
// end of the range when there are no k + 1 left stops.
inline KeyedPosition* nth_left_stop(const ChunkStops& s, std::ptrdiff_t k, int p) {
    int c = 0;
    for (; c < s.chunks && k >= s.left[c]; ++c) k -= s.left[c];
    if (c == s.chunks) return s.lo + s.len;
    KeyedPosition* x = s.begin(c);
    for (KeyedPosition* const end = s.end(c); end - x > kCountStep; x += kCountStep) {
        const std::ptrdiff_t here = left_stops_in(x, x + kCountStep, p);
        if (k < here) break;
        k -= here;
    }
    for (;; ++x) {
        if (!(x->key < p) && k-- == 0) return x;
    }
}

// The k-th (from 0) right stop, counted down from the end of the range.
inline KeyedPosition* nth_right_stop(const ChunkStops& s, std::ptrdiff_t k, int p) {
    int c = s.chunks - 1;
    for (; c >= 0 && k >= s.right[c]; --c) k -= s.right[c];
    assert(c >= 0);  // the pivot's place, before lo, stops the right scan
    KeyedPosition* x = s.end(c);  // one past the next place to look at
    for (KeyedPosition* const begin = s.begin(c); x - begin > kCountStep; x -= kCountStep) {
        const std::ptrdiff_t here = right_stops_in(x - kCountStep, x, p);
        if (k < here) break;
        k -= here;
    }
    for (--x;; --x) {
        if (!(p < x->key) && k-- == 0) return x;
    }
}

// Counts the stops of each chunk of s on the team.
inline void count_stops(utils_threads::Team& team, ChunkStops& s, int p) {
    team.for_each(s.chunks, [&s, p](int c) {
        s.left[c] = left_stops_in(s.begin(c), s.end(c), p);
        s.right[c] = right_stops_in(s.begin(c), s.end(c), p);
    });
}

// The largest min(left stops before x, right stops at or after x) over the
// places x of s's range and its end, given the left stops before the range
// and the right stops from its start on. At the chunk boundaries the
// counts are known; the largest lies in the chunk where the first count
// overtakes the second, which is counted again in finer chunks (refine) or
// scanned place by place.
inline std::ptrdiff_t most_swaps(utils_threads::Team& team, const ChunkStops& s,
                                 std::ptrdiff_t before, std::ptrdiff_t from, int p, bool refine) {
    int c = 0;
    while (c < s.chunks && before + s.left[c] <= from - s.right[c]) {
        before += s.left[c];
        from -= s.right[c];
        ++c;
    }
    std::ptrdiff_t k = std::min(before, from);
    if (c == s.chunks) return k;
    if (refine) {
        ChunkStops finer;
        finer.lo = s.begin(c);
        finer.len = s.end(c) - s.begin(c);
        finer.chunks = static_cast<int>(std::max<std::ptrdiff_t>(
            1, std::min<std::ptrdiff_t>({kMaxChunks, 4 * team.size(), finer.len / kCountStep})));
        count_stops(team, finer, p);
        return most_swaps(team, finer, before, from, p, false);
    }
    for (const KeyedPosition* x = s.begin(c); x < s.end(c); ++x) {
        before += !(x->key < p);
        from -= !(p < x->key);
        k = std::max(k, std::min(before, from));
    }
    return k;
}

// The swaps of one piece: count pairs of stops, the left ones from l up
// (before left_end), the right ones from r down (above right_end), found a
// block at a time without a branch on the keys, as in partition(). Every
// place a block reads lies within the piece's own stretch of each side:
// its own stops, or places that no piece writes.
inline void swap_stops_of_piece(KeyedPosition* l, const KeyedPosition* left_end, KeyedPosition* r,
                                const KeyedPosition* right_end, std::ptrdiff_t count, int p) {
    BlockStops left, right;
    left.next = left.count = right.next = right.count = 0;
    KeyedPosition* scanned_l = l;       // next place to search on the left
    KeyedPosition* scanned_r = r + 1;   // one past the next place on the right
    while (count > 0) {
        if (left.next == left.count) {
            const int b = static_cast<int>(std::min<std::ptrdiff_t>(kBlock, left_end - scanned_l));
            assert(b > 0);  // the stretch holds the piece's stops
            left.block = scanned_l;
            left.count = left_stops(scanned_l, b, p, left.stop);
            left.next = 0;
            scanned_l += b;
            continue;
        }
        if (right.next == right.count) {
            const int b =
                static_cast<int>(std::min<std::ptrdiff_t>(kBlock, scanned_r - right_end - 1));
            assert(b > 0);
            right.block = scanned_r;
            right.count = right_stops(scanned_r, b, p, right.stop);
            right.next = 0;
            scanned_r -= b;
            continue;
        }
        const std::ptrdiff_t m = std::min<std::ptrdiff_t>(
            {left.count - left.next, right.count - right.next, count});
        for (std::ptrdiff_t k = 0; k < m; ++k) {
            std::iter_swap(left.block + left.stop[left.next + k],
                           right.block - 1 - right.stop[right.next + k]);
        }
        left.next += static_cast<int>(m);
        right.next += static_cast<int>(m);
        count -= m;
    }
}

// Hoare partition of [lo, hi) around the key p of the pivot just before lo,
// with the plain rounds' swaps and cut (partition() in partition.hpp), made
// by the team. Adds the number of swaps to swaps.
//
// With L the left stops in increasing order and R the right stops in
// decreasing order, both of the range as it is before the partition, the
// rounds swap L[k] with R[k] for every k < K, where K, the number of k
// with L[k] < R[k], is the largest m such that some x has m left stops
// before it and m right stops at or after it. Every swapped left stop lies
// before every swapped right stop, so the swaps touch 2K distinct places,
// and between the swapped places of one side nothing else changes; the
// rounds then stop at min(L[K], R[K-1]), the first place that holds a key
// >= p after the swaps.
inline KeyedPosition* partition_by_team(utils_threads::Team& team, KeyedPosition* lo,
                                        KeyedPosition* hi, int p, std::ptrdiff_t& swaps) {
    ChunkStops s;
    s.lo = lo;
    s.len = hi - lo;
    s.chunks = static_cast<int>(std::max<std::ptrdiff_t>(
        1, std::min<std::ptrdiff_t>({kMaxChunks, 4 * team.size(), s.len / kMinChunk})));
    count_stops(team, s, p);
    std::ptrdiff_t right_total = 0;
    for (int c = 0; c < s.chunks; ++c) right_total += s.right[c];
    const std::ptrdiff_t k_swaps = most_swaps(team, s, 0, right_total, p, true);

    KeyedPosition* cut = nth_left_stop(s, k_swaps, p);
    if (k_swaps > 0) cut = std::min(cut, nth_right_stop(s, k_swaps - 1, p));

    // The swaps in pieces: each piece finds its first pair of stops before
    // any swap is made (the search reads chunks that other pieces change),
    // then swaps and scans on within the places that it alone changes.
    const int pieces = static_cast<int>(std::max<std::ptrdiff_t>(
        1, std::min<std::ptrdiff_t>(s.chunks, k_swaps / (kMinChunk / 4))));
    KeyedPosition* piece_l[kMaxChunks];
    KeyedPosition* piece_r[kMaxChunks];
    auto piece_begin = [k_swaps, pieces](int j) { return k_swaps * j / pieces; };
    if (k_swaps > 0) {
        team.for_each(pieces, [&](int j) {
            piece_l[j] = nth_left_stop(s, piece_begin(j), p);
            piece_r[j] = nth_right_stop(s, piece_begin(j), p);
        });
        // A piece's stretch ends where the next piece's first stops are;
        // the last one's ends at the cut on both sides.
        team.for_each(pieces, [&](int j) {
            const bool last = j + 1 == pieces;
            swap_stops_of_piece(piece_l[j], last ? cut : piece_l[j + 1], piece_r[j],
                                last ? cut - 1 : piece_r[j + 1],
                                piece_begin(j + 1) - piece_begin(j), p);
        });
    }
    swaps += k_swaps;
    return cut;
}

// ---- Tasks for every thread -------------------------------------------------

// A stack of tasks shared by the team, with room for every task that the
// sort can have pending at once, reserved before it starts: a push never
// allocates (when the room is used up, which the reservation rules out, the
// task is sorted where it is).
class TaskStack {
public:
    explicit TaskStack(std::size_t room) { tasks_.reserve(room); }
    bool push(const SortTask& t) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (tasks_.size() == tasks_.capacity()) return false;
        pending_.fetch_add(1, std::memory_order_relaxed);
        tasks_.push_back(t);
        return true;
    }
    bool pop(SortTask& t) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (tasks_.empty()) return false;
        t = tasks_.back();
        tasks_.pop_back();
        return true;
    }
    // A popped task is pending until it and the parts it splits off that
    // it sorts itself are done.
    void done() { pending_.fetch_sub(1, std::memory_order_release); }
    bool all_done() const { return pending_.load(std::memory_order_acquire) == 0; }

private:
    std::mutex mutex_;
    std::vector<SortTask> tasks_;
    std::atomic<std::ptrdiff_t> pending_{0};
};

// Sorts t on this thread, splitting off right parts longer than cutoff as
// tasks for the others.
inline void run_task(SortTask t, TaskStack& stack, std::ptrdiff_t cutoff) {
    auto one_thread_partition = [](KeyedPosition* lo, KeyedPosition* hi, int p, bool plain,
                                   std::ptrdiff_t& swaps) {
        return partition(lo, hi, p, plain, swaps);
    };
    while (size_of(t) > cutoff) {
        SortTask right;
        const bool split = t.presorted ? presorted_turn(t, right)
                                       : loop_turn(t, right, one_thread_partition);
        if (!split) return;
        if (size_of(right) <= cutoff || !stack.push(right)) finish_task(right);
    }
    finish_task(t);
}

constexpr int kTeamPartitionMinMembers = 5;

// Sorts the task root on the team with exactly the moves that finish_task
// would make on one thread.
inline void sort_task_by_team(utils_threads::Team& team, const SortTask& root) {
    const std::ptrdiff_t n = size_of(root);
    // Below 2^17 pairs the rounds of a team partition cost more than its
    // parallel passes save; and a team partition reads each pair about
    // three times where one thread's reads it once, which up to four
    // members do not repay (measured: four members sorted 0..9 and full
    // range keys at 10^7 in 55 and 113 ms with it, 40 and 95 ms without):
    // theirs is left to one member while the others wait for the first
    // parts it splits off.
    const std::ptrdiff_t big = team.size() < kTeamPartitionMinMembers
                                   ? n
                                   : std::max<std::ptrdiff_t>(n / 4, 8 * kMinChunk);
    const std::ptrdiff_t cutoff =
        std::max<std::ptrdiff_t>(kDistinctMax * 8, n / (16 * team.size()));
    // Pending ranges longer than cutoff are disjoint, so fewer than
    // n / cutoff; the top loop adds at most two per turn.
    TaskStack stack(static_cast<std::size_t>(n / cutoff + 64));

    // The top: ranges above big are partitioned by the whole team, one at
    // a time, the others queued for it.
    std::vector<SortTask> top;
    top.reserve(64);
    top.push_back(root);
    auto team_partition = [&team](KeyedPosition* lo, KeyedPosition* hi, int p, bool,
                                  std::ptrdiff_t& swaps) {
        return partition_by_team(team, lo, hi, p, swaps);
    };
    while (!top.empty()) {
        SortTask t = top.back();
        top.pop_back();
        if (size_of(t) <= big || sorted_on_one_thread(t)) {
            if (!stack.push(t)) finish_task(t);
            continue;
        }
        SortTask right;
        if (!loop_turn(t, right, team_partition)) continue;
        top.push_back(right);
        top.push_back(t);
    }

    team.for_each(team.size(), [&](int) {
        SortTask t;
        while (true) {
            if (stack.pop(t)) {
                run_task(t, stack, cutoff);
                stack.done();
            } else if (stack.all_done()) {
                return;
            } else {
                utils_threads::cpu_relax();
            }
        }
    });
}

// sort_by_key and sort_presorted_by_key (key_sort.hpp) on the team.
inline void sort_by_key_on(utils_threads::Team& team, KeyedPosition* first, int n, int lo,
                           int hi, bool presorted) {
    if (n < 2) return;
    SortTask root{first, first + n, twice_floor_log2(n), lo, hi, !presorted, false, presorted,
                  Loose{}};
    sort_task_by_team(team, root);
}

}  // namespace utils_sort
