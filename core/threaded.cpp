#include "threaded.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "key_sort/threaded.hpp"
#include "nearest.hpp"
#include "reorder_paths.hpp"
#include "row_expansion.hpp"
#include "stable_sort.hpp"
#include "team.hpp"
#include "utils.hpp"

namespace {

using namespace utils_reorder;
using utils_threads::Split;
using utils_threads::Team;

// Elements per item of the linear passes: enough that taking an item costs
// little beside its work.
constexpr int kGrain = 1 << 15;
// Below these sizes a team costs more than it saves: at 2^16 keys the
// threaded sort was slower than one thread on most key shapes, at 2^17 it
// gained on all but keys of a few distinct values; the expansion gained
// from 2^20 cells on.
constexpr int kThreadedMinKeys = 1 << 17;
constexpr long long kThreadedMinCells = 1 << 20;

// Items of a pass over n elements: a few per member, so that a late member
// delays little.
Split pass_over(const Team& team, int n) { return Split(n, 4 * team.size(), kGrain); }

template <typename Body>
void for_each_range(Team& team, int n, Body&& body) {
    const Split split = pass_over(team, n);
    team.for_each(split.count, [&](int i) { body(split.begin(i), split.end(i)); });
}

// key_shape() of the whole array from one per range: each range also
// compares its first key with the key before it.
KeyShape key_shape_by_team(Team& team, const int* keys, int n) {
    const Split split = pass_over(team, n);
    std::vector<KeyShape> parts(static_cast<std::size_t>(split.count));
    team.for_each(split.count, [&](int i) {
        const int begin = std::max(split.begin(i) - 1, 0);
        parts[i] = key_shape(keys + begin, split.end(i) - begin);
    });
    KeyShape whole = parts[0];
    for (const KeyShape& part : parts) {
        whole.increasing = whole.increasing && part.increasing;
        whole.decreasing = whole.decreasing && part.decreasing;
        whole.nondecreasing = whole.nondecreasing && part.nondecreasing;
        whole.lo = std::min(whole.lo, part.lo);
        whole.hi = std::max(whole.hi, part.hi);
    }
    return whole;
}

// Element i trades places with element n - 1 - i, for i in [begin, end):
// one array at a time, in a loop that vectorises as std::reverse does.
template <typename T>
void swap_mirrored(T* a, int n, int begin, int end) {
    for (int i = begin; i < end; ++i) std::swap(a[i], a[n - 1 - i]);
}

template <typename V, typename D>
void reverse_by_team(Team& team, int* keys, V* values, int n, D* data) {
    for_each_range(team, n / 2, [=](int begin, int end) {
        swap_mirrored(keys, n, begin, end);
        swap_mirrored(values, n, begin, end);
        if (data) swap_mirrored(data, n, begin, end);
    });
}

// gather_through() by the team: every read is done before any write.
template <typename T>
void gather_by_team(Team& team, T* dst, const int* perm, int n, int* buffer) {
    for_each_range(team, n, [=](int begin, int end) { gather_range(dst, perm, begin, end, buffer); });
    for_each_range(team, n, [=](int begin, int end) {
        std::memcpy(dst + begin, buffer + begin, static_cast<std::size_t>(end - begin) * sizeof(T));
    });
}

void gather_companions_by_team(Team& team, int* values, float* data, const int* perm, int n,
                               int* buffer) {
    gather_by_team(team, values, perm, n, buffer);
    if (data) gather_by_team(team, data, perm, n, buffer);
}

// ---- All keys equal ---------------------------------------------------------

// A range of the order of equal keys, with the arguments of equal_key_order.
struct EqualPart {
    std::ptrdiff_t offset, len, e, a, s;
};

// The ranges that equal_key_order(offset, len, e, a, s) writes, cut down to
// at most limit elements each by its own recursion.
void equal_key_parts(std::ptrdiff_t offset, std::ptrdiff_t len, std::ptrdiff_t e,
                     std::ptrdiff_t a, std::ptrdiff_t s, std::ptrdiff_t limit,
                     std::vector<EqualPart>& parts) {
    while (len > limit && len > utils_sort::kInsertionRange) {
        const std::ptrdiff_t half = len / 2, cut = (len + 1) / 2;
        equal_key_parts(offset + cut, len - cut, e, a + s * (len - cut), -s, limit, parts);
        e = a + s * half;
        a += s * len;
        s = -s;
        len = cut;
    }
    if (len > 0) parts.push_back({offset, len, e, a, s});
}

void reorder_equal_keys_by_team(Team& team, int* values, int n, float* data, int* slots) {
    int* perm = slots;
    std::vector<EqualPart> parts;
    equal_key_parts(0, n, 0, 0, 1, std::max<std::ptrdiff_t>(kGrain, n / (4 * team.size())), parts);
    team.for_each(static_cast<int>(parts.size()), [&](int i) {
        auto put = [perm](std::ptrdiff_t offset, std::ptrdiff_t source) {
            perm[offset] = static_cast<int>(source);
        };
        const EqualPart& q = parts[i];
        utils_sort::equal_key_order(q.offset, q.len, q.e, q.a, q.s, put);
    });
    gather_companions_by_team(team, values, data, perm, n, slots + n);
}

// ---- Distinct keys within at most 2n values ---------------------------------
// One shared table indexed by key, filled by all members, would bounce its
// cache lines between their cores. Instead the keys go by the high bits of
// key - lo into buckets of equal ranges of values, as (key, position) pairs in
// bucket order, and each bucket is then ordered by a table of its own that
// stays in its member's cache. Distinct keys have one sorted order, so the
// sorted pairs are those that the exact sort would leave, and the gathers
// after it finish the job. A key seen twice within a bucket sends the keys
// to the exact sort, as a tie found by order_by_table() does.
// At most kMaxBuckets buckets, so that each chunk counts and places its
// pairs through counters on its own stack; at least kMinBucketShift bits a
// bucket, so that a bucket has pairs enough to be worth its table.
constexpr int kMaxBuckets = 1024;
constexpr int kMinBucketShift = 15;

// Returns false, having written nothing but the scratch, at a tie, or when
// a key leaves the bounds that the shape pass found (another thread of the
// caller's rewrote it).
bool sort_distinct_by_team(Team& team, const int* keys, int n, const KeyShape& shape,
                           KeyedPosition* pairs) {
    const long long span = static_cast<long long>(shape.hi) - shape.lo + 1;
    const int lo = shape.lo;
    int shift = kMinBucketShift;
    while ((span >> shift) >= kMaxBuckets) ++shift;
    const int buckets = static_cast<int>(((span - 1) >> shift) + 1);
    const std::uint32_t bucket_slots = std::uint32_t{1} << shift;
    const Split chunks = pass_over(team, n);
    const std::size_t cells = static_cast<std::size_t>(chunks.count) * buckets;
    // at[c * buckets + b]: where chunk c's pairs of bucket b begin; end:
    // where they end. bucket_begin[b]: the bucket's first pair.
    std::vector<int> at(cells), end(cells), bucket_begin(static_cast<std::size_t>(buckets) + 1);
    std::vector<int> tables(static_cast<std::size_t>(team.size()) * bucket_slots);
    std::atomic<bool> clash{false};

    team.for_each(chunks.count, [&](int c) {
        int count[kMaxBuckets] = {};
        for (int i = chunks.begin(c); i < chunks.end(c); ++i) {
            const long long slot = static_cast<long long>(keys[i]) - lo;
            if (slot < 0 || slot >= span) {
                clash.store(true, std::memory_order_relaxed);
                return;
            }
            ++count[slot >> shift];
        }
        std::copy(count, count + buckets, &end[static_cast<std::size_t>(c) * buckets]);
    });
    if (clash.load()) return false;
    int next = 0;
    for (int b = 0; b < buckets; ++b) {
        bucket_begin[b] = next;
        for (int c = 0; c < chunks.count; ++c) {
            const std::size_t cell = static_cast<std::size_t>(c) * buckets + b;
            at[cell] = next;
            next += end[cell];
            end[cell] = next;
        }
    }
    bucket_begin[buckets] = next;

    team.for_each(chunks.count, [&](int c) {
        int cursor[kMaxBuckets];
        const std::size_t row = static_cast<std::size_t>(c) * buckets;
        std::copy(&at[row], &at[row] + buckets, cursor);
        const int* stop = &end[row];
        for (int i = chunks.begin(c); i < chunks.end(c); ++i) {
            const int key = keys[i];
            const long long slot = static_cast<long long>(key) - lo;
            const long long b = slot >> shift;
            // A key read again may differ from the count: stay within the
            // chunk's share of each bucket.
            if (slot < 0 || slot >= span || cursor[b] == stop[b]) {
                clash.store(true, std::memory_order_relaxed);
                return;
            }
            pairs[cursor[b]++] = {key, i};
        }
    });
    if (clash.load()) return false;

    team.for_each(buckets, [&](int b, int member) {
        int* table = &tables[static_cast<std::size_t>(member) * bucket_slots];
        const int first = bucket_begin[b], last = bucket_begin[b + 1];
        if (first == last) return;
        const long long base = lo + (static_cast<long long>(b) << shift);
        const std::uint32_t used = static_cast<std::uint32_t>(std::min<long long>(bucket_slots, span - (base - lo)));
        std::fill(table, table + used, -1);
        for (int j = first; j < last; ++j) {
            int& slot = table[static_cast<std::uint32_t>(pairs[j].key - base)];
            if (slot >= 0) {
                clash.store(true, std::memory_order_relaxed);
                return;
            }
            slot = pairs[j].pos;
        }
        // Without a branch on the occupancy, as in order_by_table().
        for (std::uint32_t s = 0, j = first; j < static_cast<std::uint32_t>(last); ++s) {
            pairs[j] = {static_cast<int>(base + s), table[s]};
            j += table[s] >= 0;
        }
    });
    return !clash.load();
}

void gather_sorted_pairs_by_team(Team& team, KeyedPosition* order, int* keys, int* values, int n,
                                 float* data) {
    for_each_range(team, n, [=](int begin, int end) { keys_out_values_in(order, keys, values, begin, end); });
    for_each_range(team, n, [=](int begin, int end) { values_out_data_in(order, values, data, begin, end); });
    if (data) for_each_range(team, n, [=](int begin, int end) { data_out(order, data, begin, end); });
}

bool reorder_by_table_by_team(Team& team, int* keys, int* values, int n, float* data,
                              const KeyShape& shape, int* slots) {
    const long long span = static_cast<long long>(shape.hi) - shape.lo + 1;
    if (span < n || span > 2 * static_cast<long long>(n)) return false;
    KeyedPosition* order = reinterpret_cast<KeyedPosition*>(slots);
    if (!sort_distinct_by_team(team, keys, n, shape, order)) return false;
    gather_sorted_pairs_by_team(team, order, keys, values, n, data);
    return true;
}

// ---- Everything else: the exact sort of pairs -------------------------------

void reorder_by_pairs_by_team(Team& team, int* keys, int* values, int n, float* data,
                              const KeyShape& shape, int* slots) {
    KeyedPosition* order = reinterpret_cast<KeyedPosition*>(slots);
    for_each_range(team, n, [=](int begin, int end) { load_pairs(keys, begin, end, order); });
    utils_sort::sort_by_key_on(team, order, n, shape.lo, shape.hi, shape.nondecreasing);
    gather_sorted_pairs_by_team(team, order, keys, values, n, data);
}

// Members worth starting for n elements in passes of kGrain.
int useful_threads(int threads, long long elements) {
    const long long most = std::max<long long>(1, elements / kGrain);
    return static_cast<int>(std::min<long long>(threads, most));
}

// Below this many keys the shape pass and the linear shortcuts (keys in
// order, reversed) run on the calling thread: they take a tenth of a
// millisecond at 10^6 keys, about what waking the workers costs.
constexpr int kTeamShapeMinKeys = 1 << 22;
// Distinct keys within 2n values: the team's buckets cost three passes
// where one thread's table costs one, which pays with four members or
// more, or with fewer where the one table would not stay in the caches
// (slots of 16 MiB and more).
constexpr int kTeamTableMinMembers = 4;
constexpr long long kTableCachedSlots = 1 << 22;

// The shape of the keys, found on the calling thread below
// kTeamShapeMinKeys and by a team of `members` (then kept in `team`) from
// there on, and the linear shortcuts taken where they apply: keys in order
// (strictly, unless ties may stay where they are) stay, strictly
// decreasing ones are reversed, with companions of any element type.
// Returns whether the keys are done.
template <typename V, typename D>
bool shape_and_shortcuts(std::optional<Team>& team, int members, int* keys, V* values, int n,
                         D* data, bool ties_stay, KeyShape& shape) {
    if (n < kTeamShapeMinKeys) {
        shape = key_shape(keys, n);
    } else {
        team.emplace(members);
        shape = key_shape_by_team(*team, keys, n);
    }
    if (ties_stay ? shape.nondecreasing : shape.increasing) return true;
    if (!shape.decreasing) return false;
    if (team) {
        reverse_by_team(*team, keys, values, n, data);
    } else {
        reorder_reversed(keys, values, n, data);
    }
    return true;
}

// The keys of a shape that no shortcut takes, sorted with values and data
// moved. team holds a team when shape_by_team (the shape was found by it)
// or when the caller formed one, else is formed here if a path needs one;
// a path that one thread's table takes is chosen only when the calling
// thread found the shape. The scratch is taken, and the team formed,
// before any array is written.
void sort_by_shape(std::optional<Team>& team, int members, bool shape_by_team, int* keys,
                   int* values, int n, float* data, const KeyShape& shape) {
    Scratch scratch(2 * static_cast<std::size_t>(n));
    const long long span = static_cast<long long>(shape.hi) - shape.lo + 1;
    const bool table_on_caller = !shape_by_team && shape.lo != shape.hi &&
                                 members < kTeamTableMinMembers && span <= kTableCachedSlots;
    if (table_on_caller && reorder_by_table(keys, values, n, data, shape, scratch.get())) return;
    if (!team) team.emplace(members);
    if (shape.lo == shape.hi) {
        reorder_equal_keys_by_team(*team, values, n, data, scratch.get());
    } else if (table_on_caller ||
               !reorder_by_table_by_team(*team, keys, values, n, data, shape, scratch.get())) {
        // (A tie that the caller's table found would stop the team's too.)
        reorder_by_pairs_by_team(*team, keys, values, n, data, shape, scratch.get());
    }
}

}  // namespace

