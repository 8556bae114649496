// The row-expansion kernels against the plain method, one unary_index per
// cell, over sizes that cross their block and path boundaries.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "utils.hpp"

namespace {

// Each kernel output gets this many extra cells holding a sentinel, and the expected vector gets
// the same tail, so one vector comparison checks both the results and writes past the end.
constexpr int guard = 64;  // cells past the result that must stay untouched

// Cells come out in row-major order, n per item. unary_index throws std::overflow_error for a cell
// it refuses, so callers must first know that every cell fits.
std::vector<int> plain_unary_matrix(const std::vector<int>& rows, int n) {
    std::vector<int> out;
    for (int i : rows) {
        for (int c = 0; c < n; ++c) out.push_back(unary_index(i, c, n));
    }
    return out;
}

// Values stay raw 32-bit patterns throughout. cond must hold n * (n - 1) / 2 of them and each item
// must lie in 0 .. n-1.
std::vector<std::uint32_t> plain_quadrate(const std::vector<std::uint32_t>& cond,
                                          const std::vector<int>& rows, int n) {
    std::vector<std::uint32_t> out;
    for (int i : rows) {
        // The diagonal is tested first, so unary_index is never asked for a cell that has no entry
        // in cond.
        for (int c = 0; c < n; ++c) {
            // 1.0f on the diagonal, else the value at the cell's index.
            out.push_back(c == i ? 0x3F800000u
                                 : cond[static_cast<std::size_t>(unary_index(i, c, n))]);
        }
    }
    return out;
}

// The first cell in row-major order that unary_index refuses, or (-1, -1).
std::pair<int, int> plain_first_unfit(const std::vector<int>& rows, int n) {
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
        for (int c = 0; c < n; ++c) {
            // The index itself is dropped; only the refusal matters. Any other exception escapes
            // and fails the test.
            try {
                unary_index(rows[r], c, n);
            } catch (const std::overflow_error&) {
                return {r, c};
            }
        }
    }
    // Also reached with no rows or with n of 0, where unary_index is never called.
    return {-1, -1};
}

// The same 32-bit patterns as another element type.
template <typename To, typename From>
std::vector<To> same_bits(const std::vector<From>& from) {
    static_assert(sizeof(To) == sizeof(From), "same width");
    std::vector<To> to(from.size());
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    // The shape with n of 1 gets here with an empty cond.
    if (!from.empty()) std::memcpy(to.data(), from.data(), from.size() * sizeof(From));
    return to;
}

// Both bounds are inclusive, and items may repeat.
std::vector<int> random_rows(std::mt19937& gen, int m, int lo, int hi, bool sorted) {
    std::uniform_int_distribution<int> item(lo, hi);
    std::vector<int> rows(static_cast<std::size_t>(m));
    for (int& i : rows) i = item(gen);
    if (sorted) std::sort(rows.begin(), rows.end());
    return rows;
}

struct Shape {
    int n, m;
    bool sorted;
};

// Counts around the 1024-column blocks of fill_unary_matrix, the 512 items
// above which fill_quadrate sorts its requests, and several row groups.
const Shape shapes[] = {{1, 1, false},     {2, 3, false},     {5, 40, false},    {17, 17, true},
                        {512, 50, false},  {513, 2, false},   {513, 300, true},  {1023, 9, false},
                        {1025, 30, false}, {3000, 1, false},  {3000, 64, false}, {5000, 257, false},
                        {5000, 100, true}};

TEST(FillUnaryMatrix, MatchesThePlainMethodForAnyItem) {
    // The fixed seed makes a failure repeatable. One generator serves all shapes in turn, so
    // reordering them changes the rows each one gets.
    std::mt19937 gen(7);
    for (const Shape& s : shapes) {
        // Items outside 0 .. n-1 too, as long as every cell fits an int.
        std::vector<int> rows = random_rows(gen, s.m, -2 * s.n - 3, 2 * s.n + 3, s.sorted);
        // This must hold before plain_unary_matrix runs, which would otherwise throw. For n = 5
        // the items range over -13 .. 13.
        ASSERT_EQ(first_unfit_cell(rows.data(), s.m, s.n), std::make_pair(-1, -1));
        std::vector<int> out(static_cast<std::size_t>(s.m) * s.n + guard, 12345);
        EXPECT_EQ(fill_unary_matrix(rows.data(), s.m, s.n, out.data()), 0);
        std::vector<int> expected = plain_unary_matrix(rows, s.n);
        expected.resize(expected.size() + guard, 12345);
        EXPECT_EQ(out, expected) << "n=" << s.n << " m=" << s.m;
    }
}

