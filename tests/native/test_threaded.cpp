// The threaded kernels of core/threaded.hpp against the one-thread kernels
// that they must reproduce bit for bit: reorder_threaded() against reorder()
// and fill_quadrate_threaded() against fill_quadrate() (core/utils.hpp), on
// every key shape that selects a path of the sort, at sizes on both sides of
// the size that starts a team, for several thread counts.
//
// ThreadSanitizer runs this suite too (tools/run-tests), about ten times
// slower: there the shapes and thread counts are cut down, and the sizes
// kept to those that start a team.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "adversary.hpp"
#include "child_process.hpp"
#include "key_sort.hpp"
#include "nearest.hpp"
#include "reorder_paths.hpp"
#include "support.hpp"
#include "threaded.hpp"
#include "utils.hpp"

namespace {

// The sizes from which the kernels start a team: kThreadedMinKeys keys and
// kThreadedMinCells cells in core/threaded.cpp. The cases below straddle
// them, and Threaded.WorkersThatCannotStartLeaveTheArraysAsTheyWere (run as
// root) fails when they move, so that these follow.
constexpr int kTeamMinKeys = 1 << 17;
constexpr long long kTeamMinCells = 1 << 20;
// Keys enough that the whole team partitions the first ranges and the two
// after them (ranges above a quarter of the keys and above 2^17), with
// nine members (one per 2^15 keys).
constexpr int kTeamPartitionKeys = 300000;

// ---- Key shapes ----------------------------------------------------------------

std::vector<int> increasing(int n, int start, int step) {
    std::vector<int> k(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) k[i] = start + i * step;
    return k;
}

std::vector<int> uniform(int n, std::mt19937& g, int lo, int hi) {
    std::uniform_int_distribution<int> pick(lo, hi);
    std::vector<int> k(static_cast<std::size_t>(n));
    for (int& x : k) x = pick(g);
    return k;
}

struct Shape {
    const char* name;
    std::vector<int> (*make)(int n, std::mt19937& g);
};

// Each shape takes a different path of reorder(): the linear shortcuts
// (increasing, decreasing, all equal), the table of distinct keys (and its
// way out at a tie, to the exact sort), the presorted partitions, the exact
// sort with and without its distinct-key shortcut for subranges, and the
// heap sort fallback. The two "one ..." shapes break a shortcut at n / 2,
// where two ranges of the team's pass over the keys meet when it makes an
// even number of them.
const Shape kShapes[] = {
    {"permutation",
     [](int n, std::mt19937& g) {
         std::vector<int> k = increasing(n, 0, 1);
         std::shuffle(k.begin(), k.end(), g);
         return k;
     }},
    {"permutation, one tie",
     [](int n, std::mt19937& g) {
         std::vector<int> k = increasing(n, 0, 1);
         std::shuffle(k.begin(), k.end(), g);
         k[n / 3] = k[2 * (n / 3)];
         return k;
     }},
    {"full int range", [](int n, std::mt19937& g) { return uniform(n, g, INT_MIN, INT_MAX); }},
    {"0..9", [](int n, std::mt19937& g) { return uniform(n, g, 0, 9); }},
    {"0..999", [](int n, std::mt19937& g) { return uniform(n, g, 0, 999); }},
    {"0..1", [](int n, std::mt19937& g) { return uniform(n, g, 0, 1); }},
    {"sorted", [](int n, std::mt19937&) { return increasing(n, -n, 3); }},
    {"sorted with ties",
     [](int n, std::mt19937& g) {
         std::vector<int> k(static_cast<std::size_t>(n));
         std::bernoulli_distribution step(0.3);
         for (int i = 1; i < n; ++i) k[i] = k[i - 1] + step(g);
         return k;
     }},
    {"reversed", [](int n, std::mt19937&) { return increasing(n, 2 * n, -2); }},
    {"constant", [](int n, std::mt19937&) { return std::vector<int>(static_cast<std::size_t>(n), 42); }},
    {"organ pipe",
     [](int n, std::mt19937&) {
         std::vector<int> k(static_cast<std::size_t>(n));
         for (int i = 0; i < n; ++i) k[i] = std::min(i, n - 1 - i);
         return k;
     }},
    {"distinct over 1.5n values",
     [](int n, std::mt19937& g) {
         std::vector<int> pool = increasing(n + n / 2, -n / 3, 1);
         std::shuffle(pool.begin(), pool.end(), g);
         pool.resize(static_cast<std::size_t>(n));
         return pool;
     }},
    {"sorted, one descent at n/2",
     [](int n, std::mt19937&) {
         std::vector<int> k = increasing(n, 0, 2);
         std::swap(k[n / 2 - 1], k[n / 2]);
         return k;
     }},
    {"reversed, one tie at n/2",
     [](int n, std::mt19937&) {
         std::vector<int> k = increasing(n, n, -1);
         k[n / 2] = k[n / 2 - 1];
         return k;
     }},
    {"tied adversary", [](int n, std::mt19937&) { return tied_adversary_keys(n); }},
};

const Shape& shape_named(const std::string& name) {
    for (const Shape& shape : kShapes) {
        if (shape.name == name) return shape;
    }
    throw std::invalid_argument("no key shape " + name);
}

// ---- Arrays and their comparison -----------------------------------------------

constexpr int kKeySentinel = -987654321;
constexpr int kValueSentinel = 123456789;
const std::uint32_t kDataSentinel = 0xffa5a5a5u;  // a negative NaN

// The arrays of one call: n keys, values that name each entry's position,
// and data that do so too, as NaN payloads of both signs, with -0.0 and
// +0.0 among them; one sentinel past n in each array.
struct Arrays {
    std::vector<int> keys, values;
    std::vector<float> data;
};

Arrays arrays_for(const std::vector<int>& keys) {
    const int n = static_cast<int>(keys.size());
    Arrays a{keys, std::vector<int>(static_cast<std::size_t>(n)),
             std::vector<float>(static_cast<std::size_t>(n))};
    std::iota(a.values.begin(), a.values.end(), -n / 2);
    for (int i = 0; i < n; ++i) {
        const std::uint32_t payload = 1u + static_cast<std::uint32_t>(i);  // below 2^22
        std::uint32_t b = (i & 1 ? 0xff800000u : 0x7f800000u) | (i & 2 ? 0x400000u : 0u) | payload;
        if (i % 101 == 5) b = 0x80000000u;       // -0.0
        else if (i % 101 == 6) b = 0x00000000u;  // +0.0
        a.data[i] = from_bits(b);
    }
    a.keys.push_back(kKeySentinel);
    a.values.push_back(kValueSentinel);
    a.data.push_back(from_bits(kDataSentinel));
    return a;
}

template <typename T>
::testing::AssertionResult same_elements(const std::vector<T>& got, const std::vector<T>& want,
                                         const char* array) {
    const long at = first_difference(got, want);
    if (at < 0) return ::testing::AssertionSuccess();
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    failure << array << " differs first at " << at;
    if (static_cast<std::size_t>(at) < std::min(got.size(), want.size())) {
        if constexpr (std::is_same_v<T, float>) {
            failure << std::hex << ": bits 0x" << bits(got[at]) << " instead of 0x" << bits(want[at]);
        } else {
            failure << ": " << got[at] << " instead of " << want[at];
        }
    }
    return failure;
}

bool same_arrays(const Arrays& a, const Arrays& b) {
    return first_difference(a.keys, b.keys) < 0 && first_difference(a.values, b.values) < 0 &&
           first_difference(a.data, b.data) < 0;
}

// reorder_threaded() with and without data on every thread count, against
// reorder() on the same arrays.
void expect_as_reorder(const std::vector<int>& keys, const std::vector<int>& threads,
                       const std::string& what) {
    const int n = static_cast<int>(keys.size());
    const Arrays input = arrays_for(keys);
    Arrays with = input, without = input;
    ASSERT_EQ(reorder(with.keys.data(), with.values.data(), n, with.data.data()), 0);
    ASSERT_EQ(reorder(without.keys.data(), without.values.data(), n, nullptr), 0);
    // The reference itself leaves every sentinel in place.
    ASSERT_EQ(with.keys[n], kKeySentinel);
    ASSERT_EQ(with.values[n], kValueSentinel);
    ASSERT_EQ(bits(with.data[n]), kDataSentinel);
    for (int t : threads) {
        const std::string at = what + ", threads=" + std::to_string(t);
        Arrays got = input;
        ASSERT_EQ(reorder_threaded(got.keys.data(), got.values.data(), n, got.data.data(), t), 0) << at;
        ASSERT_TRUE(same_elements(got.keys, with.keys, "keys")) << at << ", with data";
        ASSERT_TRUE(same_elements(got.values, with.values, "values")) << at << ", with data";
        ASSERT_TRUE(same_elements(got.data, with.data, "data")) << at;
        got = input;
        ASSERT_EQ(reorder_threaded(got.keys.data(), got.values.data(), n, nullptr, t), 0) << at;
        ASSERT_TRUE(same_elements(got.keys, without.keys, "keys")) << at << ", without data";
        ASSERT_TRUE(same_elements(got.values, without.values, "values")) << at << ", without data";
        ASSERT_TRUE(same_elements(got.data, input.data, "data")) << at << ", not passed";
    }
}

// check(input, what) on the shapes named (every one when names is empty)
// at every size, each made from a seed of its own; stops at the first
// fatal failure.
template <typename Check>
void for_each_shape(const std::vector<int>& sizes, const std::vector<std::string>& names,
                    unsigned seed, Check check) {
    std::vector<const Shape*> shapes;
    for (const Shape& shape : kShapes) {
        if (names.empty()) shapes.push_back(&shape);
    }
    for (const std::string& name : names) shapes.push_back(&shape_named(name));
    for (int n : sizes) {
        for (const Shape* shape : shapes) {
            std::mt19937 g(static_cast<unsigned>(n) * seed + static_cast<unsigned>(shape - kShapes));
            check(shape->make(n, g), std::string(shape->name) + ", n=" + std::to_string(n));
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

// The shapes named (every one when names is empty) at every size, on every
// thread count.
void expect_shapes_as_reorder(const std::vector<int>& sizes, const std::vector<int>& threads,
                              const std::vector<std::string>& names = {}) {
    for_each_shape(sizes, names, 31u, [&](const auto& input, const std::string& what) {
        expect_as_reorder(input, threads, what);
    });
}

}  // namespace

// ---- reorder_threaded ------------------------------------------------------------

// Every shape where a team starts, with up to four members; one key fewer
// stays on the calling thread, one more is an odd count, whose reversal
// leaves a middle key in place and whose passes split unevenly.
TEST(Threaded, ReorderAroundTheTeamThreshold) {
#ifdef UTILS_TSAN
    expect_shapes_as_reorder({kTeamMinKeys}, {2, 4},
                             {"permutation", "permutation, one tie", "0..9", "sorted with ties",
                              "reversed", "constant", "distinct over 1.5n values",
                              "sorted, one descent at n/2"});
    expect_shapes_as_reorder({kTeamMinKeys + 1}, {3}, {"reversed", "reversed, one tie at n/2", "0..1"});
#else
    expect_shapes_as_reorder({kTeamMinKeys}, {1, 2, 3, 4, 8, 15});
    expect_shapes_as_reorder({kTeamMinKeys - 1, kTeamMinKeys + 1}, {2, 15},
                             {"permutation", "0..9", "reversed", "constant",
                              "distinct over 1.5n values", "sorted, one descent at n/2",
                              "reversed, one tie at n/2"});
#endif
}

// Every shape where the whole team partitions the first ranges and hands
// the ranges after them to its members as tasks.
TEST(Threaded, ReorderWhereTheWholeTeamPartitions) {
#ifdef UTILS_TSAN
    expect_shapes_as_reorder({kTeamPartitionKeys}, {3, 5, 15},
                             {"permutation, one tie", "full int range", "0..9", "0..999",
                              "sorted with ties", "organ pipe", "reversed, one tie at n/2"});
#else
    expect_shapes_as_reorder({kTeamPartitionKeys}, {1, 2, 3, 4, 8, 15});
#endif
}

#ifndef UTILS_TSAN
// Several levels of partitions by the whole team, of fifteen members.
TEST(Threaded, ReorderOfTwoMillionKeys) {
    expect_shapes_as_reorder({2000003}, {15},
                             {"permutation", "full int range", "0..9", "0..1", "sorted with ties",
                              "reversed", "constant", "distinct over 1.5n values",
                              "sorted, one descent at n/2", "reversed, one tie at n/2"});
}

// From 2^22 keys the team also finds the shape and takes the linear
// shortcuts; one key fewer, the calling thread does, and a team of two or
// three leaves distinct keys to one thread's table.
TEST(Threaded, ReorderWhereTheTeamFindsTheShape) {
    expect_shapes_as_reorder({(1 << 22) - 1, 1 << 22}, {2, 15},
                             {"permutation", "permutation, one tie", "0..9", "sorted",
                              "reversed", "reversed, one tie at n/2", "sorted, one descent at n/2",
                              "constant"});
}
#endif

// A thread count of at most 1 sorts on the caller; one beyond the work is
// cut down to what the work can use (a member per 2^15 keys), which can
// still be more threads than cores: 61 for two million keys. Either way
// the result is reorder()'s.
TEST(Threaded, ReorderWithThreadCountsOutsideTheCores) {
#ifdef UTILS_TSAN
    expect_shapes_as_reorder({kTeamPartitionKeys}, {0, INT_MAX}, {"0..9"});
#else
    expect_shapes_as_reorder({kTeamMinKeys, kTeamPartitionKeys}, {INT_MIN, -1, 0, 64, INT_MAX},
                             {"permutation", "0..9", "constant"});
    expect_shapes_as_reorder({2000003}, {INT_MAX}, {"0..9", "sorted with ties"});
#endif
}

// The tied adversary's ranges run out of depth on the team as on one
// thread, so its members' tasks end in the heap sort too.
TEST(Threaded, TiedAdversaryReachesTheHeapSortOnTheTeam) {
    const int n = kTeamPartitionKeys;
    const Arrays input = arrays_for(tied_adversary_keys(n));
    Arrays want = input, got = input;
    const long before_plain = utils_sort::heap_sorts.load();
    ASSERT_EQ(reorder(want.keys.data(), want.values.data(), n, want.data.data()), 0);
    const long plain = utils_sort::heap_sorts.load() - before_plain;
    ASSERT_GT(plain, 0) << "the keys do not reach the heap sort on one thread";
    const long before = utils_sort::heap_sorts.load();
    ASSERT_EQ(reorder_threaded(got.keys.data(), got.values.data(), n, got.data.data(), 4), 0);
    EXPECT_EQ(utils_sort::heap_sorts.load() - before, plain);
    EXPECT_TRUE(same_elements(got.keys, want.keys, "keys"));
    EXPECT_TRUE(same_elements(got.values, want.values, "values"));
    EXPECT_TRUE(same_elements(got.data, want.data, "data"));
}

// No keys: nothing to do, nothing written. A negative count is
// std::length_error with std::vector's message, as reorder() raises it,
// before anything is written.
TEST(Threaded, ReorderOfNoKeysOrANegativeCount) {
    std::mt19937 g(3);
    const Arrays input = arrays_for(uniform(16, g, -5, 5));
    for (int threads : {0, 1, 2, 15}) {
        Arrays a = input;
        EXPECT_EQ(reorder_threaded(a.keys.data(), a.values.data(), 0, a.data.data(), threads), 0);
        EXPECT_EQ(reorder_threaded(a.keys.data(), a.values.data(), 0, nullptr, threads), 0);
        EXPECT_TRUE(same_arrays(a, input)) << "n=0, threads=" << threads;
        for (int n : {-1, -kTeamMinKeys, INT_MIN}) {
            for (float* data : {a.data.data(), static_cast<float*>(nullptr)}) {
                const std::string at = "n=" + std::to_string(n) + ", threads=" + std::to_string(threads) +
                                       (data ? ", with data" : ", without data");
                try {
                    reorder_threaded(a.keys.data(), a.values.data(), n, data, threads);
                    ADD_FAILURE() << "no exception, " << at;
                } catch (const std::length_error& e) {
                    EXPECT_STREQ(e.what(), kNegativeCount) << at;
                }
                EXPECT_TRUE(same_arrays(a, input)) << at;
            }
        }
    }
}

// ---- reorder_wide_threaded ---------------------------------------------------------

namespace {

// Companions of 8-byte elements that name the int32 value or float32 datum
// they stand for, each of its own: an int64 value holds the int in its high
// half, and beyond 2^32 of it another pattern in its low half; a float64
// datum is a NaN (quiet or signalling, of either sign) carrying the float's
// bits as its payload, or a zero of the float's sign. Equal wide arrays
// then mean equal int32 and float32 ones, bit for bit.
std::int64_t wide_value(int v) {
    return static_cast<std::int64_t>(v) * (std::int64_t{1} << 32) +
           static_cast<std::int64_t>(static_cast<std::uint32_t>(v) ^ 0x9e3779b9u);
}

double wide_datum(float f) {
    const std::uint64_t b = bits(f);
    std::uint64_t w = (b >> 31) << 63;
    if ((b & 0x7fffffffu) != 0) {
        w |= 0x7ff0000000000000ull | (b & 2u ? 1ull << 51 : 0ull) | (b & 0x7fffffffu);
    }
    double d;
    std::memcpy(&d, &w, sizeof d);
    return d;
}

std::vector<std::uint64_t> bits_of(const std::vector<double>& d) {
    std::vector<std::uint64_t> out(d.size());
    if (!d.empty()) std::memcpy(out.data(), d.data(), d.size() * sizeof(double));
    return out;
}

template <typename V>
std::vector<V> values_as(const std::vector<int>& v) {
    if constexpr (std::is_same_v<V, int>) {
        return v;
    } else {
        std::vector<V> out;
        for (int x : v) out.push_back(wide_value(x));
        return out;
    }
}

template <typename D>
std::vector<D> data_as(const std::vector<float>& d) {
    if constexpr (std::is_same_v<D, float>) {
        return d;
    } else {
        std::vector<D> out;
        for (float x : d) out.push_back(wide_datum(x));
        return out;
    }
}

// reorder_wide_threaded() with companions of types V and D (with data or
// without) against want, the int32 and float32 arrays of the same sort;
// the sentinels past n must stay.
template <typename V, typename D>
::testing::AssertionResult wide_as(const Arrays& input, const Arrays& want, bool with_data,
                                   bool stable, int threads) {
    const int n = static_cast<int>(input.keys.size()) - 1;
    std::vector<int> keys = input.keys;
    std::vector<V> values = values_as<V>(input.values);
    std::vector<D> data = data_as<D>(input.data);
    reorder_wide_threaded(keys.data(), values.data(), n, with_data ? data.data() : nullptr, stable,
                          threads);
    ::testing::AssertionResult same = same_elements(keys, want.keys, "keys");
    if (same) same = same_elements(values, values_as<V>(want.values), "values");
    if (same) same = same_elements(data, data_as<D>(with_data ? want.data : input.data), "data");
    return same << " (" << (sizeof(V) * 8) << "-bit values, " << (sizeof(D) * 8) << "-bit data"
                << (with_data ? "" : " not passed") << ")";
}

// Every pair of companion types, on every thread count, against the int32
// and float32 sort of the same keys by the kernel itself: reorder() or the
// stable sort on one thread.
void expect_wide_as_int32(const std::vector<int>& keys, const std::vector<int>& threads,
                          const std::string& what) {
    const int n = static_cast<int>(keys.size());
    const Arrays input = arrays_for(keys);
    for (bool stable : {false, true}) {
        Arrays with = input, without = input;
        if (stable) {
            ASSERT_EQ(stable_reorder_threaded(with.keys.data(), with.values.data(), n, with.data.data(), 1), 0);
            ASSERT_EQ(stable_reorder_threaded(without.keys.data(), without.values.data(), n, nullptr, 1), 0);
        } else {
            ASSERT_EQ(reorder(with.keys.data(), with.values.data(), n, with.data.data()), 0);
            ASSERT_EQ(reorder(without.keys.data(), without.values.data(), n, nullptr), 0);
        }
        for (int t : threads) {
            const std::string at = what + (stable ? ", stable" : "") + ", threads=" + std::to_string(t);
            ASSERT_TRUE((wide_as<std::int64_t, double>(input, with, true, stable, t))) << at;
            ASSERT_TRUE((wide_as<std::int64_t, float>(input, with, true, stable, t))) << at;
            ASSERT_TRUE((wide_as<int, double>(input, with, true, stable, t))) << at;
            ASSERT_TRUE((wide_as<int, float>(input, with, true, stable, t))) << at;
            ASSERT_TRUE((wide_as<std::int64_t, double>(input, without, false, stable, t))) << at;
            ASSERT_TRUE((wide_as<int, float>(input, without, false, stable, t))) << at;
        }
    }
}

void expect_wide_shapes(const std::vector<int>& sizes, const std::vector<int>& threads,
                        const std::vector<std::string>& names = {}) {
    for_each_shape(sizes, names, 37u, [&](const auto& input, const std::string& what) {
        expect_wide_as_int32(input, threads, what);
    });
}

}  // namespace

// The positions that the sort moves end where int32 values would, on every
// path and shortcut of both sorts, on one thread, around the size that
// starts a team and where the whole team partitions: each companion
// gathered through them is the int32 call's, bit for bit.
TEST(Threaded, WideCompanionsMoveAsInt32Values) {
#ifdef UTILS_TSAN
    expect_wide_shapes({2, 17, kTeamMinKeys}, {1, 3},
                       {"permutation", "0..9", "reversed", "constant", "distinct over 1.5n values",
                        "organ pipe", "sorted with ties"});
#else
    expect_wide_shapes({2, 16, 17, 1000, kTeamMinKeys - 1}, {1, 15});
    expect_wide_shapes({kTeamMinKeys, kTeamPartitionKeys}, {1, 3, 15});
#endif
}

#ifndef UTILS_TSAN
// From 2^22 keys the team finds the shape and takes the shortcuts, and the
// sort starts from that shape on the same team.
TEST(Threaded, WideCompanionsWhereTheTeamFindsTheShape) {
    expect_wide_shapes({1 << 22}, {15}, {"permutation", "sorted with ties", "reversed"});
}
#endif

// One key, no keys, and a negative count: std::length_error before
// anything is written, as reorder_threaded() raises it.
TEST(Threaded, WideCompanionsOfNoKeysOneKeyOrANegativeCount) {
    const std::vector<int> keys{5, -7};
    const std::vector<std::int64_t> values{wide_value(1), wide_value(2)};
    const std::vector<double> data{wide_datum(from_bits(0x7fa00001u)), -0.0};
    for (int threads : {0, 1, 15}) {
        for (bool stable : {false, true}) {
            for (int n : {0, 1, -1, INT_MIN}) {
                const std::string at = "n=" + std::to_string(n) + ", threads=" + std::to_string(threads) +
                                       (stable ? ", stable" : "");
                std::vector<int> k = keys;
                std::vector<std::int64_t> v = values;
                std::vector<double> d = data;
                try {
                    EXPECT_EQ(reorder_wide_threaded(k.data(), v.data(), n, d.data(), stable, threads), 0) << at;
                    EXPECT_GE(n, 0) << "no exception, " << at;
                } catch (const std::length_error& e) {
                    EXPECT_LT(n, 0) << at;
                    EXPECT_STREQ(e.what(), kNegativeCount) << at;
                }
                EXPECT_TRUE(same_elements(k, keys, "keys")) << at;
                EXPECT_TRUE(same_elements(v, values, "values")) << at;
                EXPECT_TRUE(same_elements(d, data, "data")) << at;
            }
        }
    }
}

// The gather stays within the first n elements whatever a position holds
// (ASan sees a read past src, which holds n elements): one outside [0, n)
// takes the element at its own place. Long enough that the reads ahead
// take part.
TEST(Threaded, GatherThroughPositionsStaysInsideTheArray) {
    std::mt19937 g(12);
    for (int n : {1, 3, 100, 1000}) {
        std::vector<std::int64_t> src(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) src[i] = wide_value(i + 1000);
        std::vector<int> positions = uniform(n, g, -n, 2 * n);
        positions[0] = INT_MIN;
        positions[n - 1] = INT_MAX;
        if (n > 2) positions[n / 2] = n;
        std::vector<std::int64_t> want(src.size()), out(src.size());
        for (int p = 0; p < n; ++p) {
            want[p] = positions[p] >= 0 && positions[p] < n ? src[positions[p]] : src[p];
        }
        utils_reorder::gather_positions(src.data(), positions.data(), n, 0, n, out.data());
        EXPECT_TRUE(same_elements(out, want, "out")) << "n=" << n;
    }
}

// ---- fill_quadrate_threaded ------------------------------------------------------

namespace {

// A condensed vector of n items: random bit patterns (NaNs with payloads
// among them), with -0.0, +0.0 and infinities spread through.
std::vector<float> condensed(int n, std::mt19937& g) {
    const std::size_t size = static_cast<std::size_t>(n) * (n - 1) / 2;
    std::vector<float> cond(std::max<std::size_t>(size, 1));
    for (std::size_t i = 0; i < cond.size(); ++i) {
        std::uint32_t b = static_cast<std::uint32_t>(g());
        if (i % 97 == 3) b = 0x80000000u;
        else if (i % 97 == 4) b = 0x00000000u;
        else if (i % 97 == 5) b = 0xff800000u;
        else if (i % 97 == 6) b = 0x7fc00001u;
        cond[i] = from_bits(b);
    }
    return cond;
}

// Enough rows of n items for a team.
int team_rows(int n) { return static_cast<int>(kTeamMinCells / n + 2); }

struct RowList {
    const char* name;
    std::vector<int> (*make)(int n, std::mt19937& g);
};

const RowList kRowLists[] = {
    {"none", [](int, std::mt19937&) { return std::vector<int>(); }},
    {"the last row", [](int n, std::mt19937&) { return std::vector<int>{n - 1}; }},
    {"a stride through every row", [](int n, std::mt19937&) { return increasing((n + 4) / 5, 0, 5); }},
    {"the same stride reversed",
     [](int n, std::mt19937&) {
         std::vector<int> r = increasing((n + 4) / 5, 0, 5);
         std::reverse(r.begin(), r.end());
         return r;
     }},
    {"random, with repeats", [](int n, std::mt19937& g) { return uniform(team_rows(n), g, 0, n - 1); }},
    {"one row repeated",
     [](int n, std::mt19937&) { return std::vector<int>(static_cast<std::size_t>(team_rows(n)), n / 2); }},
    {"first and last in turn",
     [](int n, std::mt19937&) {
         std::vector<int> r(static_cast<std::size_t>(team_rows(n)));
         for (std::size_t i = 0; i < r.size(); ++i) r[i] = i % 2 ? 0 : n - 1;
         return r;
     }},
};

const std::uint32_t kUntouched = 0x7fa5a5a5u;  // a NaN that no cell of cond holds

// float64 values whose bits all differ from one cell to the next: each
// float of cond in the high half (NaNs and signed zeros among them), its
// position in the low half.
std::vector<std::uint64_t> wide_bits(const std::vector<float>& cond) {
    std::vector<std::uint64_t> wide(cond.size());
    for (std::size_t i = 0; i < cond.size(); ++i) {
        wide[i] = (std::uint64_t{bits(cond[i])} << 32) | static_cast<std::uint32_t>(i);
    }
    return wide;
}

// The plain expansion, as bits: 1.0 on the diagonal, elsewhere the pair's
// value, found by the pair index formula.
std::vector<std::uint64_t> plain_wide_rows(const std::vector<std::uint64_t>& cond,
                                           const std::vector<int>& rows, int n) {
    std::vector<std::uint64_t> out(rows.size() * static_cast<std::size_t>(n));
    std::uint64_t one;
    const double d = 1.0;
    std::memcpy(&one, &d, sizeof one);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (int c = 0; c < n; ++c) {
            const long long i = std::min(rows[r], c), j = std::max(rows[r], c);
            out[r * n + c] = i == j ? one : cond[i * (2LL * n - i - 1) / 2 + (j - i - 1)];
        }
    }
    return out;
}

}  // namespace

// Every row list on every thread count against one fill_quadrate() call:
// the same bits in every cell, and the row of cells after the result left
// alone.
TEST(Threaded, QuadrateMatchesFillQuadrate) {
#ifdef UTILS_TSAN
    const int threads[] = {0, 2, 15};
#else
    const int threads[] = {INT_MIN, 0, 1, 2, 3, 4, 8, 15, 64};
#endif
    unsigned seed = 300;
    for (int n : {1, 2, 600, 3000}) {
        std::mt19937 g(++seed);
        const std::vector<float> cond = condensed(n, g);
        for (const RowList& list : kRowLists) {
            const std::vector<int> rows = list.make(n, g);
            const int m = static_cast<int>(rows.size());
            const std::size_t cells = static_cast<std::size_t>(m) * n;
            const std::string what = std::string(list.name) + ", n=" + std::to_string(n) +
                                     ", m=" + std::to_string(m);
            std::vector<float> want(cells + n, from_bits(kUntouched));
            ASSERT_EQ(fill_quadrate(cond.data(), rows.data(), m, n, want.data()), 0) << what;
            for (std::size_t i = cells; i < want.size(); ++i) ASSERT_EQ(bits(want[i]), kUntouched) << what;
            for (int t : threads) {
                std::vector<float> got(cells + n, from_bits(kUntouched));
                ASSERT_EQ(fill_quadrate_threaded(cond.data(), rows.data(), m, n, got.data(), t), 0)
                    << what << ", threads=" << t;
                ASSERT_TRUE(same_elements(got, want, "out")) << what << ", threads=" << t;
            }
        }
    }
}

// The float64 expansion, through the same steps, against the plain one:
// every value moved bit for bit, the row after the result left alone.
TEST(Threaded, QuadrateOfFloat64MatchesThePlainExpansion) {
#ifdef UTILS_TSAN
    const int threads[] = {1, 3};
#else
    const int threads[] = {0, 1, 2, 4, 15};
#endif
    unsigned seed = 350;
    for (int n : {1, 2, 600, 3000}) {
        std::mt19937 g(++seed);
        const std::vector<std::uint64_t> cond = wide_bits(condensed(n, g));
        std::vector<double> values(cond.size());
        if (!cond.empty()) std::memcpy(values.data(), cond.data(), cond.size() * sizeof(double));
        for (const RowList& list : kRowLists) {
            const std::vector<int> rows = list.make(n, g);
            const int m = static_cast<int>(rows.size());
            const std::vector<std::uint64_t> want = plain_wide_rows(cond, rows, n);
            const std::string what = std::string(list.name) + ", n=" + std::to_string(n) +
                                     ", m=" + std::to_string(m);
            for (int t : threads) {
                std::vector<double> got(want.size() + n);
                const std::uint64_t untouched = 0x7ff5a5a5a5a5a5a5ull;
                std::vector<std::uint64_t> got_bits(got.size(), untouched);
                std::memcpy(got.data(), got_bits.data(), got.size() * sizeof(double));
                ASSERT_EQ(fill_quadrate_threaded(values.data(), rows.data(), m, n, got.data(), t), 0)
                    << what << ", threads=" << t;
                std::memcpy(got_bits.data(), got.data(), got.size() * sizeof(double));
                for (std::size_t i = 0; i < want.size(); ++i) {
                    ASSERT_EQ(got_bits[i], want[i]) << what << ", threads=" << t << ", cell " << i;
                }
                for (std::size_t i = want.size(); i < got_bits.size(); ++i) {
                    ASSERT_EQ(got_bits[i], untouched) << what << ", threads=" << t << ": past the result";
                }
            }
        }
    }
}

// ---- nearest_threaded -------------------------------------------------------------

namespace {

// The plain reference of nearest_threaded(): each row's other items
// stable-sorted by their values (NaN last, -0.0 and +0.0 equal), n - 1 of
// them a row; the first k of a row are its k best.
template <typename V>
std::vector<int> plain_orders(const std::vector<V>& cond, const std::vector<int>& rows, int n,
                              bool largest) {
    const std::size_t width = static_cast<std::size_t>(std::max(n - 1, 0));
    std::vector<int> orders(rows.size() * width);
    std::vector<V> row(static_cast<std::size_t>(n));
    auto before = [&](int a, int b) {
        if (std::isnan(row[a])) return false;
        if (std::isnan(row[b])) return true;
        return largest ? row[a] > row[b] : row[a] < row[b];
    };
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const long long i = rows[r];
        for (long long c = 0; c < n; ++c) {
            const long long lo = std::min(i, c), hi = std::max(i, c);
            if (c != i) row[c] = cond[static_cast<std::size_t>(lo * (2LL * n - lo - 1) / 2 + (hi - lo - 1))];
        }
        int* order = orders.data() + r * width;
        for (int c = 0, j = 0; c < n; ++c) {
            if (c != i) order[j++] = c;
        }
        std::stable_sort(order, order + width, before);
    }
    return orders;
}

// Where the value of row i in column c != i lies in cond.
std::size_t cell_at(long long i, long long c, int n) {
    const long long lo = std::min(i, c), hi = std::max(i, c);
    return static_cast<std::size_t>(lo * (2LL * n - lo - 1) / 2 + (hi - lo - 1));
}

// What nearest_threaded() writes, from plain_orders(), with one untouched
// cell after each array.
template <typename V>
struct ChosenOf {
    std::vector<int> items;
    std::vector<V> values;
};
using Chosen = ChosenOf<float>;

template <typename V>
ChosenOf<V> plain_nearest(const std::vector<V>& cond, const std::vector<int>& rows, int n, int k,
                          bool largest, V untouched) {
    const std::vector<int> orders = plain_orders(cond, rows, n, largest);
    const std::size_t cells = rows.size() * static_cast<std::size_t>(k);
    ChosenOf<V> want{std::vector<int>(cells + 1, -7), std::vector<V>(cells + 1, untouched)};
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (int j = 0; j < k; ++j) {
            const int c = orders[r * (n - 1) + j];
            want.items[r * k + j] = c;
            want.values[r * k + j] = cond[cell_at(rows[r], c, n)];
        }
    }
    return want;
}

// A condensed vector of few distinct values, so that rows tie often: -0.0
// and +0.0, two NaNs, the infinities and three numbers.
std::vector<float> tied_condensed(int n, std::mt19937& g) {
    const std::uint32_t pool[] = {0x80000000u, 0x00000000u, 0x7fc00001u, 0xffc00002u,
                                  0x7f800000u, 0xff800000u, 0x3f800000u, 0x40000000u, 0xbf800000u};
    std::vector<float> cond(std::max<std::size_t>(static_cast<std::size_t>(n) * (n - 1) / 2, 1));
    for (float& v : cond) v = from_bits(pool[g() % 9]);
    return cond;
}

// Every row list, k and direction of one condensed vector on each of
// `threads`, against the plain reference: the same items, the same bits of
// every value, and the cell after each result left alone. Of few items
// (n <= 40) only 1 and 15 threads: a team takes many thousand rows there.
template <typename V>
void expect_nearest_as_plain(const std::vector<V>& cond, int n, const std::string& name,
                             std::mt19937& g, const std::vector<int>& threads, V untouched) {
    for (const RowList& list : kRowLists) {
        const std::vector<int> rows = list.make(n, g);
        const int m = static_cast<int>(rows.size());
        for (bool largest : {false, true}) {
            // All but one item only below 1,000: sorting every row of a
            // team costs the most and tells the least.
            for (int k : {1, 10, 300, n < 1000 ? n - 1 : 0}) {
                if (k < 1 || k > n - 1) continue;
                const std::string what = std::string(list.name) + name + ", n=" + std::to_string(n) +
                                         ", m=" + std::to_string(m) + ", k=" + std::to_string(k) +
                                         (largest ? ", largest" : "");
                const ChosenOf<V> want = plain_nearest(cond, rows, n, k, largest, untouched);
                for (int t : threads) {
                    if (n <= 40 && t != 1 && t != 15) continue;
                    ChosenOf<V> got{std::vector<int>(want.items.size(), -7),
                                    std::vector<V>(want.values.size(), untouched)};
                    ASSERT_EQ(nearest_threaded(cond.data(), rows.data(), m, n, k, largest,
                                               got.items.data(), got.values.data(), t),
                              0)
                        << what << ", threads=" << t;
                    ASSERT_TRUE(same_elements(got.items, want.items, "items")) << what << ", threads=" << t;
                    ASSERT_EQ(std::memcmp(got.values.data(), want.values.data(), want.values.size() * sizeof(V)),
                              0)
                        << what << ", threads=" << t << ": the values' bits differ";
                }
            }
        }
    }
}

}  // namespace