// The paths of reorder() (utils.cpp), each split into passes over ranges or
// into tasks, so each gives the same arrays. A racing writer of the caller's
// is met as there: indices come from n or from the one read of each key
// into the pairs, and the table bounds every slot it takes from a key.
// Each path gets the members it gains from: the shape is found first, on
// the calling thread up to kTeamShapeMinKeys keys, and a team is formed
// only for a path that it speeds up.
int reorder_threaded(int* keys, int* values, int n, float* data, int threads) {
    if (n < 0) throw_negative_count();
    if (threads <= 1 || n < kThreadedMinKeys) return reorder(keys, values, n, data);
    const int members = useful_threads(threads, n);
    KeyShape shape;
    std::optional<Team> team;
    if (shape_and_shortcuts(team, members, keys, values, n, data, false, shape)) return 0;
    sort_by_shape(team, members, team.has_value(), keys, values, n, data, shape);
    return 0;
}

// The stable sort's shortcuts, then its sort of the elements, on the team;
// the order is unique, so it is the one-thread result for every team. As
// in reorder_threaded(), the shape and the linear shortcuts stay on the
// calling thread below kTeamShapeMinKeys.
int stable_reorder_threaded(int* keys, int* values, int n, float* data, int threads) {
    if (n < 0) throw_negative_count();
    if (threads <= 1 || n < kThreadedMinKeys) {
        return utils_stable::stable_reorder(keys, values, n, data);
    }
    const int members = useful_threads(threads, n);
    KeyShape shape;
    std::optional<Team> team;
    if (shape_and_shortcuts(team, members, keys, values, n, data, true, shape)) return 0;
    if (!team) team.emplace(members);
    utils_stable::sort_on(*team, keys, values, n, data, shape);
    return 0;
}

