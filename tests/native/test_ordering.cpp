// Permutation primitives and the key sort, called through the declarations of
// utils.hpp as a native caller reaches them.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "adversary.hpp"
#include "key_sort.hpp"
#include "literal_reorder.hpp"
#include "support.hpp"
#include "utils.hpp"

namespace {

// Pins down the exact results of the permutation calls on small hand-worked arrays, then sweeps
// reorder over generated key shapes and compares it with literal_reorder. In a sweep, keys from
// make_keys go through make_arrays, which attaches values and float data, and both routines sort
// copies of that one input before expect_same compares them. Cells past n hold sentinels, so a
// write beyond the count shows. Where floats must move unchanged they are compared as bits, since
// NaN does not equal itself and -0.0 equals 0.0. The two random sweeps each draw from one seeded
// generator, so their inputs depend on the order of shapes and sizes.
std::vector<int> iota(int n, int start = 0) {
    std::vector<int> v(static_cast<std::size_t>(n));
    std::iota(v.begin(), v.end(), start);
    return v;
}

// Runs f, which must throw std::length_error with the vector's message.
template <typename F>
void expect_negative_count_error(F f) {
    try {
        f();
        // Reached when f returns normally. The failure is non-fatal, so the caller still tries its
        // remaining counts; an exception of another type is not caught here and fails the whole
        // test.
        ADD_FAILURE() << "no exception";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), kNegativeCount);
    }
}

}  // namespace

// ---- range ------------------------------------------------------------------

TEST(Range, WritesTheIdentityAndNothingBeyondN) {
    std::vector<int> out(7, -9);
    EXPECT_EQ(range(out.data(), 5), 0);
    EXPECT_EQ(out, (std::vector<int>{0, 1, 2, 3, 4, -9, -9}));
}

TEST(Range, NonPositiveCountWritesNothing) {
    for (int n : {0, -3, INT_MIN}) {
        std::vector<int> out(3, -9);
        EXPECT_EQ(range(out.data(), n), 0);
        EXPECT_EQ(out, std::vector<int>(3, -9)) << "n=" << n;
        // A null pointer with the same count shows that the count is tested before the first
        // write.
        EXPECT_EQ(range(nullptr, n), 0);
    }
}

// ---- inverse ----------------------------------------------------------------

TEST(Inverse, ScattersPositionsIntoRanks) {
    // Rank p lands in cell order[p]: order[0] = 2 puts 0 in out[2], order[1] = 0 puts 1 in out[0],
    // order[2] = 1 puts 2 in out[1]. The fourth cell must keep its -1.
    std::vector<int> order{2, 0, 1};
    std::vector<float> out(4, -1.0f);
    EXPECT_EQ(inverse(order.data(), out.data(), nullptr, 3), 0);
    EXPECT_EQ(out, (std::vector<float>{1.0f, 2.0f, 0.0f, -1.0f}));
}

TEST(Inverse, SubsetMapsPositionsAndLeavesTheRestAlone) {
    std::vector<int> order{1, 2, 0};
    std::vector<int> subset{5, 7, 9};
    std::vector<float> out(11, -1.0f);
    EXPECT_EQ(inverse(order.data(), out.data(), subset.data(), 3), 0);
    // The target cell is subset[order[p]]: p = 0 goes through order 1 to column 7, p = 1 through
    // order 2 to column 9, and p = 2 through order 0 to column 5.
    std::vector<float> expected(11, -1.0f);
    expected[7] = 0.0f;
    expected[9] = 1.0f;
    expected[5] = 2.0f;
    EXPECT_EQ(out, expected);
}

TEST(Inverse, NonPositiveCountTouchesNoPointer) {
    for (int n : {0, -1, INT_MIN}) EXPECT_EQ(inverse(nullptr, nullptr, nullptr, n), 0);
}

TEST(Inverse, PositionNamedTwiceKeepsTheLargerRank) {
    // Position 1 gets rank 0 and later rank 2, so the last write wins, which fixes the order of
    // the scatter. Position 2 is not named and keeps -1.
    std::vector<int> order{1, 0, 1};
    std::vector<float> out(3, -1.0f);
    inverse(order.data(), out.data(), nullptr, 3);
    EXPECT_EQ(out, (std::vector<float>{1.0f, 2.0f, -1.0f}));
}