// Every row list, k and direction on every thread count against the plain
// reference.
TEST(Threaded, NearestMatchesThePlainReference) {
#ifdef UTILS_TSAN
    const std::vector<int> threads = {0, 2, 15};
    const int sizes[] = {40, 1500};
#else
    const std::vector<int> threads = {INT_MIN, 1, 3, 15, 64};
    const int sizes[] = {2, 40, 600, 1500};
#endif
    unsigned seed = 700;
    for (int n : sizes) {
        for (bool tied : {false, true}) {
            // Ties are as likely among fewer items, and of two items
            // there is nothing to tie with.
            if (tied && (n > 600 || n == 2)) continue;
            std::mt19937 g(++seed);
            const std::vector<float> cond = tied ? tied_condensed(n, g) : condensed(n, g);
            expect_nearest_as_plain(cond, n, tied ? ", tied" : "", g, threads, from_bits(kUntouched));
            if (HasFatalFailure()) return;
        }
    }
}

// The float64 selection against the same plain reference: float64 values
// whose bits differ in their low half too (so that a key cut to 32 bits
// would tie them), NaNs with payloads and both zeros among them.
TEST(Threaded, NearestOfFloat64MatchesThePlainReference) {
#ifdef UTILS_TSAN
    const std::vector<int> threads = {1, 3};
#else
    const std::vector<int> threads = {1, 3, 15};
#endif
    unsigned seed = 750;
    for (int n : {2, 40, 600, 1500}) {
        for (bool tied : {false, true}) {
            if (tied && (n > 600 || n == 2)) continue;
            std::mt19937 g(++seed);
            const std::vector<float> narrow = tied ? tied_condensed(n, g) : condensed(n, g);
            std::vector<std::uint64_t> wide = wide_bits(narrow);
            // Tied rows keep ties: the low half only where the float is a
            // number, and then from a few patterns.
            if (tied) {
                for (std::uint64_t& b : wide) b = (b >> 32 << 32) | (b & 3u);
            }
            std::vector<double> cond(wide.size());
            std::memcpy(cond.data(), wide.data(), wide.size() * sizeof(double));
            double untouched;
            const std::uint64_t untouched_bits = 0x7ff5a5a5a5a5a5a5ull;
            std::memcpy(&untouched, &untouched_bits, sizeof untouched);
            expect_nearest_as_plain(cond, n, tied ? ", float64, tied" : ", float64", g, threads, untouched);
            if (HasFatalFailure()) return;
        }
    }
}