namespace {

// Positions [begin, end) of the identity order.
void write_positions(int* positions, int begin, int end) {
    for (int p = begin; p < end; ++p) positions[p] = p;
}

// dst[p] = old dst[positions[p]] for p < n, on the team, through buffer
// (n elements): every read is done before any write.
template <typename T>
void gather_positions_by_team(Team& team, T* dst, const int* positions, int n, T* buffer) {
    for_each_range(team, n, [=](int begin, int end) {
        gather_positions(dst, positions, n, begin, end, buffer);
    });
    for_each_range(team, n, [=](int begin, int end) {
        std::memcpy(dst + begin, buffer + begin, static_cast<std::size_t>(end - begin) * sizeof(T));
    });
}

}  // namespace

// The sort's moves depend on the keys alone, on every path and shortcut,
// so positions moved as its values end where int32 values would: each
// companion gathered through them is the one that call leaves. The shape
// and the shortcuts come first, as in reorder_threaded(), with the
// companions themselves (nothing to gather: in order, nothing moves;
// reversed, they are reversed). Then the scratch, and one team for the
// positions, the sort and the gathers, formed before any array is written.
// On one thread the sort is reorder() or stable_reorder(), whose shape
// pass is then done twice: a pass of a few milliseconds at 10^7 keys,
// beside a sort of hundreds.
template <typename V, typename D>
int reorder_wide_threaded(int* keys, V* values, int n, D* data, bool stable, int threads) {
    static_assert(sizeof(V) % sizeof(int) == 0 && sizeof(D) % sizeof(int) == 0,
                  "companions are gathered through buffers of four-byte slots");
    if (n < 0) throw_negative_count();
    if (n == 0) return 0;
    const int members = threads <= 1 || n < kThreadedMinKeys ? 1 : useful_threads(threads, n);
    KeyShape shape;
    std::optional<Team> team;
    if (shape_and_shortcuts(team, members, keys, values, n, data, stable, shape)) return 0;
    const bool shape_by_team = team.has_value();
    const std::size_t widest = std::max(sizeof(V), data ? sizeof(D) : std::size_t{0});
    Scratch positions(static_cast<std::size_t>(n));
    Scratch buffer(static_cast<std::size_t>(n) * (widest / sizeof(int)));
    if (!team) team.emplace(members);
    int* const p = positions.get();
    for_each_range(*team, n, [=](int begin, int end) { write_positions(p, begin, end); });
    if (members == 1) {
        if (stable) {
            utils_stable::stable_reorder(keys, p, n, nullptr);
        } else {
            reorder(keys, p, n, nullptr);
        }
    } else if (stable) {
        utils_stable::sort_on(*team, keys, p, n, nullptr, shape);
    } else {
        sort_by_shape(team, members, shape_by_team, keys, p, n, nullptr, shape);
    }
    gather_positions_by_team(*team, values, p, n, reinterpret_cast<V*>(buffer.get()));
    if (data) gather_positions_by_team(*team, data, p, n, reinterpret_cast<D*>(buffer.get()));
    return 0;
}