TEST(Inverse, RanksRoundToNearestFloat) {
    // Float holds integers exactly up to 2^24 = 16777216. The last rank, 16777217, lies halfway
    // between two floats and rounds to the even one, so the last two cells end up equal.
    const int n = 16777218;  // positions up to 2^24 + 1
    std::vector<int> order = iota(n);
    std::vector<float> out(static_cast<std::size_t>(n), -1.0f);
    inverse(order.data(), out.data(), nullptr, n);
    EXPECT_EQ(out[16777215], 16777215.0f);
    EXPECT_EQ(out[16777216], 16777216.0f);
    EXPECT_EQ(out[16777217], 16777216.0f);
}

// ---- swap -------------------------------------------------------------------

TEST(Swap, GathersIntsThroughThePermutation) {
    struct Case {
        std::vector<int> perm, expected;
    };
    // Each result cell i takes the old dst[perm[i]]. With {0, 0, 1}, cell 2 must be the old 20; a
    // left-to-right overwrite without a copy would read the 10 just stored in cell 1.
    for (const Case& c : {Case{{2, 0, 1}, {30, 10, 20}}, Case{{0, 0, 1}, {10, 10, 20}},
                          Case{{2, 2, 2}, {30, 30, 30}}, Case{{0, 1, 2}, {10, 20, 30}}}) {
        std::vector<int> dst{10, 20, 30, 40};
        EXPECT_EQ(swap(dst.data(), const_cast<int*>(c.perm.data()), 3), 0);
        std::vector<int> expected = c.expected;
        expected.push_back(40);  // past n
        EXPECT_EQ(dst, expected) << "perm " << ::testing::PrintToString(c.perm);
    }
}

TEST(Swap, FloatsMoveAsBitPatterns) {
    const float quiet_nan = from_bits(0x7fc12345u);
    const float signalling_nan = from_bits(0x7fa00001u);
    const float negative_nan = from_bits(0xffc00007u);
    std::vector<float> dst{quiet_nan, -0.0f, 1.5f, signalling_nan, negative_nan,
                           -std::numeric_limits<float>::infinity()};
    // Taken before the call because swap overwrites dst. Bits also reveal a signalling NaN turned
    // quiet or a lost sign, which a comparison of values would miss.
    std::vector<std::uint32_t> before = bits(dst);
    std::vector<int> perm{1, 2, 0, 5, 3, 4};
    EXPECT_EQ(swap(dst.data(), perm.data(), 6), 0);
    EXPECT_EQ(bits(dst), (std::vector<std::uint32_t>{before[1], before[2], before[0], before[5],
                                                     before[3], before[4]}));
    EXPECT_EQ(bits(dst[0]), 0x80000000u);  // -0.0 stays negative
}

TEST(Swap, RepeatedIndicesInFloatPermutationCopyOneElement) {
    std::vector<float> dst{-0.0f, 2.0f, from_bits(0x7fc00001u)};
    // Element 2 is copied twice, element 0 moves to the end and 2.0f disappears, so perm need not
    // be a true permutation.
    std::vector<int> perm{2, 2, 0};
    swap(dst.data(), perm.data(), 3);
    EXPECT_EQ(bits(dst), (std::vector<std::uint32_t>{0x7fc00001u, 0x7fc00001u, 0x80000000u}));
}

TEST(Swap, ZeroCountReadsNothing) {
    // The casts choose between the int and float overloads; a bare nullptr would fit both.
    EXPECT_EQ(swap(static_cast<int*>(nullptr), nullptr, 0), 0);
    EXPECT_EQ(swap(static_cast<float*>(nullptr), nullptr, 0), 0);
}

TEST(Swap, NegativeCountRaisesLengthErrorAndLeavesDstAlone) {
    std::vector<int> ints{10, 20, 30};
    std::vector<float> floats{1.0f, -0.0f};
    std::vector<int> perm{0, 0, 0};
    for (int n : {-1, INT_MIN}) {
        expect_negative_count_error([&] { swap(ints.data(), perm.data(), n); });
        expect_negative_count_error([&] { swap(floats.data(), perm.data(), n); });
    }
    EXPECT_EQ(ints, (std::vector<int>{10, 20, 30}));
    EXPECT_EQ(bits(floats), (std::vector<std::uint32_t>{bits(1.0f), 0x80000000u}));
}