// Rows whose best values lie in the columns that the guessed limit samples,
// spread evenly over the other items: the guess lets fewer than k values
// of the row pass, so the row is offered again to an open pool, and the
// result must still be the plain reference's.
TEST(Threaded, NearestOfRowsWhoseSampleMisleads) {
    using namespace utils_nearest;
    const int n = 2000;
    const std::vector<int> rows = {0, 1, 999, 1998, 1999, 999};
    for (bool largest : {false, true}) {
        std::mt19937 g(largest ? 11 : 12);
        std::vector<float> cond(static_cast<std::size_t>(n) * (n - 1) / 2);
        for (float& v : cond) v = 1.0f + static_cast<float>(g() % 100000) * 1e-6f;
        // The best: zeros of both signs (whose bits come back from cond), or
        // a tie of 3.0 for the largest.
        for (int i : rows) {
            for (int j = 0; j < kSample; ++j) {
                int c = static_cast<int>(static_cast<long long>(j) * (n - 1) / kSample);
                c += c >= i;
                cond[cell_at(i, c, n)] = largest ? 3.0f : (j % 2 ? -0.0f : 0.0f);
            }
        }
        for (int k : {150, 300, 600}) {
            const std::string what = "k=" + std::to_string(k) + (largest ? ", largest" : "");
            // That the rows mislead the guess, or this test tests nothing.
            for (int i : rows) {
                std::vector<std::uint64_t> entries(pool_room(k)), spare(pool_room(k));
                Pool<float> pool = open_pool<float>(entries.data(), spare.data(), k, largest);
                guess_limit(pool, cond.data(), i, n);
                int pass = 0;
                for (int c = 0; c < n; ++c) {
                    if (c != i) pass += order_key(cond[cell_at(i, c, n)], pool.flip) < pool.limit;
                }
                ASSERT_LT(pass, k) << what << ", row " << i << ": the guess does not mislead";
            }
            const Chosen want = plain_nearest(cond, rows, n, k, largest, from_bits(kUntouched));
            Chosen got{std::vector<int>(want.items.size(), -7),
                       std::vector<float>(want.values.size(), from_bits(kUntouched))};
            ASSERT_EQ(nearest_threaded(cond.data(), rows.data(), static_cast<int>(rows.size()), n,
                                       k, largest, got.items.data(), got.values.data(), 1),
                      0)
                << what;
            ASSERT_TRUE(same_elements(got.items, want.items, "items")) << what;
            ASSERT_TRUE(same_elements(got.values, want.values, "values")) << what;
        }
    }
}

