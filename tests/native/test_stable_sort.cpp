// The stable key sort (core/stable_sort.hpp) against its plain twin, a
// std::stable_sort of (key, position) pairs by key, on one thread and on
// teams: every key shape that picks one of its methods (the shortcuts, the
// merge of two to four runs, and of two where one lies, the radix sort in
// one to four digits),
// sizes on both sides of the size that starts a team, and the helpers that
// keep a racing writer's keys from becoming indices.
//
// ThreadSanitizer runs this suite too; there the sizes and thread counts
// are cut down.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "stable_sort.hpp"
#include "support.hpp"
#include "threaded.hpp"

namespace {

constexpr int kTeamMinKeys = 1 << 17;  // kThreadedMinKeys in core/threaded.cpp

std::vector<int> uniform(int n, std::mt19937& g, int lo, int hi) {
    std::uniform_int_distribution<int> pick(lo, hi);
    std::vector<int> k(static_cast<std::size_t>(n));
    for (int& x : k) x = pick(g);
    return k;
}

std::vector<int> sorted_uniform(int n, std::mt19937& g, int lo, int hi) {
    std::vector<int> k = uniform(n, g, lo, hi);
    std::sort(k.begin(), k.end());
    return k;
}

// Concatenated runs of ties, each sorted, the odd ones descending with ties
// (two runs each for a scan, as each descends only strictly between ties).
std::vector<int> runs_of(int n, int runs, std::mt19937& g, bool descending) {
    std::vector<int> k;
    for (int r = 0; r < runs; ++r) {
        const int len = n / runs + (r < n % runs ? 1 : 0);
        std::vector<int> part = sorted_uniform(len, g, 0, 99);
        if (descending && r % 2 == 1) std::reverse(part.begin(), part.end());
        k.insert(k.end(), part.begin(), part.end());
    }
    return k;
}

struct Shape {
    const char* name;
    std::vector<int> (*make)(int n, std::mt19937& g);
};

const Shape kShapes[] = {
    {"permutation",
     [](int n, std::mt19937& g) {
         std::vector<int> k(static_cast<std::size_t>(n));
         std::iota(k.begin(), k.end(), 0);
         std::shuffle(k.begin(), k.end(), g);
         return k;
     }},
    {"full int range", [](int n, std::mt19937& g) { return uniform(n, g, INT_MIN, INT_MAX); }},
    {"0..9", [](int n, std::mt19937& g) { return uniform(n, g, 0, 9); }},
    {"0..2047 (one digit)", [](int n, std::mt19937& g) { return uniform(n, g, 0, 2047); }},
    {"0..2048 (two digits)", [](int n, std::mt19937& g) { return uniform(n, g, 0, 2048); }},
    {"0..2^22 (three digits)", [](int n, std::mt19937& g) { return uniform(n, g, 0, 1 << 22); }},
    {"INT_MIN and INT_MAX", [](int n, std::mt19937& g) {
         std::vector<int> k = uniform(n, g, 0, 1);
         for (int& x : k) x = x ? INT_MAX : INT_MIN;
         return k;
     }},
    {"sorted with ties", [](int n, std::mt19937& g) { return sorted_uniform(n, g, 0, n / 8 + 1); }},
    {"sorted, one descent", [](int n, std::mt19937& g) {
         std::vector<int> k = sorted_uniform(n, g, 0, n / 8 + 1);
         if (n > 2) k[n / 2] = -1;
         return k;
     }},
    {"strictly decreasing", [](int n, std::mt19937&) {
         std::vector<int> k(static_cast<std::size_t>(n));
         for (int i = 0; i < n; ++i) k[i] = 3 * (n - i);
         return k;
     }},
    {"decreasing with ties", [](int n, std::mt19937& g) {
         std::vector<int> k = sorted_uniform(n, g, -50, 50);
         std::reverse(k.begin(), k.end());
         return k;
     }},
    {"constant",
     [](int n, std::mt19937&) { return std::vector<int>(static_cast<std::size_t>(n), 7); }},
    {"organ pipe", [](int n, std::mt19937&) {
         std::vector<int> k(static_cast<std::size_t>(n));
         for (int i = 0; i < n; ++i) k[i] = std::min(i, n - 1 - i);
         return k;
     }},
    {"organ pipe of a wide range", [](int n, std::mt19937&) {
         std::vector<int> k(static_cast<std::size_t>(n));
         for (int i = 0; i < n; ++i) k[i] = std::min(i, n - 1 - i) * 4099 - (1 << 30);
         return k;
     }},
    {"two rising runs", [](int n, std::mt19937& g) { return runs_of(n, 2, g, false); }},
    {"falling, then rising", [](int n, std::mt19937& g) {
         std::vector<int> k = sorted_uniform(n, g, 0, n / 4 + 1);
         for (int i = 0; i < n / 2; ++i) k[i] = n / 2 - i;
         std::sort(k.begin() + n / 2, k.end());
         return k;
     }},
    {"two falling runs", [](int n, std::mt19937&) {
         std::vector<int> k(static_cast<std::size_t>(n));
         for (int i = 0; i < n; ++i) k[i] = i < n / 2 ? n / 2 - i : 2 * n - i;
         return k;
     }},
    {"three rising runs", [](int n, std::mt19937& g) { return runs_of(n, 3, g, false); }},
    {"rising and falling runs", [](int n, std::mt19937& g) { return runs_of(n, 2, g, true); }},
    {"five rising runs", [](int n, std::mt19937& g) { return runs_of(n, 5, g, false); }},
};

// The plain twin: positions stably sorted by key, then gathered.
struct Sorted {
    std::vector<int> keys, values;
    std::vector<std::uint32_t> data_bits;
};

Sorted reference(const std::vector<int>& keys, const std::vector<int>& values,
                 const std::vector<float>& data, int n) {
    std::vector<std::pair<int, int>> pairs(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) pairs[i] = {keys[i], i};
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    Sorted s{keys, values, std::vector<std::uint32_t>(data.size())};
    if (!data.empty()) std::memcpy(s.data_bits.data(), data.data(), data.size() * sizeof(float));
    for (int p = 0; p < n; ++p) {
        s.keys[p] = pairs[p].first;
        s.values[p] = values[pairs[p].second];
        std::memcpy(&s.data_bits[p], &data[pairs[p].second], sizeof(float));
    }
    return s;
}

// Both forms, with and without data, on each shape, size and thread count
// (1: the one-thread form itself); keys and values three longer than n,
// their tails left as they were. Data holds NaN payloads and -0.0.
void expect_stable(const std::vector<int>& sizes, const std::vector<int>& thread_counts) {
    for (const Shape& shape : kShapes) {
        for (int n : sizes) {
            std::mt19937 g(static_cast<unsigned>(n) * 31u + 5u);
            std::vector<int> keys = shape.make(n + 3, g);
            std::vector<int> values(static_cast<std::size_t>(n) + 3);
            std::iota(values.begin(), values.end(), 1000);
            std::shuffle(values.begin(), values.end(), g);
            std::vector<float> data(static_cast<std::size_t>(n));
            for (int i = 0; i < n; ++i) {
                const std::uint32_t bits = i % 5 == 0 ? 0x7fc00000u + i : i % 7 == 0 ? 0x80000000u
                                                                                  : g();
                std::memcpy(&data[i], &bits, sizeof(float));
            }
            const Sorted want = reference(keys, values, data, n);
            for (int threads : thread_counts) {
                for (bool with_data : {false, true}) {
                    std::vector<int> k = keys, v = values;
                    std::vector<float> d = data;
                    float* dp = with_data ? d.data() : nullptr;
                    if (threads == 1) {
                        utils_stable::stable_reorder(k.data(), v.data(), n, dp);
                    } else {
                        stable_reorder_threaded(k.data(), v.data(), n, dp, threads);
                    }
                    const std::string where = std::string(shape.name) + ", n = " +
                                              std::to_string(n) + ", threads " +
                                              std::to_string(threads) +
                                              (with_data ? ", with data" : "");
                    ASSERT_EQ(k, want.keys) << where;
                    ASSERT_EQ(v, want.values) << where;
                    if (with_data) {
                        std::vector<std::uint32_t> bits(d.size());
                        if (!d.empty()) {
                            std::memcpy(bits.data(), d.data(), d.size() * sizeof(float));
                        }
                        ASSERT_EQ(bits, want.data_bits) << where;
                    }
                }
            }
        }
    }
}

}  // namespace