// ---- reorder ----------------------------------------------------------------

namespace {

// The parallel arrays of one reorder call, sentinels included, so the vectors are two longer than
// the n passed to the call.
struct Arrays {
    std::vector<int> keys, values;
    std::vector<float> data;
};

// Unique values and data identify each entry's position before the call;
// two sentinels past n in every array must survive.
Arrays make_arrays(const std::vector<int>& keys) {
    int n = static_cast<int>(keys.size());
    // Values start at 1000, so entry i carries 1000 + i and tied keys can still be told apart
    // after the sort.
    Arrays a{keys, iota(n, 1000), {}};
    // Adding i gives each entry its own signalling NaN pattern. This holds at the largest n used
    // here, 1000000, because the sum stays below the quiet NaNs that begin at 0x7fc00000.
    for (int i = 0; i < n; ++i) a.data.push_back(from_bits(0x7f800001u + i));  // NaN payloads
    // Appended after n was taken. The pair is in descending order, so a sort that ran past n would
    // disturb it.
    a.keys.insert(a.keys.end(), {-7, -8});
    a.values.insert(a.values.end(), {-7, -8});
    a.data.insert(a.data.end(), {-0.0f, -8.0f});
    return a;
}

void expect_same(const Arrays& got, const Arrays& want, const std::string& what) {
    // A failed ASSERT leaves just this function, so callers that must stop wrap the whole check in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(got.keys, want.keys) << what;
    ASSERT_EQ(got.values, want.values) << what;
    ASSERT_EQ(bits(got.data), bits(want.data)) << what;
}

// reorder and the literal index sort on the same input, with and without
// data; the result without data must equal the one with it.
void check_against_literal(const std::vector<int>& keys, const std::string& what) {
    int n = static_cast<int>(keys.size());
    // All three are copies of the unsorted input, made before the oracle sorts want in place.
    Arrays want = make_arrays(keys), got = want, got_no_data = want;
    literal_reorder(want.keys.data(), want.values.data(), n, want.data.data());
    ASSERT_EQ(reorder(got.keys.data(), got.values.data(), n, got.data.data()), 0);
    expect_same(got, want, what + " with data");
    reorder(got_no_data.keys.data(), got_no_data.values.data(), n, nullptr);
    // Without data the call has no floats to move, so the expected ones are filled in and the
    // comparison judges keys and values alone.
    got_no_data.data = want.data;
    expect_same(got_no_data, want, what + " without data");
}

}  // namespace