// k = 0, no rows, or no items to choose from: nothing is written.
TEST(Threaded, NearestOfNothingWritesNothing) {
    std::mt19937 g(9);
    const std::vector<float> cond = condensed(600, g);
    const std::vector<int> rows(2000, 5);
    for (int t : {1, 4}) {
        std::vector<int> items(4, -7);
        std::vector<float> values(4, from_bits(kUntouched));
        ASSERT_EQ(nearest_threaded(cond.data(), rows.data(), 2000, 600, 0, false, items.data(),
                                   values.data(), t), 0);
        ASSERT_EQ(nearest_threaded(cond.data(), rows.data(), 0, 600, 3, true, items.data(),
                                   values.data(), t), 0);
        ASSERT_EQ(nearest_threaded(cond.data(), rows.data(), 1, 1, 0, false, items.data(),
                                   values.data(), t), 0);
        EXPECT_EQ(items, std::vector<int>(4, -7));
        EXPECT_TRUE(same_elements(values, std::vector<float>(4, from_bits(kUntouched)), "values"));
    }
}

// ---- Threads: kept workers, callers, processes ------------------------------------

namespace {

// reorder_threaded() on a copy of input against want; "" when they agree.
std::string sorted_as(const Arrays& input, const Arrays& want, int threads) {
    Arrays got = input;
    const int n = static_cast<int>(input.keys.size()) - 1;
    try {
        reorder_threaded(got.keys.data(), got.values.data(), n, got.data.data(), threads);
    } catch (const std::exception& e) {
        return std::string("threads=") + std::to_string(threads) + ": " + e.what();
    }
    return same_arrays(got, want) ? "" : "threads=" + std::to_string(threads) + ": not reorder()'s result";
}

Arrays reordered(const Arrays& input) {
    Arrays want = input;
    reorder(want.keys.data(), want.values.data(), static_cast<int>(input.keys.size()) - 1,
            want.data.data());
    return want;
}

}  // namespace