TEST(FillQuadrate, MatchesThePlainMethodBitForBit) {
    std::mt19937 gen(11);
    for (const Shape& s : shapes) {
        // One value per unordered pair of distinct items: n = 5 gives 10, n = 1 gives none.
        std::vector<std::uint32_t> cond(static_cast<std::size_t>(s.n) * (s.n - 1) / 2);
        // Random bits include NaNs, which never compare equal as floats, so the results are
        // compared as integers.
        for (std::uint32_t& v : cond) v = static_cast<std::uint32_t>(gen());
        std::vector<int> rows = random_rows(gen, s.m, 0, s.n - 1, s.sorted);
        // With m = 40, rows 1, 20 and 39 ask for the same item.
        if (s.m > 3) rows[s.m / 2] = rows[1] = rows[s.m - 1];  // repeats
        std::vector<float> cond_f = same_bits<float>(cond);
        std::vector<std::uint32_t> out(static_cast<std::size_t>(s.m) * s.n + guard, 0xDEADBEEFu);
        std::vector<float> out_f = same_bits<float>(out);
        EXPECT_EQ(fill_quadrate(cond_f.data(), rows.data(), s.m, s.n, out_f.data()), 0);
        out = same_bits<std::uint32_t>(out_f);
        std::vector<std::uint32_t> expected = plain_quadrate(cond, rows, s.n);
        expected.resize(expected.size() + guard, 0xDEADBEEFu);
        EXPECT_EQ(out, expected) << "n=" << s.n << " m=" << s.m << " sorted=" << s.sorted;
    }
}

TEST(RowExpansion, NoRowsOrNoItemsWriteNothing) {
    // Two items have one pair, so one value is enough for n = 2.
    float cond[1] = {5.0f};
    int rows[2] = {0, 0};
    float out[4] = {-2.0f, -2.0f, -2.0f, -2.0f};
    int index[4] = {-2, -2, -2, -2};
    EXPECT_EQ(fill_quadrate(cond, rows, 0, 2, out), 0);
    EXPECT_EQ(fill_quadrate(cond, rows, 2, 0, out), 0);
    EXPECT_EQ(fill_unary_matrix(rows, 0, 2, index), 0);
    EXPECT_EQ(fill_unary_matrix(rows, 2, 0, index), 0);
    for (float v : out) EXPECT_EQ(v, -2.0f);
    for (int v : index) EXPECT_EQ(v, -2);
    EXPECT_EQ(cond[0], 5.0f);
}

TEST(FirstUnfitCell, FindsTheCellThePlainMethodRefusesFirst) {
    std::mt19937 gen(3);
    struct Case {
        std::vector<int> rows;
        int n;
    };
    std::vector<Case> cases = {
        {{0, 3, 70000}, 70001},   {{5, 65536}, 65537},   {{65536, 65535}, 65537},
        {{-1, 32768}, 65537},     {{INT_MAX}, INT_MAX},  {{INT_MIN}, INT_MAX},
        {{INT_MIN, 0}, 4},        {{3, INT_MIN + 5}, 7}, {{1 << 20, -(1 << 20)}, 3},
        {{46340, 46341}, 46342},  {{0}, 0},              {{}, 5},
    };
    for (int k = 0; k < 200; ++k) {
        std::uniform_int_distribution<int> any(INT_MIN, INT_MAX), small(-20, 20), count(0, 40);
        std::vector<int> rows(3);
        // The choice is made per item, so one case can mix huge and small items.
        for (int& i : rows) i = (gen() % 2) ? any(gen) : small(gen);
        cases.push_back({rows, count(gen)});
    }
    for (const Case& c : cases) {
        const int m = static_cast<int>(c.rows.size());
        // n is tested first, so the case without rows, whose n is 5, never reads rows[0]. A case
        // with n of INT_MAX needs at least one row.
        if (c.n == INT_MAX && c.rows[0] >= 0 && c.rows[0] < INT_MAX) continue;  // too long to scan
        EXPECT_EQ(first_unfit_cell(c.rows.data(), m, c.n), plain_first_unfit(c.rows, c.n))
            << "n=" << c.n << " rows[0]=" << (m ? c.rows[0] : 0);
    }
}

}  // namespace