template int reorder_wide_threaded(int*, int*, int, float*, bool, int);
template int reorder_wide_threaded(int*, int*, int, double*, bool, int);
template int reorder_wide_threaded(int*, std::int64_t*, int, float*, bool, int);
template int reorder_wide_threaded(int*, std::int64_t*, int, double*, bool, int);

namespace {

// The steps of fill_quadrate() on the team: the right parts by blocks of
// rows, the left parts by bands of items in sorted order, each band with
// about the same number of cells, so that each reads its own band of every
// run of cond and no value is read twice.
template <typename T>
int expand_rows_threaded(const T* cond, const int* rows, int m, int n, T* out, int threads) {
    using namespace utils_expand;
    const long long cells = static_cast<long long>(m) * n;
    if (threads <= 1 || m < 2 || cells < kThreadedMinCells) {
        expand_rows(cond, rows, m, n, out);
        return 0;
    }
    Team team(std::min(useful_threads(threads, cells), m));
    const Split blocks(m, 4 * team.size(), 1);
    if (expands_row_by_row(m, n)) {
        team.for_each(blocks.count, [&](int b) {
            fill_right_parts(cond, rows, blocks.begin(b), blocks.end(b), n, out);
            fill_left_parts_by_row(cond, rows, blocks.begin(b), blocks.end(b), n, out);
        });
        return 0;
    }
    std::vector<Request> order(static_cast<std::size_t>(m));
    sort_requests(rows, m, order.data());
    // Band b holds the requests [band[b], band[b + 1]): cut where the running
    // count of left cells (the items) passes each share of the total.
    const int bands = blocks.count;
    std::vector<std::size_t> band(static_cast<std::size_t>(bands) + 1, order.size());
    long long total = 0;
    for (const Request& q : order) total += q.item;
    band[0] = 0;
    long long sum = 0;
    for (std::size_t p = 0, b = 1; p < order.size() && b < static_cast<std::size_t>(bands); ++p) {
        sum += order[p].item;
        while (b < static_cast<std::size_t>(bands) && sum * bands >= total * static_cast<long long>(b)) {
            band[b++] = p + 1;
        }
    }
    team.for_each(blocks.count, [&](int b) {
        fill_right_parts(cond, rows, blocks.begin(b), blocks.end(b), n, out);
    });
    team.for_each(bands, [&](int b) {
        fill_left_parts_in_order(cond, order.data() + band[b], band[b + 1] - band[b], n, out);
    });
    return 0;
}

}  // namespace