// The workers are kept between calls: those that the first call starts
// outlive it, and later calls of as many threads or fewer start no more
// and join none. A smaller call leaves the kept workers it does not need
// out of its work: the distinct keys give each member a table of its own.
TEST(Threaded, WorkersAreKeptBetweenCalls) {
    expect_in_child([]() -> std::string {
        const int baseline = steady_thread_count();
        std::mt19937 g(5);
        int kept = 0;
        for (const char* name : {"distinct over 1.5n values", "0..9"}) {
            const Arrays input = arrays_for(shape_named(name).make(kTeamPartitionKeys, g));
            const Arrays want = reordered(input);
            for (int threads : {15, 2, 8, 15, 3}) {
                const std::string wrong = sorted_as(input, want, threads);
                CHILD_CHECK(wrong.empty(), name << ", " << wrong);
                if (kept == 0) {
                    kept = steady_thread_count();
                    CHILD_CHECK(kept > baseline, "no worker kept: " << kept << " threads, as before");
                }
                CHILD_CHECK(threads_settle_to(kept), live_threads() << " threads after a call of "
                                                                    << threads << ", " << kept
                                                                    << " after the first");
            }
        }
        return "";
    });
}

// A process that may start `allowed` more threads: the first worker past
// them fails with the thread library's std::system_error and the arrays of
// the sort are as they were; the workers that did start are joined, and a
// smaller team afterwards starts its own within the limit. Below the team's size nothing is started, so the call
// succeeds there; at it, a team is asked for (which shows that the sizes
// of the cases above reach the team). A team of nine members needs eight
// workers.
TEST(Threaded, WorkersThatCannotStartLeaveTheArraysAsTheyWere) {
    if (geteuid() != 0) GTEST_SKIP() << "limiting the thread count of a process needs root";
    for (int allowed : {0, 1, 5}) {
        expect_in_child([allowed]() -> std::string {
            int baseline = 0;
            const std::string setup = allow_new_threads(allowed, &baseline);
            if (!setup.empty()) return setup;
            std::mt19937 g(9);
            if (allowed == 0) {
                const Arrays at = arrays_for(shape_named("0..9").make(kTeamMinKeys, g));
                const std::string fails = sorted_as(at, reordered(at), 2);
                CHILD_CHECK(fails.find("Resource temporarily unavailable") != std::string::npos,
                            "at " << kTeamMinKeys << " keys: " << (fails.empty() ? "no team started" : fails));
                const Arrays below = arrays_for(shape_named("0..9").make(kTeamMinKeys - 1, g));
                const std::string wrong = sorted_as(below, reordered(below), 15);
                CHILD_CHECK(wrong.empty(), "below " << kTeamMinKeys << " keys: " << wrong);
                const int n = 600, m = static_cast<int>((kTeamMinCells - 1) / n);
                const std::vector<float> cond = condensed(n, g);
                const std::vector<int> rows = uniform(m, g, 0, n - 1);
                std::vector<float> want(static_cast<std::size_t>(m) * n), out(want.size());
                fill_quadrate(cond.data(), rows.data(), m, n, want.data());
                try {
                    fill_quadrate_threaded(cond.data(), rows.data(), m, n, out.data(), 15);
                } catch (const std::system_error& e) {
                    return "a team below " + std::to_string(kTeamMinCells) + " cells: " + e.what();
                }
                CHILD_CHECK(same_bits(out, want), "not fill_quadrate()'s rows");
            }
#ifdef UTILS_TSAN
            const char* const names[] = {"0..9", "distinct over 1.5n values"};
#else
            const char* const names[] = {"0..9", "constant", "distinct over 1.5n values"};
#endif
            // Reversed keys below 2^22 are reversed on the calling thread:
            // no team, so no failure.
            const Arrays reversed = arrays_for(shape_named("reversed").make(kTeamPartitionKeys, g));
            const std::string wrong = sorted_as(reversed, reordered(reversed), 15);
            CHILD_CHECK(wrong.empty(), "reversed keys: " << wrong);
            for (bool stable : {false, true}) {
                CHILD_CHECK((wide_as<std::int64_t, double>(reversed, reordered(reversed), true, stable, 15)),
                            "reversed keys, wide companions" << (stable ? ", stable" : ""));
            }
            for (const char* name : names) {
                const Arrays input = arrays_for(shape_named(name).make(kTeamPartitionKeys, g));
                Arrays a = input;
                try {
                    reorder_threaded(a.keys.data(), a.values.data(), kTeamPartitionKeys, a.data.data(), 15);
                    return std::string("no exception (") + name + ")";
                } catch (const std::system_error& e) {
                    CHILD_CHECK(e.code() == std::errc::resource_unavailable_try_again, e.what());
                }
                CHILD_CHECK(same_arrays(a, input), name << ": the arrays were written");
                // The wide companions' one team is formed before anything
                // is written, the positions and gather buffer taken. Equal
                // keys are in their stable order already: no team.
                for (bool stable : {false, true}) {
                    std::vector<int> keys = input.keys;
                    std::vector<std::int64_t> values = values_as<std::int64_t>(input.values);
                    std::vector<double> data = data_as<double>(input.data);
                    try {
                        reorder_wide_threaded(keys.data(), values.data(), kTeamPartitionKeys, data.data(),
                                              stable, 15);
                        CHILD_CHECK(stable && std::string(name) == "constant",
                                    "no exception, wide companions (" << name << (stable ? ", stable)" : ")"));
                    } catch (const std::system_error& e) {
                        CHILD_CHECK(e.code() == std::errc::resource_unavailable_try_again, e.what());
                    }
                    CHILD_CHECK(keys == input.keys && values == values_as<std::int64_t>(input.values) &&
                                    bits_of(data) == bits_of(data_as<double>(input.data)),
                                name << (stable ? ", stable" : "") << ": the wide arrays were written");
                }
                if (allowed > 0) {
                    const std::string wrong = sorted_as(input, reordered(input), allowed + 1);
                    CHILD_CHECK(wrong.empty(), name << ", after the failure: " << wrong);
                }
            }

            const int n = 600, m = team_rows(n);
            const std::vector<float> cond = condensed(n, g);
            const std::vector<int> rows = uniform(m, g, 0, n - 1);
            std::vector<float> want(static_cast<std::size_t>(m) * n), out(want.size());
            fill_quadrate(cond.data(), rows.data(), m, n, want.data());
            try {
                fill_quadrate_threaded(cond.data(), rows.data(), m, n, out.data(), 15);
                return "no exception for " + std::to_string(m) + " rows of " + std::to_string(n) +
                       ": does a team still start there?";
            } catch (const std::system_error& e) {
                CHILD_CHECK(e.code() == std::errc::resource_unavailable_try_again, e.what());
            }
            if (allowed > 0) {
                CHILD_CHECK(fill_quadrate_threaded(cond.data(), rows.data(), m, n, out.data(),
                                                   allowed + 1) == 0, "");
                CHILD_CHECK(same_bits(out, want), "the rows differ after the failure");
            }
            return "";
        });
    }
}

