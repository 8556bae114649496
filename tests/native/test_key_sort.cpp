// The shortcuts of reorder() and the exact sort of key_sort.hpp, compared
// with the literal index sort and with libstdc++'s own algorithms. Every
// shortcut is reached at sizes on both sides of the limits that select it.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "adversary.hpp"
#include "key_sort.hpp"
#include "library_sort.hpp"
#include "literal_reorder.hpp"
#include "support.hpp"
#include "utils.hpp"

namespace {

// reorder() against the literal sort, with and without data, on distinct
// values and NaN-payload data that name each entry's old position, with a
// sentinel past n in every array.
void expect_literal(const std::vector<int>& keys, const std::string& what) {
    const int n = static_cast<int>(keys.size());
    std::vector<int> k = keys, v(static_cast<std::size_t>(n));
    std::iota(v.begin(), v.end(), 5000);
    std::vector<float> d(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        d[i] = from_bits(0x7f800001u + static_cast<std::uint32_t>(i));
    }
    k.push_back(-77);
    v.push_back(-78);
    d.push_back(-0.0f);
    std::vector<int> wk = k, wv = v, gk = k, gv = v, nk = k, nv = v;
    std::vector<float> wd = d, gd = d;
    literal_reorder(wk.data(), wv.data(), n, wd.data());
    ASSERT_EQ(reorder(gk.data(), gv.data(), n, gd.data()), 0);
    ASSERT_EQ(gk, wk) << what << " (keys, with data)";
    ASSERT_EQ(gv, wv) << what << " (values, with data)";
    ASSERT_EQ(bits(gd), bits(wd)) << what << " (data)";
    reorder(nk.data(), nv.data(), n, nullptr);
    ASSERT_EQ(nk, wk) << what << " (keys, without data)";
    ASSERT_EQ(nv, wv) << what << " (values, without data)";
}

std::vector<int> increasing(int n, int start = 0, int step = 1) {
    std::vector<int> v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) v[i] = start + i * step;
    return v;
}

// Sizes around the insertion threshold, the partition's blocks and the
// plain rounds, and a few larger ones.
const int kSizes[] = {1,  2,  3,  7,   8,   9,   15,  16,  17,   18,   31,   32,   33,
                      63, 64, 65, 127, 128, 129, 130, 255, 256, 257, 1000, 4097, 65537};

}  // namespace

// Strictly increasing keys move nothing; one descent or one tie anywhere
// sends the keys to the sort, which must still match.
TEST(ReorderShapes, NearlyIncreasing) {
    for (int n : kSizes) {
        const std::string at = " n=" + std::to_string(n);
        ASSERT_NO_FATAL_FAILURE(expect_literal(increasing(n, -3), "increasing" + at));
        ASSERT_NO_FATAL_FAILURE(expect_literal(increasing(n, INT_MAX - n + 1), "increasing to INT_MAX" + at));
        ASSERT_NO_FATAL_FAILURE(expect_literal(increasing(n, INT_MIN, 3), "increasing by 3" + at));
        if (n < 2) continue;
        std::vector<int> k = increasing(n, 0, 2);
        std::swap(k[n - 1], k[n - 2]);
        ASSERT_NO_FATAL_FAILURE(expect_literal(k, "one descent at the end" + at));
        k = increasing(n, 0, 2);
        k[n - 1] = -1;
        ASSERT_NO_FATAL_FAILURE(expect_literal(k, "smallest key last" + at));
        for (int where : {0, (n - 2) / 2, n - 2}) {  // where + 1 < n
            k = increasing(n, 0, 2);
            k[where + 1] = k[where];
            ASSERT_NO_FATAL_FAILURE(
                expect_literal(k, "one tie at " + std::to_string(where) + at));
        }
    }
}