int fill_quadrate_threaded(const float* cond, const int* rows, int m, int n, float* out,
                           int threads) {
    return expand_rows_threaded(cond, rows, m, n, out, threads);
}

int fill_quadrate_threaded(const double* cond, const int* rows, int m, int n, double* out,
                           int threads) {
    return expand_rows_threaded(cond, rows, m, n, out, threads);
}

// The requests in item order, cut into bands of about equal cost, each
// selected by best_in_order() with its member's scratch. A request costs
// its n - 1 values, and its left part, gathered a value per cache line,
// about as much again.
namespace {

template <typename V>
int nearest_of(const V* cond, const int* rows, int m, int n, int k, bool largest, int* items,
               V* values, int threads) {
    using namespace utils_expand;
    using namespace utils_nearest;
    if (m <= 0 || k <= 0) return 0;
    std::vector<Request> order(static_cast<std::size_t>(m));
    sort_requests(rows, m, order.data());
    const long long cells = static_cast<long long>(m) * n;
    const int members = threads <= 1 || m < 2 || cells < kThreadedMinCells
                            ? 1
                            : std::min(useful_threads(threads, cells), m);
    const std::size_t scratch_size = window_floats(order.size(), k);
    const std::size_t pool_size = band_entries(order.size(), k);
    // From malloc, as the sort's scratch (aligned for any entry): std::bad_alloc
    // when it fails.
    using Entry = typename Keys<V>::Entry;
    static_assert(sizeof(V) % sizeof(int) == 0 && sizeof(Entry) % sizeof(int) == 0);
    Scratch windows(members * scratch_size * (sizeof(V) / sizeof(int))),
        pools(members * pool_size * (sizeof(Entry) / sizeof(int)));
    auto select = [&](std::size_t first, std::size_t count, int member) {
        V* s = reinterpret_cast<V*>(windows.get()) + member * scratch_size;
        Entry* e = reinterpret_cast<Entry*>(pools.get()) + member * pool_size;
        if (largest) {
            best_in_order<true>(cond, order.data() + first, count, n, k, s, e, items, values);
        } else {
            best_in_order<false>(cond, order.data() + first, count, n, k, s, e, items, values);
        }
    };
    if (members == 1) {
        select(0, order.size(), 0);
        return 0;
    }
    Team team(members);
    const int bands = Split(m, 4 * team.size(), 1).count;
    std::vector<std::size_t> band(static_cast<std::size_t>(bands) + 1, order.size());
    band[0] = 0;
    long long total = 0;
    for (const Request& q : order) total += static_cast<long long>(n) + q.item;
    long long sum = 0;
    for (std::size_t p = 0, b = 1; p < order.size() && b < static_cast<std::size_t>(bands); ++p) {
        sum += static_cast<long long>(n) + order[p].item;
        // In double: m rows of up to 2n each, times the bands, can pass 2^63.
        while (b < static_cast<std::size_t>(bands) &&
               static_cast<double>(sum) * bands >= static_cast<double>(total) * b) {
            band[b++] = p + 1;
        }
    }
    team.for_each(bands, [&](int b, int member) { select(band[b], band[b + 1] - band[b], member); });
    return 0;
}

}  // namespace

int nearest_threaded(const float* cond, const int* rows, int m, int n, int k, bool largest,
                     int* items, float* values, int threads) {
    return nearest_of(cond, rows, m, n, k, largest, items, values, threads);
}

int nearest_threaded(const double* cond, const int* rows, int m, int n, int k, bool largest,
                     int* items, double* values, int threads) {
    return nearest_of(cond, rows, m, n, k, largest, items, values, threads);
}