TEST(StableSort, OneThreadMatchesAStableSortOfPairs) {
    expect_stable({0, 1, 2, 3, 4, 17, 100, 1000, 70001}, {1});
}

TEST(StableSort, TeamsMatchAStableSortOfPairs) {
#ifdef UTILS_TSAN
    expect_stable({kTeamMinKeys + 1}, {3});
#else
    expect_stable({kTeamMinKeys - 1, kTeamMinKeys, 300001}, {2, 3, 4, 15});
#endif
}

#ifndef UTILS_TSAN
// From 2^19 keys on, ranges of more than one pass take narrower digits.
TEST(StableSort, LargeInputsMatchAStableSortOfPairs) {
    expect_stable({utils_stable::kLargeCount, utils_stable::kLargeCount + 77}, {1, 4, 15});
}
#endif

// The runs of find_turns and runs_from_turns are those of a scan that
// takes runs left to right, each rising (ties kept) or strictly falling as
// its first two keys say, on one thread and from a team's chunks.
TEST(StableSort, RunsAreThoseOfAScanFromTheLeft) {
    std::mt19937 g(11);
    for (int trial = 0; trial < 3000; ++trial) {
        const int n = 3 + static_cast<int>(g() % 60);
        std::vector<int> k = uniform(n, g, 0, 3);
        std::vector<utils_stable::Run> want;
        for (int s = 0; s < n;) {
            int e = s + 1;
            const bool down = e < n && k[e] < k[s];
            while (e < n && (down ? k[e] < k[e - 1] : k[e] >= k[e - 1])) ++e;
            want.push_back({s, e, down});
            s = e;
        }
        int turns[64];
        const int t = utils_stable::find_turns(k.data(), 2, n, turns, 64);
        ASSERT_LE(t, 64);
        utils_stable::Run got[64];
        const int r = utils_stable::runs_from_turns(k.data(), n, turns, t, got, 64);
        ASSERT_EQ(r, static_cast<int>(want.size())) << "trial " << trial;
        for (int q = 0; q < r; ++q) {
            EXPECT_EQ(got[q].begin, want[q].begin) << "trial " << trial << ", run " << q;
            EXPECT_EQ(got[q].end, want[q].end) << "trial " << trial << ", run " << q;
            // The direction of a single last key does not matter.
            if (got[q].end - got[q].begin > 1) {
                EXPECT_EQ(got[q].descending, want[q].descending) << "trial " << trial;
            }
        }
        // More turns than room, and more runs than allowed, are told.
        EXPECT_EQ(utils_stable::find_turns(k.data(), 2, n, turns, 0), t > 0 ? 1 : 0);
        if (r > 1) {
            EXPECT_EQ(utils_stable::runs_from_turns(k.data(), n, turns, t, got, r - 1), r);
        }
    }
}