// Strictly decreasing keys are reversed; a tie anywhere must not be.
TEST(ReorderShapes, NearlyDecreasing) {
    for (int n : kSizes) {
        const std::string at = " n=" + std::to_string(n);
        std::vector<int> k = increasing(n, 0, 3);
        std::reverse(k.begin(), k.end());
        ASSERT_NO_FATAL_FAILURE(expect_literal(k, "decreasing" + at));
        std::vector<int> ends = increasing(n, INT_MIN);
        std::reverse(ends.begin(), ends.end());
        ASSERT_NO_FATAL_FAILURE(expect_literal(ends, "decreasing from INT_MIN + n - 1" + at));
        if (n < 2) continue;
        for (int where : {0, (n - 2) / 2, n - 2}) {  // where + 1 < n
            std::vector<int> t = k;
            t[where + 1] = t[where];
            ASSERT_NO_FATAL_FAILURE(expect_literal(t, "decreasing, one tie at " + std::to_string(where) + at));
        }
        std::vector<int> t = k;
        t[n - 1] = t[0] + 1;
        ASSERT_NO_FATAL_FAILURE(expect_literal(t, "decreasing, largest key last" + at));
    }
}

// Distinct keys spanning n to 2n values go through the table; a single tie,
// a span just outside, or keys at the ends of the int range must give the
// literal result as well.
TEST(ReorderShapes, DistinctKeysAroundTheTableSpan) {
    std::mt19937 rng(7);
    for (int n : kSizes) {
        const std::string at = " n=" + std::to_string(n);
        for (long long span : {static_cast<long long>(n) - 1, static_cast<long long>(n),
                               n + 1LL, 2LL * n - 1, 2LL * n, 2LL * n + 1, 3LL * n}) {
            if (span < n) continue;  // n distinct keys need n values
            for (long long lo : {-5LL, static_cast<long long>(INT_MIN), INT_MAX - span + 1}) {
                // n distinct values from [lo, lo + span), both ends taken, shuffled.
                std::vector<long long> pool(static_cast<std::size_t>(span));
                std::iota(pool.begin(), pool.end(), lo);
                if (span > 2) std::shuffle(pool.begin() + 1, pool.end() - 1, rng);
                std::vector<int> k;
                k.push_back(static_cast<int>(pool.front()));
                if (n > 1) k.push_back(static_cast<int>(pool.back()));
                for (std::size_t i = 1; k.size() < static_cast<std::size_t>(n); ++i) k.push_back(static_cast<int>(pool[i]));
                std::shuffle(k.begin(), k.end(), rng);
                const std::string what = "span " + std::to_string(span) + " from " + std::to_string(lo) + at;
                ASSERT_NO_FATAL_FAILURE(expect_literal(k, "distinct, " + what));
                if (n < 2) continue;
                for (int where : {0, n / 2, n - 1}) {
                    std::vector<int> t = k;
                    t[where] = t[(where + 1) % n];
                    ASSERT_NO_FATAL_FAILURE(expect_literal(
                        t, "one tie at " + std::to_string(where) + ", " + what));
                }
            }
        }
    }
}

// Equal keys: the whole array (replayed on bare positions) and long runs
// inside the sort (reversed directly), next to single other keys.
TEST(ReorderShapes, RunsOfEqualKeys) {
    std::mt19937 rng(11);
    for (int n : kSizes) {
        const std::string at = " n=" + std::to_string(n);
        ASSERT_NO_FATAL_FAILURE(expect_literal(std::vector<int>(n, INT_MIN), "constant INT_MIN" + at));
        ASSERT_NO_FATAL_FAILURE(expect_literal(std::vector<int>(n, INT_MAX), "constant INT_MAX" + at));
        for (int where : {0, n / 2, n - 1}) {
            std::vector<int> k(static_cast<std::size_t>(n), 4);
            k[where] = 3;
            ASSERT_NO_FATAL_FAILURE(expect_literal(k, "one smaller key at " + std::to_string(where) + at));
            k[where] = 5;
            ASSERT_NO_FATAL_FAILURE(expect_literal(k, "one larger key at " + std::to_string(where) + at));
        }
        std::vector<int> runs(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) runs[i] = (i / 40) % 3;
        ASSERT_NO_FATAL_FAILURE(expect_literal(runs, "runs of 40" + at));
        std::vector<int> two(static_cast<std::size_t>(n));
        std::bernoulli_distribution big(0.1);
        for (int& k : two) k = big(rng) ? INT_MAX : INT_MIN;
        ASSERT_NO_FATAL_FAILURE(expect_literal(two, "INT_MIN and a few INT_MAX" + at));
        std::vector<int> sorted_dups(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) sorted_dups[i] = i / 7;
        ASSERT_NO_FATAL_FAILURE(expect_literal(sorted_dups, "sorted, runs of 7" + at));
    }
}

