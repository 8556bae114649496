// The stable row ranking of condensed_utils._rank (core/rank_methods.hpp)
// against a reference built on std::stable_sort: for every value type it
// is instantiated for and every method, on rows short enough to be counted
// and long enough for the buckets, with ties, signed zeros, infinities,
// NaNs, clustered values that crowd one bucket, and listed columns.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "rank_methods.hpp"

namespace {

using utils_rank_methods::Method;

// Both typed tests run every method in this list on one input with one shared Scratch, so a later
// method starts from whatever the earlier one left in the scratch. They cover no method that is
// absent from this list.
constexpr Method kMethods[] = {Method::ordinal, Method::average, Method::min, Method::max,
                               Method::dense};

// The branch is chosen at compile time, which keeps std::isnan to the floating types. For integers
// the answer is constant, so reference_ranks puts every cell among the numbers.
template <typename T>
bool nan_value(T v) {
    if constexpr (std::is_floating_point_v<T>) {
        return std::isnan(v);
    } else {
        (void)v;
        return false;
    }
}

// The documented ranks of one row: the numbers by std::stable_sort under
// `<` (which ties -0.0 and +0.0), each run of equal numbers ranked by the
// method, then each NaN its own rank in cell order.
template <typename T>
std::vector<double> reference_ranks(const std::vector<T>& row, Method method) {
    // NaNs must be set apart before the sort: a NaN compares false with everything, so `<` would
    // not be a valid ordering for std::stable_sort.
    std::vector<int> numbers, nans;
    for (int a = 0; a < static_cast<int>(row.size()); ++a) {
        (nan_value(row[a]) ? nans : numbers).push_back(a);
    }
    // Cell indices are sorted instead of values. Cells with equal values therefore stay in
    // ascending cell order, which is what the ordinal ranks show.
    std::stable_sort(numbers.begin(), numbers.end(),
                     [&](int x, int y) { return row[x] < row[y]; });
    std::vector<double> ranks(row.size());
    const int m = static_cast<int>(numbers.size());
    int groups = 0;
    // Each pass takes one run of ties [p, q), and ranks count from 0. For the row 5 2 5 2 7 the
    // sorted cells are 1 3 0 2 4. The two 5s have p = 2 and q = 4, giving ordinal 2 and 3, average
    // 2.5, min 2, max 3 and dense 1.
    for (int p = 0; p < m;) {
        // In sorted order a neighbour that is not greater is equal, so `<` alone finds the end of
        // the run and treats the zeros just as the sort did.
        int q = p + 1;
        while (q < m && !(row[numbers[q - 1]] < row[numbers[q]])) ++q;
        for (int t = p; t < q; ++t) {
            switch (method) {
                case Method::ordinal: ranks[numbers[t]] = t; break;
                case Method::average: ranks[numbers[t]] = (p + q - 1) / 2.0; break;
                case Method::min: ranks[numbers[t]] = p; break;
                case Method::max: ranks[numbers[t]] = q - 1; break;
                case Method::dense: ranks[numbers[t]] = groups; break;
            }
        }
        ++groups;
        p = q;
    }
    // NaNs continue after the last rank of the numbers and never share one, even under average.
    // For NaN 1 1 NaN they get 2 and 3, but 1 and 2 under dense, where the numbers used only rank
    // 0.
    const int first = method == Method::dense ? groups : m;
    for (int t = 0; t < static_cast<int>(nans.size()); ++t) ranks[nans[t]] = first + t;
    return ranks;
}

// The enumerator's value is the index, so the names must stay in the order in which Method
// declares its values. Only failure messages use the result.
std::string name_of(Method method) {
    const char* names[] = {"ordinal", "average", "min", "max", "dense"};
    return names[static_cast<int>(method)];
}

// Values of one of several shapes, drawn by `shape`.
template <typename T>
std::vector<T> make_row(int n, int shape, std::mt19937_64& rng) {
    std::vector<T> row(static_cast<std::size_t>(n));
    std::uniform_int_distribution<int> few(-3, 3), many(0, 1 << 20);
    for (int a = 0; a < n; ++a) {
        if constexpr (std::is_floating_point_v<T>) {
            switch (shape) {
                // Whole numbers up to 2^20 divided by a power of two are exact even in float, so
                // no rounding adds ties.
                case 0: row[a] = static_cast<T>(many(rng)) / T(1 << 20); break;
                case 1: row[a] = static_cast<T>(few(rng)) / 2; break;
                // Clustered, with one outlier below: one crowded bucket.
                case 2: row[a] = T(1) + static_cast<T>(few(rng)) * T(1.0 / 1024); break;
                default: {
                    const T specials[] = {T(0), -T(0), std::numeric_limits<T>::infinity(),
                                          -std::numeric_limits<T>::infinity(),
                                          std::numeric_limits<T>::quiet_NaN(), T(2), T(-2)};
                    row[a] = specials[static_cast<unsigned>(many(rng)) % 7];
                }
            }
        } else {
            switch (shape) {
                case 0: row[a] = static_cast<T>(rng()); break;
                // For unsigned types the negative draws wrap to the top of the range, so the ties
                // sit at both ends of it.
                case 1: row[a] = static_cast<T>(few(rng)); break;
                // The draw plus 3 lies in 0 .. 6, so the subtraction cannot overflow and gives
                // seven values just below the maximum.
                case 2: row[a] = std::numeric_limits<T>::max() - static_cast<T>(few(rng) + 3); break;
                default: {
                    const T specials[] = {std::numeric_limits<T>::min(),
                                          std::numeric_limits<T>::max(), T(0), T(1)};
                    row[a] = specials[static_cast<unsigned>(many(rng)) % 4];
                }
            }
        }
    }
    // lowest() is needed here because min() of a floating type is its smallest positive normal
    // number, not its most negative one.
    if (shape == 2 && n > 1) row[static_cast<std::size_t>(n) / 2] = std::numeric_limits<T>::lowest();
    // The first cell is among those overwritten, so a row of length 1 holds no number at all in
    // these shapes. A row of 15 gets NaNs at 0, 7 and 14.
    if constexpr (std::is_floating_point_v<T>) {
        // A few NaNs in any shape but the first.
        for (int a = 0; shape > 0 && a < n; a += 7) row[a] = std::numeric_limits<T>::quiet_NaN();
    }
    return row;
}

template <typename T>
class RankMethods : public ::testing::Test {};

using ValueTypes = ::testing::Types<float, double, std::int32_t, std::uint32_t, std::int64_t,
                                    std::uint64_t>;
TYPED_TEST_SUITE(RankMethods, ValueTypes);

TYPED_TEST(RankMethods, EveryMethodMatchesTheStableReference) {
    using T = TypeParam;
    std::mt19937_64 rng(7);
    for (int n : {1, 2, 3, 15, 16, 17, 31, 64, 100, 257, 1000, 4099}) {
        for (int shape = 0; shape < 4; ++shape) {
            const int rows = 3;
            std::vector<T> matrix;
            for (int r = 0; r < rows; ++r) {
                const std::vector<T> row = make_row<T>(n, shape, rng);
                matrix.insert(matrix.end(), row.begin(), row.end());
            }
            utils_rank_methods::Scratch<T> scratch(n);
            for (Method method : kMethods) {
                // No method gives the rank -1, so a cell that rank_rows leaves unwritten fails the
                // comparison.
                std::vector<double> ranks(matrix.size(), -1.0);
                utils_rank_methods::rank_rows(matrix.data(), ranks.data(), n, rows, nullptr, n,
                                              method, scratch);
                for (int r = 0; r < rows; ++r) {
                    const std::vector<T> row(matrix.begin() + r * n, matrix.begin() + (r + 1) * n);
                    const std::vector<double> want = reference_ranks(row, method);
                    const std::vector<double> got(ranks.begin() + r * n, ranks.begin() + (r + 1) * n);
                    // Exact comparison of doubles is sound because every rank is a multiple of one
                    // half.
                    ASSERT_EQ(got, want) << "n " << n << " shape " << shape << " row " << r << " "
                                         << name_of(method);
                }
            }
        }
    }
}

TYPED_TEST(RankMethods, ListedColumnsRankInTheOrderListed) {
    using T = TypeParam;
    std::mt19937_64 rng(11);
    for (int ncols : {5, 40, 600}) {
        const std::vector<T> row = make_row<T>(ncols, 1, rng);
        std::vector<int> columns(static_cast<std::size_t>(ncols));
        std::iota(columns.begin(), columns.end(), 0);
        std::shuffle(columns.begin(), columns.end(), rng);
        // Dropping two columns makes the count differ from the row's width, so mixing up ncols and
        // n would show.
        columns.resize(columns.size() - 2);
        const int n = static_cast<int>(columns.size());
        std::vector<T> picked;
        // The reference sees the values in listed order, so ties and NaNs are ranked by their
        // place in the list, not by column number.
        for (int c : columns) picked.push_back(row[c]);
        utils_rank_methods::Scratch<T> scratch(n);
        for (Method method : kMethods) {
            // This test takes its ranks as float. Ranks below 600, halves included, are exact in
            // float, so widening them for the comparison loses nothing.
            std::vector<float> ranks(static_cast<std::size_t>(n), -1.0f);
            utils_rank_methods::rank_rows(row.data(), ranks.data(), ncols, 1, columns.data(), n,
                                          method, scratch);
            const std::vector<double> want = reference_ranks(picked, method);
            ASSERT_EQ(std::vector<double>(ranks.begin(), ranks.end()), want)
                << ncols << " " << name_of(method);
        }
    }
}

TEST(RankMethodKeys, OrderOfKeysIsTheRankingsOrder) {
    const double values[] = {-std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::max(), -1.0, -std::numeric_limits<double>::denorm_min(),
                             0.0, std::numeric_limits<double>::denorm_min(), 1.0,
                             std::numeric_limits<double>::max(), std::numeric_limits<double>::infinity()};
    // Each neighbour must be strictly greater, so the whole list is ordered by transitivity,
    // subnormals next to zero included.
    for (std::size_t i = 1; i < std::size(values); ++i) {
        EXPECT_LT(utils_rank_methods::order_key(values[i - 1]), utils_rank_methods::order_key(values[i]));
    }
    EXPECT_EQ(utils_rank_methods::order_key(-0.0), utils_rank_methods::order_key(0.0));
    EXPECT_EQ(utils_rank_methods::order_key(-0.0f), utils_rank_methods::order_key(0.0f));
    // A NaN with its sign bit set must still get a key above infinity, since the ranking places
    // NaNs last whatever their sign.
    EXPECT_GT(utils_rank_methods::order_key(-std::numeric_limits<double>::quiet_NaN()),
              utils_rank_methods::order_key(std::numeric_limits<double>::infinity()));
    EXPECT_LT(utils_rank_methods::order_key(std::int64_t{-1}), utils_rank_methods::order_key(std::int64_t{0}));
    EXPECT_LT(utils_rank_methods::order_key(std::numeric_limits<std::int32_t>::min()),
              utils_rank_methods::order_key(std::int32_t{-1}));
}

// The bucket pass and the radix sort keep equal keys in their cells' order.
TEST(RankMethodSorts, BucketAndRadixSortsAreStable) {
    using Cell = utils_rank_methods::Cell<std::uint64_t>;
    std::mt19937_64 rng(3);
    for (int n : {17, 100, 1000, 5000}) {
        for (int spread : {4, 1 << 12, 0}) {
            // The first n cells hold the input and the second n are the spare room that both sorts
            // receive.
            std::vector<Cell> cells(2 * static_cast<std::size_t>(n)), want;
            for (int a = 0; a < n; ++a) {
                // A spread of 0 stands for the full 64-bit range and must be tested before the
                // modulo, which would otherwise divide by zero.
                std::uint64_t key = spread ? rng() % spread : rng();
                if (a % 3 == 0) key = (1ULL << 63) + (key & 7);  // a crowded cluster
                // The position records the input order, so comparing positions later reveals
                // whether equal keys were swapped.
                cells[a] = {key, static_cast<std::uint32_t>(a)};
            }
            want.assign(cells.begin(), cells.begin() + n);
            std::stable_sort(want.begin(), want.end(),
                             [](const Cell& x, const Cell& y) { return x.key < y.key; });
            std::vector<std::uint32_t> start((std::size_t(1) << utils_rank_methods::bucket_bits(n)) + 1);
            std::vector<std::uint32_t> of(static_cast<std::size_t>(n));
            std::uint32_t count[8][256];
            // bucket_sort works on a copy, so radix_sort still starts from the unsorted input.
            std::vector<Cell> copy = cells;
            // This call must come before bucket_sort, which takes both the bucket count returned
            // here and the `of` array.
            const std::size_t buckets = utils_rank_methods::key_buckets(copy.data(), n, of.data());
            const Cell* sorted = utils_rank_methods::bucket_sort(copy.data(), copy.data() + n, n,
                                                                 of.data(), buckets, start.data(),
                                                                 count);
            const Cell* radix = utils_rank_methods::radix_sort(cells.data(), cells.data() + n, n, count);
            for (int p = 0; p < n; ++p) {
                // Positions are unique, so equal positions at every place prove the same
                // permutation without comparing keys.
                ASSERT_EQ(sorted[p].pos, want[p].pos) << n << " " << spread << " at " << p;
                ASSERT_EQ(radix[p].pos, want[p].pos) << n << " " << spread << " at " << p;
            }
        }
    }
}

}  // namespace