TEST(StableSort, ChunksOfATeamFindTheSameRuns) {
    const int n = 4 * utils_stable::kGrain + 3;
    std::mt19937 g(3);
    std::vector<int> k = runs_of(n, 4, g, false);
    const utils_stable::Digits d = utils_stable::digits_for(1 << 22, n);  // two passes or more
    utils_stable::Run alone[utils_stable::kMostRuns], shared[utils_stable::kMostRuns];
    utils_stable::Team one(1), team(3);
    const int r = utils_stable::runs_worth_merging(one, k.data(), n, d, alone);
    ASSERT_GT(r, 1);
    ASSERT_EQ(utils_stable::runs_worth_merging(team, k.data(), n, d, shared), r);
    for (int q = 0; q < r; ++q) {
        EXPECT_EQ(alone[q].begin, shared[q].begin);
        EXPECT_EQ(alone[q].end, shared[q].end);
        EXPECT_EQ(alone[q].descending, shared[q].descending);
    }
}

// The pieces of a merge cover its output once and stay inside both runs,
// also when the runs are not in order (keys rewritten by a racing writer
// after the runs were found), so that no merge reads or writes outside.
TEST(StableSort, MergePiecesStayInsideRunsOutOfOrder) {
    std::mt19937 g(5);
    for (int trial = 0; trial < 500; ++trial) {
        const int nl = static_cast<int>(g() % 300), nr = static_cast<int>(g() % 300);
        const bool ordered = trial % 2 == 0;
        std::vector<utils_stable::Pair> l(static_cast<std::size_t>(nl) + 1),
            r(static_cast<std::size_t>(nr) + 1);
        for (auto* side : {&l, &r}) {
            for (auto& e : *side) e = {static_cast<std::uint32_t>(g() % 50), 0};
            if (ordered) {
                std::sort(side->begin(), side->end(),
                          [](const auto& a, const auto& b) { return a.key < b.key; });
            }
        }
        std::vector<utils_stable::MergePiece<utils_stable::Pair>> pieces;
        const int parts = 1 + static_cast<int>(g() % 9);
        utils_stable::cut_merge(l.data(), nl, r.data(), nr, 10, parts, pieces);
        ASSERT_EQ(static_cast<int>(pieces.size()), parts);
        int out = 10, i = 0, j = 0;
        for (const auto& p : pieces) {
            ASSERT_EQ(p.out, out) << "trial " << trial;
            ASSERT_EQ(p.i, i);
            ASSERT_EQ(p.j, j);
            ASSERT_LE(p.i, p.il);
            ASSERT_LE(p.j, p.jr);
            ASSERT_LE(p.il, nl);
            ASSERT_LE(p.jr, nr);
            out += (p.il - p.i) + (p.jr - p.j);
            i = p.il;
            j = p.jr;
        }
        EXPECT_EQ(i, nl);
        EXPECT_EQ(j, nr);
        EXPECT_EQ(out, 10 + nl + nr);
    }
}

// Each span of offsets takes the fewest digits of equal width that cover
// its bits: of at most 11 bits, or of at most 8 from 2^19 keys on when one
// pass is not enough.
TEST(StableSort, DigitsCoverTheKeyRange) {
    for (int n : {1000, utils_stable::kLargeCount - 1, utils_stable::kLargeCount}) {
        for (std::uint32_t span : {1u, 9u, 2047u, 2048u, 4194303u, 4194304u, 0xffffffffu}) {
            const utils_stable::Digits d = utils_stable::digits_for(span, n);
            const int width = 32 - __builtin_clz(span);
            const int most = width > 11 && n >= utils_stable::kLargeCount ? 8 : 11;
            const std::string where = "span " + std::to_string(span) + ", n = " + std::to_string(n);
            EXPECT_EQ(d.passes, (width + most - 1) / most) << where;
            EXPECT_LE(d.bits, most) << where;
            EXPECT_GE(d.passes * d.bits, width) << where;
            EXPECT_LT((d.passes - 1) * d.bits, width) << where;
            EXPECT_LE(d.passes, utils_stable::kMaxPasses) << where;
        }
    }
}