// Large inputs of every shape that selects a path, once each.
TEST(ReorderShapes, LargeInputs) {
    std::mt19937 rng(3);
    const int n = 1 << 20;
    std::vector<int> perm = increasing(n);
    std::shuffle(perm.begin(), perm.end(), rng);
    ASSERT_NO_FATAL_FAILURE(expect_literal(perm, "permutation"));
    std::vector<int> tied = perm;
    tied[n / 3] = tied[2 * n / 3];
    ASSERT_NO_FATAL_FAILURE(expect_literal(tied, "permutation with one tie"));
    std::vector<int> wide(static_cast<std::size_t>(n));
    for (int& k : wide) k = static_cast<int>(rng());
    ASSERT_NO_FATAL_FAILURE(expect_literal(wide, "full int32 range"));
    std::vector<int> narrow(static_cast<std::size_t>(n));
    for (int& k : narrow) k = static_cast<int>(rng() % 10);
    ASSERT_NO_FATAL_FAILURE(expect_literal(narrow, "0..9"));
    std::sort(narrow.begin(), narrow.end());
    ASSERT_NO_FATAL_FAILURE(expect_literal(narrow, "0..9 sorted"));
    std::vector<int> runs(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) runs[i] = i / 8;
    ASSERT_NO_FATAL_FAILURE(expect_literal(runs, "sorted, runs of 8"));
    ASSERT_NO_FATAL_FAILURE(expect_literal(std::vector<int>(n, 1), "constant"));
    std::vector<int> k = increasing(n);
    std::swap(k[n - 1], k[n - 2]);
    ASSERT_NO_FATAL_FAILURE(expect_literal(k, "increasing, one descent at the end"));
}

// ---- key_sort.hpp against libstdc++ itself ---------------------------------

namespace {

using utils_sort::KeyedPosition;

bool by_key(const KeyedPosition& a, const KeyedPosition& b) { return a.key < b.key; }

std::vector<KeyedPosition> pairs_of(const std::vector<int>& keys) {
    std::vector<KeyedPosition> p;
    for (int i = 0; i < static_cast<int>(keys.size()); ++i) p.push_back({keys[i], i});
    return p;
}

std::vector<int> positions(const std::vector<KeyedPosition>& p) {
    std::vector<int> out;
    for (const KeyedPosition& e : p) out.push_back(e.pos);
    return out;
}

}  // namespace

// Every compiler the test run builds with (GCC 11 through its older
// __builtin_shuffle) keeps the vector code unless UTILS_PORTABLE asked for
// the scalar one: a build that fell back to it by itself would leave the
// vector code untested while every other test passed.
TEST(KeySort, VectorCodeIsCompiledUnlessThePortableBuildWasAsked) {
    EXPECT_EQ(utils_sort::kGenericVectors, !UTILS_PORTABLE_REQUESTED)
        << "UTILS_PORTABLE_REQUESTED=" << UTILS_PORTABLE_REQUESTED;
}