TEST(Reorder, CasesWithFixedTieOrder) {
    struct Case {
        const char* name;
        std::vector<int> keys, values;  // values after the call, starting from 0, 1, ...
    };
    std::vector<int> alternating(17);
    // Even positions hold 0 and odd ones 1, so the expected order lists the nine even positions
    // first and then the eight odd ones, each group in the order the sort leaves its ties.
    for (int i = 0; i < 17; ++i) alternating[i] = i % 2;
    const Case cases[] = {
        {"three keys", {3, 1, 2}, {1, 2, 0}},
        {"signed order", {0, -1, INT_MIN, INT_MAX}, {2, 1, 0, 3}},
        {"ties up to 16 keep their order", {2, 1, 2, 1}, {1, 3, 0, 2}},
        {"16 equal keys", std::vector<int>(16, 5), iota(16)},
        {"17 equal keys", std::vector<int>(17, 5),
         {8, 16, 15, 14, 13, 12, 11, 10, 9, 0, 7, 6, 5, 4, 3, 2, 1}},
        {"20 equal keys", std::vector<int>(20, -5),
         {10, 19, 18, 17, 16, 15, 14, 13, 12, 11, 0, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
        {"17 alternating keys", alternating,
         {8, 16, 14, 12, 10, 0, 6, 4, 2, 7, 5, 9, 11, 3, 13, 15, 1}},
    };
    for (const Case& c : cases) {
        int n = static_cast<int>(c.keys.size());
        std::vector<int> keys = c.keys, values = iota(n);
        std::vector<float> data;
        // Data is half the starting position, which float holds exactly, so each cell can be
        // traced back: keys {3, 1, 2} end with values {1, 2, 0} and data {0.5, 1, 0}.
        for (int i = 0; i < n; ++i) data.push_back(0.5f * i);
        ASSERT_EQ(reorder(keys.data(), values.data(), n, data.data()), 0);
        EXPECT_EQ(values, c.values) << c.name;
        std::vector<int> sorted_keys = c.keys;
        std::sort(sorted_keys.begin(), sorted_keys.end());
        EXPECT_EQ(keys, sorted_keys) << c.name;
        for (int p = 0; p < n; ++p) {
            // Values began as 0, 1, ..., so values[p] is the original position of the entry now at
            // p and must lead back to its key.
            EXPECT_EQ(keys[p], c.keys[values[p]]) << c.name << " p=" << p;
            EXPECT_EQ(data[p], 0.5f * values[p]) << c.name << " p=" << p;
        }
        // The oracle itself must give the same orders.
        std::vector<int> literal_keys = c.keys, literal_values = iota(n);
        literal_reorder(literal_keys.data(), literal_values.data(), n, nullptr);
        EXPECT_EQ(literal_values, c.values) << c.name << " (literal)";
    }
}

TEST(Reorder, ZeroCountTouchesNoPointer) {
    EXPECT_EQ(reorder(nullptr, nullptr, 0, nullptr), 0);
    // The keys are out of order on purpose: sorting despite the zero count would change them.
    std::vector<int> keys{2, 1}, values{0, 1};
    EXPECT_EQ(reorder(keys.data(), values.data(), 0, nullptr), 0);
    EXPECT_EQ(keys, (std::vector<int>{2, 1}));
    EXPECT_EQ(values, (std::vector<int>{0, 1}));
}

TEST(Reorder, NegativeCountRaisesLengthErrorAndChangesNothing) {
    Arrays a = make_arrays({3, 1, 2});
    const Arrays before = a;
    for (int n : {-1, INT_MIN}) {
        expect_negative_count_error([&] { reorder(a.keys.data(), a.values.data(), n, nullptr); });
        expect_negative_count_error(
            [&] { reorder(a.keys.data(), a.values.data(), n, a.data.data()); });
    }
    expect_same(a, before, "after negative counts");
}

TEST(Reorder, DataMovesAsBitPatterns) {
    std::vector<int> keys{3, 1, 2, 0}, values{0, 1, 2, 3};
    std::vector<float> data{from_bits(0x7fa00001u), -0.0f, from_bits(0xffc0beefu),
                            std::numeric_limits<float>::infinity()};
    std::vector<std::uint32_t> before = bits(data);
    reorder(keys.data(), values.data(), 4, data.data());
    // Key 0 came from position 3 and key 3 from position 0, so the outer patterns trade places
    // while the middle two stay.
    EXPECT_EQ(bits(data), (std::vector<std::uint32_t>{before[3], before[1], before[2], before[0]}));
}

namespace {

// Key arrays of one shape, drawn with a fixed seed.
std::vector<int> make_keys(const std::string& shape, int n, std::mt19937& rng) {
    std::vector<int> keys(static_cast<std::size_t>(n));
    // Refills the whole array from the caller's generator, which moves on, so repeated calls with
    // one shape give different keys.
    auto uniform = [&](int lo, int hi) {
        std::uniform_int_distribution<int> d(lo, hi);
        for (int& k : keys) k = d(rng);
    };
    if (shape == "two values") uniform(0, 1);
    else if (shape == "three values") uniform(-1, 1);
    else if (shape == "0..7") uniform(0, 7);
    else if (shape == "0..999") uniform(0, 999);
    else if (shape == "full int32") uniform(INT_MIN, INT_MAX);
    else if (shape == "extremes") {
        std::uniform_int_distribution<int> pick(0, 3);
        // The distance between the two ends does not fit in int, so an order computed by
        // subtracting keys would go wrong here.
        const int ends[] = {INT_MIN, INT_MIN + 1, INT_MAX - 1, INT_MAX};
        for (int& k : keys) k = ends[pick(rng)];
    } else if (shape == "sorted" || shape == "reversed") {
        uniform(-1000, 1000);
        std::sort(keys.begin(), keys.end());
        if (shape == "reversed") std::reverse(keys.begin(), keys.end());
    } else if (shape == "sorted unique") keys = iota(n, -n / 2);
    else if (shape == "reversed unique") {
        keys = iota(n);
        std::reverse(keys.begin(), keys.end());
    } else if (shape == "unique") {
        keys = iota(n);
        std::shuffle(keys.begin(), keys.end(), rng);
    } else if (shape == "constant") std::fill(keys.begin(), keys.end(), 42);
    else if (shape == "organ pipe") {
        // Rises to the middle and falls again: n = 5 gives 0, 1, 2, 1, 0, so values come in pairs
        // from the two ends.
        for (int i = 0; i < n; ++i) keys[i] = std::min(i, n - 1 - i);
    } else if (shape == "sorted runs with ties") {
        uniform(0, 50);
        // Sorts full blocks of 100 and leaves a shorter tail as drawn: n = 250 gives two sorted
        // runs and 50 unsorted keys, and below 100 nothing is sorted.
        for (int i = 0; i + 100 <= n; i += 100) std::sort(keys.begin() + i, keys.begin() + i + 100);
    } else {
        // Non-fatal, so a sweep would go on with all-zero keys.
        ADD_FAILURE() << "unknown shape " << shape;
    }
    return keys;
}

// Each name must match a branch of make_keys exactly. Inserting a shape that draws numbers changes
// the keys of the shapes after it.
const char* const kShapes[] = {"two values", "three values", "0..7",     "0..999",
                               "full int32", "extremes",     "sorted",   "reversed",
                               "sorted unique", "reversed unique", "unique", "constant",
                               "organ pipe", "sorted runs with ties"};

}  // namespace

TEST(Reorder, MatchesTheLiteralIndexSortOnSmallInputs) {
    std::mt19937 rng(1);
    for (const char* shape : kShapes) {
        for (int n = 0; n <= 300; ++n) {
            // Small sizes get eight draws, making 41 * 8 + 260 = 588 inputs per shape. Shapes that
            // draw nothing simply repeat the same keys.
            int repeats = n <= 40 ? 8 : 1;
            for (int r = 0; r < repeats; ++r) {
                ASSERT_NO_FATAL_FAILURE(check_against_literal(
                    make_keys(shape, n, rng), std::string(shape) + " n=" + std::to_string(n)));
            }
        }
    }
}

TEST(Reorder, MatchesTheLiteralIndexSortOnLargeInputs) {
    std::mt19937 rng(2);
    for (const char* shape : kShapes) {
        for (int n : {1000, 4099, 100000, 1000000}) {
            ASSERT_NO_FATAL_FAILURE(check_against_literal(
                make_keys(shape, n, rng), std::string(shape) + " n=" + std::to_string(n)));
        }
    }
}

// The adversary's permutation takes the key-indexed table; spread over 3n
// values it stays distinct but beyond the table, and halved it holds ties:
// both run out of depth, which the heap sort counter shows.
TEST(Reorder, MatchesTheLiteralIndexSortWhenDepthRunsOut) {
    for (int n : {100, 1000, 20000}) {
        const std::vector<int> permutation = adversary_keys(n);
        std::vector<int> spread = permutation, thirds = permutation;
        for (int& k : spread) k *= 3;
        // Integer division makes neighbouring keys tie: 3, 4 and 5 all become 1.
        for (int& k : thirds) k /= 3;
        const struct {
            const char* name;
            std::vector<int> keys;
            bool reaches_heap_sort;
        } cases[] = {
            {"permutation", permutation, false},
            {"spread over 3n", spread, true},
            {"halved", tied_adversary_keys(n), true},
            {"thirds", thirds, false},
        };
        for (const auto& c : cases) {
            const std::string what = std::string("adversarial, ") + c.name + ", n=" + std::to_string(n);
            // The counter runs on across calls, so its growth is what counts. The check calls
            // reorder with and without data, and a rise in either is enough.
            const long before = utils_sort::heap_sorts;
            ASSERT_NO_FATAL_FAILURE(check_against_literal(c.keys, what));
            // A false flag makes no claim about the counter; such a case is checked for its result
            // alone.
            if (c.reaches_heap_sort) {
                EXPECT_GT(utils_sort::heap_sorts, before) << what;
            }
        }
    }
}