// Several threads of the caller's call the kernels at once, each on arrays
// of its own: one of them has the kept workers, the others crews of their
// own, and each gets the one-thread result.
TEST(Threaded, CallersOnSeveralThreadsAtOnce) {
#ifdef UTILS_TSAN
    const int callers = 3, rounds = 1;
#else
    const int callers = 4, rounds = 3;
#endif
    const char* names[] = {"0..9", "permutation", "sorted with ties", "constant"};
    std::vector<Arrays> inputs, wants;
    for (int c = 0; c < callers; ++c) {
        std::mt19937 g(40 + c);
        inputs.push_back(arrays_for(shape_named(names[c % 4]).make(kTeamMinKeys, g)));
        wants.push_back(reordered(inputs.back()));
    }
    std::mt19937 g(50);
    const int n = 3000, m = team_rows(n);
    const std::vector<float> cond = condensed(n, g);
    const std::vector<int> rows = uniform(m, g, 0, n - 1);
    std::vector<float> want(static_cast<std::size_t>(m) * n);
    fill_quadrate(cond.data(), rows.data(), m, n, want.data());

    std::vector<std::string> failures(static_cast<std::size_t>(callers));
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c) {
        threads.emplace_back([&, c] {
            for (int r = 0; r < rounds && failures[c].empty(); ++r) {
                failures[c] = sorted_as(inputs[c], wants[c], 2 + (c + r) % 4 * 4);
                std::vector<float> out(want.size());
                fill_quadrate_threaded(cond.data(), rows.data(), m, n, out.data(), 3 + c);
                if (failures[c].empty() && !same_bits(out, want)) failures[c] = "quadrate differs";
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (int c = 0; c < callers; ++c) EXPECT_EQ(failures[c], "") << "caller " << c << ", " << names[c % 4];
}

// More workers than the process keeps (256) make a crew of the call's own,
// started and joined within it: 2^15 cells a member, so 274 members for
// 3000 rows of 3000.
TEST(Threaded, QuadrateOnMoreWorkersThanAreKept) {
    std::mt19937 g(60);
    const int n = 3000;
    const std::vector<float> cond = condensed(n, g);
    std::vector<int> rows = increasing(n, 0, 1);
    std::shuffle(rows.begin(), rows.end(), g);
    std::vector<float> want(static_cast<std::size_t>(n) * n + n, from_bits(kUntouched)), got = want;
    fill_quadrate(cond.data(), rows.data(), n, n, want.data());
    ASSERT_EQ(fill_quadrate_threaded(cond.data(), rows.data(), n, n, got.data(), 300), 0);
    EXPECT_TRUE(same_elements(got, want, "out"));
}

#ifndef UTILS_TSAN
// (ThreadSanitizer does not support threads started after a fork of a
// process with threads.) A child forked after a call has none of the kept
// workers, and sorts with workers of its own.
TEST(Threaded, AForkedChildSortsWithWorkersOfItsOwn) {
    std::mt19937 g(70);
    const Arrays input = arrays_for(shape_named("0..9").make(kTeamMinKeys, g));
    const Arrays want = reordered(input);
    ASSERT_EQ(sorted_as(input, want, 8), "");
    const pid_t child = fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
        alarm(60);  // a child waiting for workers it does not have ends here
        const std::string wrong = sorted_as(input, want, 8);
        if (!wrong.empty()) std::fprintf(stderr, "in the child: %s\n", wrong.c_str());
        _exit(wrong.empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                : "exit status " + std::to_string(WEXITSTATUS(status)));
    ASSERT_EQ(sorted_as(input, want, 8), "") << "in the parent, after the fork";
}
#endif