// sort_by_key, the sort that the row ranking shares, moves exactly as
// std::sort of the same pairs does.
TEST(KeySort, SortByKeyMatchesStdSortOfPairs) {
    std::mt19937 rng(5);
    for (int n : {0, 1, 2, 16, 17, 100, 1000, 50000}) {
        for (int range : {1, 2, 10, 1000, INT_MAX}) {
            std::vector<int> keys(static_cast<std::size_t>(n));
            for (int& k : keys) k = static_cast<int>(rng() % static_cast<unsigned>(range));
            std::vector<KeyedPosition> got = pairs_of(keys), want = got;
            utils_sort::sort_by_key(got.data(), n);
            library_sort(want.begin(), want.end(), by_key);
            ASSERT_EQ(positions(got), positions(want)) << "n=" << n << " range=" << range;
        }
    }
    for (int n : {17, 100, 1000, 50000}) {
        for (int run : {1, 2, 3, 10, 100}) {
            // Non-decreasing keys in runs of 1 .. run equal keys.
            std::vector<int> keys;
            for (int k = INT_MIN; static_cast<int>(keys.size()) < n; ++k) {
                keys.insert(keys.end(), 1 + rng() % static_cast<unsigned>(run), k);
            }
            keys.resize(static_cast<std::size_t>(n));
            std::vector<KeyedPosition> got = pairs_of(keys), want = got;
            utils_sort::sort_by_key(got.data(), n);
            library_sort(want.begin(), want.end(), by_key);
            ASSERT_EQ(positions(got), positions(want)) << "presorted n=" << n << " runs up to " << run;
        }
    }
    for (int n : {100, 1000, 50000, 1 << 17}) {
        // Long stretches without a stop for either scan, broken now and then
        // by a key out of place, and runs of the pivot's key up against the
        // ends of a range.
        for (int every : {0, 7, 97, 1000}) {
            std::vector<int> keys(static_cast<std::size_t>(n));
            for (int i = 0; i < n; ++i) keys[i] = i / 8;
            for (int i = every; every > 0 && i < n; i += every) {
                keys[i] = static_cast<int>(rng() % static_cast<unsigned>(n / 8 + 1));
            }
            std::vector<int> tail = keys;
            std::fill(tail.end() - n / 3, tail.end(), n);
            std::vector<int> head = keys;
            std::fill(head.begin(), head.begin() + n / 3, -1);
            for (const std::vector<int>* k : {&keys, &tail, &head}) {
                std::vector<KeyedPosition> got = pairs_of(*k), want = got;
                utils_sort::sort_by_key(got.data(), n);
                library_sort(want.begin(), want.end(), by_key);
                ASSERT_EQ(positions(got), positions(want))
                    << "runs of 8, n=" << n << " one key in " << every << " out of place, "
                    << (k == &keys ? "as is" : k == &tail ? "last third equal" : "first third equal");
            }
        }
    }
    for (int n : {200, 5000}) {
        std::vector<int> keys = adversary_keys(n);
        for (int& k : keys) k /= 4;
        std::vector<KeyedPosition> got = pairs_of(keys), want = got;
        utils_sort::sort_by_key(got.data(), n);
        library_sort(want.begin(), want.end(), by_key);
        ASSERT_EQ(positions(got), positions(want)) << "adversarial n=" << n;
    }
}

// The restated heap sort moves exactly as std::partial_sort(first, last, last),
// the fallback std::sort uses, ties included.
TEST(KeySort, HeapSortMatchesPartialSort) {
    std::mt19937 rng(9);
    for (int n = 0; n <= 70; ++n) {
        for (int range : {1, 2, 3, 1000}) {
            std::vector<int> keys(static_cast<std::size_t>(n));
            for (int& k : keys) k = static_cast<int>(rng() % static_cast<unsigned>(range));
            std::vector<KeyedPosition> got = pairs_of(keys), want = got;
            utils_sort::heap_sort(got.data(), got.data() + n, by_key);
            library_heap_sort(want.begin(), want.end(), by_key);
            ASSERT_EQ(positions(got), positions(want)) << "n=" << n << " range=" << range;
        }
    }
}

