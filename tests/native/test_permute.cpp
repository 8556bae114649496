// The permutation kernels of core/permute_threaded.hpp against their plain
// twins in core/permute.hpp, bit for bit: take_threaded() against
// take_plain() and permuted_dots_threaded() against permuted_dot_plain(),
// for float and double, on permutations and subsets, at sizes on both sides
// of the one that starts a team, for several thread counts. The threaded
// suites run under ThreadSanitizer too (tools/run-tests), with fewer cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "permute.hpp"
#include "permute_threaded.hpp"
#include "support.hpp"

namespace {

// take's results of at least this many values start a team, and so do
// permuted_dots' sums of this many terms (permute_threaded.cpp).
constexpr long long kTakeTeamMinValues = 1 << 18;
// Counts the terms of one call over all its permutations, r * pairs(n), so many small permutations
// can reach it as well as a few large ones.
constexpr long long kDotsTeamMinTerms = 1 << 20;

#ifdef UTILS_TSAN
const std::vector<int> kThreads = {1, 3};
#else
// 64 asks for more threads than the smallest inputs have values to share out: n = 2 has a single
// pair.
const std::vector<int> kThreads = {1, 2, 3, 8, 64};
#endif

// Number of pairs i < j of n items, which is the length of a condensed triangle. It is 0 for n = 0
// and n = 1, so those sizes give empty arrays.
long long pairs(long long n) { return n * (n - 1) / 2; }

// Random bit patterns, NaNs and infinities among them: a copy that goes
// through a conversion shows.
template <typename T>
std::vector<T> random_bits(long long count, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<T> v(static_cast<std::size_t>(count));
    for (T& value : v) {
        const std::uint64_t bits = rng();
        // Copies the raw bytes, four of the eight drawn when T is float. Nothing is converted, so
        // NaN payloads reach the vector as drawn.
        std::memcpy(&value, &bits, sizeof(T));
    }
    return v;
}

template <typename T>
std::vector<T> uniform(long long count, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    std::vector<T> v(static_cast<std::size_t>(count));
    for (T& value : v) value = static_cast<T>(d(rng));
    return v;
}

// The same n and seed give the same permutation again, so every thread count and both kernels can
// be compared on equal input.
std::vector<int> permutation(long long n, std::uint64_t seed) {
    std::vector<int> p(static_cast<std::size_t>(n));
    std::iota(p.begin(), p.end(), 0);
    std::shuffle(p.begin(), p.end(), std::mt19937_64(seed));
    return p;
}

template <typename T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
    // Bytes are compared because == would call equal NaNs different and -0 equal to +0. The empty
    // case is answered first, since data() of an empty vector may be null and memcmp must not be
    // given null.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

template <typename T>
void check_take(long long n, const std::vector<int>& items, std::uint64_t seed) {
    const std::vector<T> cond = random_bits<T>(pairs(n), seed);
    const long long m = static_cast<long long>(items.size());
    std::vector<T> want(static_cast<std::size_t>(pairs(m)));
    utils_permute::take_plain(cond.data(), n, items.data(), m, want.data());
    for (int threads : kThreads) {
        // A fresh array for each thread count, so that values left by an earlier run cannot stand
        // in for ones this run failed to write.
        std::vector<T> got(want.size());
        take_threaded(cond.data(), n, items.data(), m, got.data(), threads);
        EXPECT_TRUE(same_bits(got, want)) << "take of " << m << " of n = " << n << ", "
                                          << sizeof(T) * 8 << "-bit values, threads " << threads
                                          << ", seed " << seed;
    }
}

TEST(Permute, TakeOfPermutationsGivesThePlainTwin) {
#ifdef UTILS_TSAN
    const std::vector<long long> sizes = {0, 2, 1500};
#else
    const std::vector<long long> sizes = {0, 1, 2, 3, 16, 17, 300, 724, 725, 2100};
#endif
    for (long long n : sizes) {
        check_take<float>(n, permutation(n, n), n);
        check_take<double>(n, permutation(n, n + 1), n + 1);
        std::vector<int> identity(static_cast<std::size_t>(n));
        std::iota(identity.begin(), identity.end(), 0);
        // In the identity each pair already has its smaller item first; in the reversal below each
        // pair has it last, so every lookup has to swap the two.
        check_take<float>(n, identity, 7);
        std::reverse(identity.begin(), identity.end());
        check_take<double>(n, identity, 8);
    }
    // The first size whose result has kTakeTeamMinValues values.
    EXPECT_LT(pairs(724), kTakeTeamMinValues);
    // pairs(724) = 261726 is just below 1 << 18 = 262144 and pairs(725) = 262450 just above, so
    // sizes 724 and 725 fall on either side of the limit.
    EXPECT_GE(pairs(725), kTakeTeamMinValues);
}

TEST(Permute, TakeOfSubsetsGivesThePlainTwin) {
#ifdef UTILS_TSAN
    const std::vector<std::pair<long long, long long>> cases = {{3000, 1500}};
#else
    const std::vector<std::pair<long long, long long>> cases = {
        {5, 0}, {5, 1}, {5, 2}, {40, 7}, {300, 299}, {1000, 30}, {3000, 725}, {4000, 1600}};
#endif
    for (auto [n, m] : cases) {
        std::vector<int> items = permutation(n, n + m);
        // The first m entries of a permutation are m distinct items in random order, all below n.
        items.resize(static_cast<std::size_t>(m));
        check_take<float>(n, items, m);
        check_take<double>(n, items, m + 1);
        std::sort(items.begin(), items.end());
        check_take<float>(n, items, m + 2);
    }
}

// x with zeros at the ends of its runs (and whole runs of zeros), so that
// the spans leave terms out, beside a dense x.
template <typename T>
std::vector<T> sparse(long long n, std::uint64_t seed) {
    std::vector<T> x = uniform<T>(pairs(n), seed);
    std::mt19937_64 rng(seed);
    for (long long i = 0; i + 1 < n; ++i) {
        const long long count = n - i - 1;
        // The run keeps its values in [a, b), with 0 <= a <= b <= count. The + 1 in both
        // remainders lets either bound reach count and keeps the divisor above zero; a == b leaves
        // a run of zeros only.
        const long long a = static_cast<long long>(rng() % (count + 1));
        const long long b = a + static_cast<long long>(rng() % (count - a + 1));
        T* run = x.data() + utils_permute::row_start(i, n);
        for (long long c = 0; c < count; ++c) {
            // Zeros of both signs are written, -0 at even c and +0 at odd c, so both have to be
            // handled without changing the sum. Rows 3, 10, 17 and so on become zero throughout.
            if (c < a || c >= b || i % 7 == 3) run[c] = (c % 2) ? T(0) : -T(0);
        }
    }
    return x;
}

template <typename X, typename Y>
void check_dots(long long n, long long r, const std::vector<X>& x, const std::vector<Y>& y,
                const char* what) {
    std::vector<int> perms, inverses;
    for (long long k = 0; k < r; ++k) {
        const std::vector<int> p = permutation(n, 100 * n + k);
        perms.insert(perms.end(), p.begin(), p.end());
        std::vector<int> q(p.size());
        // Inverts p: for p = {2, 0, 1} this gives q = {1, 2, 0}. Only the plain twin is handed the
        // inverses; the threaded kernel gets the permutations alone.
        for (long long j = 0; j < n; ++j) q[p[j]] = static_cast<int>(j);
        inverses.insert(inverses.end(), q.begin(), q.end());
    }
    std::vector<double> want(static_cast<std::size_t>(r));
    for (long long k = 0; k < r; ++k) {
        want[k] = utils_permute::permuted_dot_plain(x.data(), y.data(), n, perms.data() + k * n,
                                                    inverses.data() + k * n);
    }
    for (int threads : kThreads) {
        // Filled with -1 so that a result never written does not pass for the zero of an empty
        // sum, as with n = 0 or 1.
        std::vector<double> got(want.size(), -1.0);
        permuted_dots_threaded(x.data(), y.data(), n, perms.data(), r, got.data(), threads);
        EXPECT_TRUE(same_bits(got, want)) << "permuted_dots of " << what << ", n = " << n
                                          << ", r = " << r << ", threads " << threads;
    }
}

TEST(Permute, PermutedDotsGiveThePlainTwin) {
#ifdef UTILS_TSAN
    // 6 * pairs(600) = 1078200 terms, just past kDotsTeamMinTerms, so this one case still starts a
    // team.
    const std::vector<std::pair<long long, long long>> cases = {{600, 6}};
#else
    const std::vector<std::pair<long long, long long>> cases = {
        {0, 3}, {1, 3}, {2, 5}, {3, 1}, {17, 4}, {257, 3}, {300, 24}, {513, 3}, {1000, 3}};
#endif
    // 24 permutations of 300 items are past kDotsTeamMinTerms, 3 of 513 not.
    EXPECT_GE(24 * pairs(300), kDotsTeamMinTerms);
    // 24 * 44850 = 1076400 is above 1 << 20 = 1048576, while 3 * 131328 = 393984 is below it.
    EXPECT_LT(3 * pairs(513), kDotsTeamMinTerms);
    for (auto [n, r] : cases) {
        check_dots(n, r, uniform<double>(pairs(n), n), uniform<double>(pairs(n), n + 1), "dense doubles");
        check_dots(n, r, uniform<float>(pairs(n), n), uniform<double>(pairs(n), n + 2), "float x, double y");
        check_dots(n, r, sparse<double>(n, n), uniform<float>(pairs(n), n + 3), "sparse x, float y");
        std::vector<double> y = uniform<double>(pairs(n), n + 4);
        // Zero times infinity is NaN, so dropping a term whose x is zero could change the result
        // when it meets this entry. With n below 2 there is no entry to set.
        if (!y.empty()) y[y.size() / 2] = std::numeric_limits<double>::infinity();
        check_dots(n, r, sparse<float>(n, n + 5), y, "sparse x, y with an infinity");
    }
}

TEST(Permute, ZerosLeftOutOfASparseXChangeNoBit) {
    // Spans are made for four permutations or more: the same permutations
    // one call each sum every term, zeros included, and must agree.
    const long long n = 700, r = 6;
    const std::vector<double> x = sparse<double>(n, 3);
    std::vector<double> y = uniform<double>(pairs(n), 4);
    std::vector<int> perms;
    for (long long k = 0; k < r; ++k) {
        const std::vector<int> p = permutation(n, k);
        perms.insert(perms.end(), p.begin(), p.end());
    }
    std::vector<double> trimmed(r), whole(r);
    // 6 * pairs(700) = 1467900 terms are enough for a team, while each single call below has
    // 244650 and one thread. Equal bits therefore also require that the sum does not depend on how
    // the work is split.
    permuted_dots_threaded(x.data(), y.data(), n, perms.data(), r, trimmed.data(), 2);
    for (long long k = 0; k < r; ++k) {
        permuted_dots_threaded(x.data(), y.data(), n, perms.data() + k * n, 1, whole.data() + k, 1);
    }
    EXPECT_TRUE(same_bits(trimmed, whole));
}

TEST(Permute, PermutedDotsAreCloseToTheExactSum) {
    const long long n = 90;
    const std::vector<double> x = uniform<double>(pairs(n), 1), y = uniform<double>(pairs(n), 2);
    const std::vector<int> p = permutation(n, 3);
    double got = 0;
    permuted_dots_threaded(x.data(), y.data(), n, p.data(), 1, &got, 1);
    long double exact = 0, magnitude = 0;
    for (long long i = 0; i < n; ++i) {
        for (long long j = i + 1; j < n; ++j) {
            // x is read at the positions (i, j) and y at the items p puts there. The items may
            // come in either order, so the smaller goes first to address the triangle.
            const long long lo = std::min(p[i], p[j]), hi = std::max(p[i], p[j]);
            const long double t = static_cast<long double>(x[utils_permute::pair_at(i, j, n)]) *
                                  y[utils_permute::pair_at(lo, hi, n)];
            exact += t;
            magnitude += std::fabs(t);
        }
    }
    // The tolerance scales with the sum of absolute terms, not with the sum itself, which can be
    // small when terms cancel. For n = 90 there are 4005 terms, which allows about 3.6e-12 of that
    // magnitude.
    EXPECT_LE(std::fabs(static_cast<long double>(got) - exact),
              magnitude * 4 * pairs(n) * std::numeric_limits<double>::epsilon());
    // Rules out the case where everything is zero, which would meet the bound above without
    // testing anything.
    EXPECT_NE(got, 0.0);
}

}  // namespace