// All-equal ranges: the replayed reversals and the order written directly
// give std::sort's order, and with the depth used up, the heap sort's; in
// the sort, ranges of pairs take the direct order only with depth enough.
TEST(KeySort, EqualKeysMoveAsStdSortMovesThem) {
    for (int n : {0, 1, 2, 15, 16, 17, 18, 32, 33, 34, 100, 1023, 1024, 1025, 100000, 100001}) {
        std::vector<int> got(static_cast<std::size_t>(n)), want(static_cast<std::size_t>(n));
        std::iota(got.begin(), got.end(), 0);
        std::iota(want.begin(), want.end(), 0);
        utils_sort::sort_equal_keys(got.data(), got.data() + n, utils_sort::twice_floor_log2(std::max(n, 1)));
        library_sort(want.begin(), want.end(), [](int, int) { return false; });
        ASSERT_EQ(got, want) << "n=" << n;
        const long levels = utils_sort::equal_key_levels(n);
        ASSERT_LE(levels, utils_sort::twice_floor_log2(std::max(n, 1))) << "n=" << n;
        std::vector<int> direct(static_cast<std::size_t>(n), -1);
        auto put = [&direct](std::ptrdiff_t offset, std::ptrdiff_t source) {
            direct[offset] = static_cast<int>(source);
        };
        utils_sort::equal_key_order(0, n, 0, 0, 1, put);
        ASSERT_EQ(direct, want) << "n=" << n << " written once per element";
        for (long depth : {0L, 1L, 2L, levels - 1, levels, levels + 1}) {
            if (depth < 0) continue;
            std::vector<int> shallow(static_cast<std::size_t>(n)), plain(static_cast<std::size_t>(n));
            std::iota(shallow.begin(), shallow.end(), 0);
            std::iota(plain.begin(), plain.end(), 0);
            utils_sort::sort_equal_keys(shallow.data(), shallow.data() + n, depth);
            std::vector<KeyedPosition> p = pairs_of(std::vector<int>(static_cast<std::size_t>(n), 0));
            utils_sort::introsort_loop(p.data(), p.data() + n, depth);
            ASSERT_EQ(shallow, positions(p)) << "n=" << n << " depth=" << depth;
        }
    }
}

// Leaves of up to 16 pairs end in their stable order, as std::sort's final
// insertion pass leaves them, for every length and many tie patterns.
TEST(KeySort, LeavesEndInTheirStableOrder) {
    std::mt19937 rng(17);
    for (int len = 0; len <= 16; ++len) {
        for (unsigned range : {1u, 2u, 3u, 5u, 16u, 0u}) {
            for (int trial = 0; trial < 200; ++trial) {
                std::vector<int> keys(static_cast<std::size_t>(len));
                for (int& k : keys) {
                    // range 0: the extremes of int, where padding must not count
                    k = range ? static_cast<int>(rng() % range) - 1
                              : ((rng() & 1) ? INT_MAX : INT_MIN + static_cast<int>(rng() % 2));
                }
                std::vector<KeyedPosition> got = pairs_of(keys), want = got;
                utils_sort::stable_sort_leaf(got.data(), got.data() + len);
                std::stable_sort(want.begin(), want.end(), by_key);
                ASSERT_EQ(positions(got), positions(want)) << "len=" << len << " range=" << range;
            }
        }
        // Leaves in order but for one or two keys moved, as the partitions
        // of presorted keys leave them: they take the insertion branch.
        for (int trial = 0; trial < 400 && len >= 2; ++trial) {
            std::vector<int> keys(static_cast<std::size_t>(len));
            for (int i = 0; i < len; ++i) keys[i] = i / static_cast<int>(1 + trial % 3);
            for (int moved = 0; moved < 1 + trial % 2; ++moved) {
                const int from = static_cast<int>(rng() % static_cast<unsigned>(len));
                const int to = trial % 5 == 0 ? 0 : static_cast<int>(rng() % static_cast<unsigned>(len));
                const int k = trial % 7 == 0 ? INT_MAX : keys[from];
                keys.erase(keys.begin() + from);
                keys.insert(keys.begin() + to, k);
            }
            std::vector<KeyedPosition> got = pairs_of(keys), want = got;
            utils_sort::stable_sort_leaf(got.data(), got.data() + len);
            std::stable_sort(want.begin(), want.end(), by_key);
            ASSERT_EQ(positions(got), positions(want)) << "len=" << len << " nearly in order";
        }
    }
}

// Keys already in order, with ties: the searched scans make std::sort's
// moves, for ranges on both sides of the size at which the search starts
// and runs on both sides of the longest window it takes.
TEST(KeySort, PresortedSortMatchesStdSort) {
    std::mt19937 rng(23);
    const int min = static_cast<int>(utils_sort::kPresortedMin);
    const int window = static_cast<int>(utils_sort::kMaxWindow);
    for (int n : {min - 1, min, min + 1, 2 * min + 3, 70001}) {
        for (int run : {2, 3, 8, window - 1, window, window + 1, 3000}) {
            for (int start : {INT_MIN, -7, INT_MAX - n}) {
                // Runs of 1 .. run keys (exactly run when start is -7).
                std::vector<int> keys;
                for (int k = start; static_cast<int>(keys.size()) < n; ++k) {
                    const int len = start == -7 ? run : 1 + static_cast<int>(rng() % static_cast<unsigned>(run));
                    keys.insert(keys.end(), static_cast<std::size_t>(len), k);
                }
                keys.resize(static_cast<std::size_t>(n));
                std::vector<KeyedPosition> got = pairs_of(keys), want = got;
                utils_sort::sort_presorted_by_key(got.data(), n, keys.front(), keys.back());
                library_sort(want.begin(), want.end(), by_key);
                ASSERT_EQ(positions(got), positions(want))
                    << "n=" << n << " runs up to " << run << " from " << start;
            }
        }
    }
    // The same loop told that some positions hold keys out of order: up to
    // the most it tracks, at the ends and anywhere, with keys from below
    // the lowest to above the highest, so that the scans stop on them.
    for (int n : {min + 1, 5000, 20000}) {
        for (int loose_count : {1, 2, 5, utils_sort::kMaxLoose}) {
            for (int trial = 0; trial < 20; ++trial) {
                std::vector<int> keys(static_cast<std::size_t>(n));
                const int run = 1 + trial % 9;
                for (int i = 0; i < n; ++i) keys[i] = i / run;
                std::vector<int> where = {0, n - 1, n / 2};
                while (static_cast<int>(where.size()) < loose_count + 3) {
                    where.push_back(static_cast<int>(rng() % static_cast<unsigned>(n)));
                }
                where.resize(static_cast<std::size_t>(loose_count));
                std::sort(where.begin(), where.end());
                where.erase(std::unique(where.begin(), where.end()), where.end());
                for (int w : where) {
                    keys[w] = trial % 4 == 0 ? (rng() & 1 ? INT_MIN : INT_MAX)
                                             : static_cast<int>(rng() % static_cast<unsigned>(n / run + 2)) - 1;
                }
                std::vector<KeyedPosition> got = pairs_of(keys), want = got;
                utils_sort::Loose loose;
                for (int w : where) loose.at[loose.count++] = got.data() + w;
                const auto bounds = std::minmax_element(keys.begin(), keys.end());
                utils_sort::introsort_presorted(got.data(), got.data() + n, utils_sort::twice_floor_log2(n),
                                                *bounds.first, *bounds.second, loose);
                library_sort(want.begin(), want.end(), by_key);
                ASSERT_EQ(positions(got), positions(want))
                    << "n=" << n << " runs of " << run << ", " << where.size() << " keys out of order";
            }
        }
    }
}

// Ranges of thinly spread keys are radix-sorted when no two are equal and
// left untouched when two are.
TEST(KeySort, DistinctRangesSortOnlyWithoutTies) {
    std::mt19937 rng(19);
    for (int len : {2, 17, 100, utils_sort::kDistinctMax - 1, utils_sort::kDistinctMax}) {
        std::vector<int> keys(static_cast<std::size_t>(len));
        for (int i = 0; i < len; ++i) keys[i] = static_cast<int>(rng() & ~1u) | 1;  // odd
        keys[0] = INT_MIN;
        keys[len - 1] = INT_MAX;
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        std::shuffle(keys.begin(), keys.end(), rng);
        std::vector<KeyedPosition> got = pairs_of(keys), want = got;
        ASSERT_TRUE(utils_sort::sort_if_distinct(got.data(), static_cast<int>(got.size())));
        library_sort(want.begin(), want.end(), by_key);
        ASSERT_EQ(positions(got), positions(want)) << "len=" << len;
        for (std::size_t where : {std::size_t{0}, keys.size() / 2, keys.size() - 1}) {
            std::vector<int> tied = keys;
            tied[where] = tied[(where + 1) % tied.size()];
            std::vector<KeyedPosition> untouched = pairs_of(tied), before = untouched;
            ASSERT_FALSE(utils_sort::sort_if_distinct(untouched.data(), static_cast<int>(untouched.size())));
            ASSERT_EQ(positions(untouched), positions(before)) << "len=" << len << " tie at " << where;
        }
    }
}

// The radix digits come from key - lo over the width of [lo, hi]: one to
// four passes of 1 to 11 bits, chosen by the width and the length.
TEST(KeySort, DistinctRangesSortWithinTheirBounds) {
    std::mt19937 rng(29);
    for (int len : {2, 17, 100, 255, 256, 1000, utils_sort::kDistinctMax}) {
        for (int bits : {11, 12, 16, 22, 23, 24, 27, 31, 32}) {
            for (long long lo : {-2147483647LL - 1, -5LL, 1000LL}) {
                const long long hi = std::min(lo + (1LL << bits) - 1, 2147483647LL);
                if (hi - lo + 1 < len) continue;
                // Distinct keys that reach both bounds.
                std::vector<int> keys = {static_cast<int>(lo), static_cast<int>(hi)};
                std::uniform_int_distribution<long long> pick(lo, hi);
                while (static_cast<int>(keys.size()) < len) {
                    keys.push_back(static_cast<int>(pick(rng)));
                    if (static_cast<int>(keys.size()) == len) {
                        std::sort(keys.begin(), keys.end());
                        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
                    }
                }
                std::shuffle(keys.begin(), keys.end(), rng);
                const std::string at = "len=" + std::to_string(len) + " bits=" + std::to_string(bits) +
                                       " lo=" + std::to_string(lo);
                std::vector<KeyedPosition> got = pairs_of(keys), want = got;
                ASSERT_TRUE(utils_sort::sort_if_distinct(got.data(), len, static_cast<int>(lo),
                                                         static_cast<int>(hi)))
                    << at;
                library_sort(want.begin(), want.end(), by_key);
                ASSERT_EQ(positions(got), positions(want)) << at;
                std::vector<int> tied = keys;
                tied[len - 1] = tied[0];
                std::vector<KeyedPosition> untouched = pairs_of(tied), before = untouched;
                ASSERT_FALSE(utils_sort::sort_if_distinct(untouched.data(), len, static_cast<int>(lo),
                                                          static_cast<int>(hi)))
                    << at;
                ASSERT_EQ(positions(untouched), positions(before)) << at;
            }
        }
    }
    // Bounds of a single value: two keys are a tie, one is sorted.
    std::vector<KeyedPosition> two = {{7, 0}, {7, 1}}, one = {{7, 0}};
    ASSERT_FALSE(utils_sort::sort_if_distinct(two.data(), 2, 7, 7));
    ASSERT_TRUE(utils_sort::sort_if_distinct(one.data(), 1, 7, 7));
}

// sort_by_key on keys spread over the int range with one tie, in ranges on
// both sides of the radix limit: the tie decides, std::sort's order results.
TEST(KeySort, ThinlySpreadKeysWithOneTieMatchStdSort) {
    std::mt19937 rng(23);
    const int m = utils_sort::kDistinctMax;
    for (int n : {17, 100, m - 1, m, m + 1, 2 * m + 1, 40000}) {
        for (int trial = 0; trial < 3; ++trial) {
            std::vector<int> keys(static_cast<std::size_t>(n));
            for (int& k : keys) k = static_cast<int>(rng());
            std::vector<KeyedPosition> want = pairs_of(keys), got = want;
            library_sort(want.begin(), want.end(), by_key);
            utils_sort::sort_by_key(got.data(), n);
            ASSERT_EQ(positions(got), positions(want)) << "n=" << n;
            for (int where : {0, n / 2, n - 1}) {
                std::vector<int> tied = keys;
                tied[where] = tied[static_cast<std::size_t>(rng() % static_cast<unsigned>(n))];
                std::vector<KeyedPosition> w = pairs_of(tied), g = w;
                library_sort(w.begin(), w.end(), by_key);
                utils_sort::sort_by_key(g.data(), n);
                ASSERT_EQ(positions(g), positions(w)) << "n=" << n << " tie at " << where;
            }
        }
    }
}
