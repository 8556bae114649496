// Row ranking and its threaded driver, through the exported declarations,
// checked against the plain method of plain_rank.hpp.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <new>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "adversary.hpp"
#include "child_process.hpp"
#include "key_sort.hpp"
#include "plain_rank.hpp"
#include "support.hpp"
#include "utils.hpp"

namespace {

// ---- Inputs ------------------------------------------------------------------

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// A row that drives libstdc++'s introsort into its depth limit, so that its
// heap sort fallback is exercised too (with ties: a row of distinct values
// is radix sorted and never partitioned).
std::vector<float> killer_row(int n) {
    static std::map<int, std::vector<float>> cache;
    auto hit = cache.find(n);
    if (hit != cache.end()) return hit->second;
    const std::vector<int> value = tied_adversary_keys(n);
    std::vector<float> row(value.begin(), value.end());
    return cache[n] = row;
}

enum class Kind {
    Distinct,       // distinct finite values
    RandomBits,     // any bit pattern but NaN: signs, subnormals, infinities, ties
    FewValues,      // a handful of values, many ties
    Constant,
    SignedZeros,    // distinct values plus -0.0 and +0.0
    ZerosAndInfs,   // only ±0.0 and ±inf
    Sorted,
    Reversed,
    OneNaN,         // distinct values and one NaN of either sign
    NaNHeavy,       // 10 to 90 percent NaN among few values
    Killer,
    KillerNaN,      // the adversary's values with NaNs dropped in
    TieFirst,       // distinct values but one tie, in the first cell, the middle or the last
    TieMiddle,
    TieLast,
    NaNFirst,       // distinct values and a NaN in the first cell, the middle or the last
    NaNMiddle,
    NaNLast,
    AllNaN,         // NaNs of both signs and several payloads only
    NaNZerosInfs,   // NaN, ±0.0 and ±inf only
};

const Kind kKinds[] = {Kind::Distinct,  Kind::RandomBits, Kind::FewValues,  Kind::Constant,
                       Kind::SignedZeros, Kind::ZerosAndInfs, Kind::Sorted,  Kind::Reversed,
                       Kind::OneNaN,    Kind::NaNHeavy,   Kind::Killer,     Kind::KillerNaN,
                       Kind::TieFirst,  Kind::TieMiddle,  Kind::TieLast,    Kind::NaNFirst,
                       Kind::NaNMiddle, Kind::NaNLast,    Kind::AllNaN,     Kind::NaNZerosInfs};
constexpr int kKindCount = sizeof kKinds / sizeof kKinds[0];

const char* kind_name(Kind k) {
    static const char* names[] = {"Distinct",  "RandomBits", "FewValues", "Constant",
                                  "SignedZeros", "ZerosAndInfs", "Sorted", "Reversed",
                                  "OneNaN",    "NaNHeavy",   "Killer",    "KillerNaN",
                                  "TieFirst",  "TieMiddle",  "TieLast",   "NaNFirst",
                                  "NaNMiddle", "NaNLast",    "AllNaN",    "NaNZerosInfs"};
    return names[static_cast<int>(k)];
}

// The cell that TieFirst .. NaNLast change: the first, the middle or the last.
int marked_cell(Kind kind, int n) {
    switch (kind) {
        case Kind::TieFirst: case Kind::NaNFirst: return 0;
        case Kind::TieMiddle: case Kind::NaNMiddle: return n / 2;
        default: return n - 1;
    }
}

float signed_nan(std::mt19937& g) { return (g() & 1) ? kNaN : -kNaN; }

std::vector<float> make_row(std::mt19937& g, int n, Kind kind) {
    std::vector<float> row(n);
    std::uniform_real_distribution<float> uniform(-1000.0f, 1000.0f);
    switch (kind) {
        case Kind::Distinct:
        case Kind::Sorted:
        case Kind::Reversed:
        case Kind::SignedZeros:
        case Kind::OneNaN:
            for (float& x : row) x = uniform(g);
            if (kind == Kind::Sorted) std::sort(row.begin(), row.end());
            if (kind == Kind::Reversed) std::sort(row.rbegin(), row.rend());
            if (kind == Kind::SignedZeros && n >= 2) {
                row[g() % n] = 0.0f;
                row[g() % n] = -0.0f;
            }
            if (kind == Kind::OneNaN && n >= 1) row[g() % n] = signed_nan(g);
            break;
        case Kind::RandomBits:
            for (float& x : row) {
                do {
                    x = from_bits(g());
                } while (std::isnan(x));
            }
            break;
        case Kind::FewValues: {
            const int distinct = 1 + g() % 4;
            for (float& x : row) x = static_cast<float>(g() % distinct) - 1.0f;
            break;
        }
        case Kind::Constant:
            std::fill(row.begin(), row.end(), 2.5f);
            break;
        case Kind::ZerosAndInfs: {
            const float values[] = {0.0f, -0.0f, kInf, -kInf};
            for (float& x : row) x = values[g() % 4];
            break;
        }
        case Kind::NaNHeavy: {
            const unsigned percent = 10 + g() % 81;
            const int distinct = 1 + g() % 8;
            for (float& x : row) {
                x = (g() % 100 < percent) ? signed_nan(g) : static_cast<float>(g() % distinct);
            }
            break;
        }
        case Kind::TieFirst:
        case Kind::TieMiddle:
        case Kind::TieLast:
        case Kind::NaNFirst:
        case Kind::NaNMiddle:
        case Kind::NaNLast: {
            // Distinct integers, shuffled, so that the marked cell makes the
            // only tie or the only NaN.
            for (int i = 0; i < n; ++i) row[i] = static_cast<float>(3 * i - n);
            std::shuffle(row.begin(), row.end(), g);
            if (n < 2) break;
            const int cell = marked_cell(kind, n);
            if (kind == Kind::TieFirst || kind == Kind::TieMiddle || kind == Kind::TieLast) {
                const int other = static_cast<int>((cell + 1 + g() % (n - 1)) % n);
                row[cell] = row[other];
            } else {
                row[cell] = signed_nan(g);
            }
            break;
        }
        case Kind::AllNaN: {
            const std::uint32_t nans[] = {0x7fc00000u, 0xffc00000u, 0x7f800001u, 0xffffffffu};
            for (float& x : row) x = from_bits(nans[g() % 4]);
            break;
        }
        case Kind::NaNZerosInfs: {
            const float values[] = {0.0f, -0.0f, kInf, -kInf, kNaN, -kNaN};
            for (float& x : row) x = values[g() % 6];
            break;
        }
        case Kind::Killer:
        case Kind::KillerNaN:
            row = killer_row(n);
            if (kind == Kind::KillerNaN && n >= 1) {
                const int nans = 1 + g() % (1 + n / 8);
                for (int i = 0; i < nans; ++i) row[g() % n] = signed_nan(g);
            }
            break;
    }
    return row;
}

// A column list over ncols columns, or the empty list for a null subset.
enum class Subset { None, Permutation, Some, WithRepeats, Empty };

const Subset kSubsets[] = {Subset::None, Subset::Permutation, Subset::Some, Subset::WithRepeats,
                           Subset::Empty};

const char* subset_name(Subset s) {
    static const char* names[] = {"none", "permutation", "some", "with-repeats", "empty"};
    return names[static_cast<int>(s)];
}

std::vector<int> make_subset(std::mt19937& g, int ncols, Subset mode) {
    std::vector<int> cols(ncols);
    for (int c = 0; c < ncols; ++c) cols[c] = c;
    std::shuffle(cols.begin(), cols.end(), g);
    switch (mode) {
        case Subset::None:
        case Subset::Empty:
            return {};
        case Subset::Permutation:
            return cols;
        case Subset::Some:
            cols.resize(ncols == 0 ? 0 : 1 + g() % ncols);
            return cols;
        case Subset::WithRepeats: {
            if (ncols == 0) return {};
            std::vector<int> picks(1 + g() % (2 * ncols));
            for (int& c : picks) c = static_cast<int>(g() % ncols);
            return picks;
        }
    }
    return {};
}

// A bit pattern no rank has, so that untouched cells are recognised.
const float kUntouched = from_bits(0x7fc0beefu);

struct Case {
    std::vector<float> matrix;
    int nrows;
    int ncols;
    std::vector<int> subset;
    bool has_subset;
    std::string label;

    int* subset_ptr() { return has_subset ? subset.data() : nullptr; }
    // A valid pointer even for an empty list, so that "empty" is not "null".
    int nsubset() const { return static_cast<int>(subset.size()); }
};

Case make_case(std::mt19937& g, int nrows, int ncols, Kind kind, Subset mode, unsigned seed) {
    Case c;
    c.nrows = nrows;
    c.ncols = ncols;
    for (int r = 0; r < nrows; ++r) {
        std::vector<float> row = make_row(g, ncols, kind);
        c.matrix.insert(c.matrix.end(), row.begin(), row.end());
    }
    c.subset = make_subset(g, ncols, mode);
    c.has_subset = mode != Subset::None;
    c.subset.reserve(1);
    std::ostringstream label;
    label << kind_name(kind) << " " << nrows << "x" << ncols << " subset=" << subset_name(mode)
          << " seed=" << seed;
    c.label = label.str();
    return c;
}

std::string describe_row(const float* row, int n) {
    std::ostringstream s;
    for (int i = 0; i < n; ++i) s << (i ? " " : "") << row[i];
    return s.str();
}

// Ranks every row of c with the plain method into a fresh copy of out.
std::vector<float> plain_ranks(Case& c, const std::vector<float>& out) {
    std::vector<float> matrix = c.matrix, result = out;
    try {
        plain_rank(matrix.data(), result.data(), c.ncols, 0, c.nrows, c.subset_ptr(), c.nsubset());
    } catch (const OutsideOrder& e) {
        ADD_FAILURE() << c.label << ": the plain sort stepped to order[" << e.index << "]";
    }
    return result;
}

// Row lengths on both sides of each length the ranking switches at: the
// insertion pass alone (16), the radix sort (72), its byte-wide digits (below
// 512 cells) and the longest range the key sort tries to radix sort (2048).
const int kColumnCounts[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,  12,  13,  14,  15,
                             16, 17, 18, 19, 20, 24, 31, 32, 33, 39, 40, 41, 47, 48, 63, 64,
                             65, 71, 72, 73, 100, 128, 255, 256, 257, 511, 512, 1000, 2048,
                             2049, 4096};

// ---- Processes and threads -----------------------------------------------------

#ifndef UTILS_SANITIZED
// (The sanitizers reserve their own address space and treat a failed
// allocation as an error of their own, so these tests run without them.)
// In the child: lets the address space grow by 1 GiB at most, so that a
// scratch of many GiB fails to allocate at once instead of being provided
// (and filled) by an overcommitting system. Returns an error text or "".
std::string limit_address_space() {
    rlim_t used = 0;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmSize:", 0) == 0) used = std::stoull(line.substr(7)) * 1024;
    }
    if (used == 0) return "no VmSize in /proc/self/status";
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = used + (rlim_t(1) << 30);
    if (setrlimit(RLIMIT_AS, &limit) != 0) {
        return std::string("setrlimit(RLIMIT_AS): ") + std::strerror(errno);
    }
    return "";
}
#endif

}  // namespace

// ---- _rank_data: the cases that pin the behaviour down -------------------------

TEST(RankRows, OrdinalRanksOfOneRow) {
    float m[] = {3.0f, 1.0f, 2.0f};
    float out[3];
    EXPECT_EQ(_rank_data(m, out, 3, 0, 1, nullptr, 0), 0);
    EXPECT_EQ(std::vector<float>(out, out + 3), (std::vector<float>{2, 0, 1}));
}

TEST(RankRows, SubsetWritesOnlyItsColumns) {
    float m[] = {3.0f, 1.0f, 2.0f, 9.0f};
    float out[] = {-1, -2, -3, -4};
    int subset[] = {2, 0};
    EXPECT_EQ(_rank_data(m, out, 4, 0, 1, subset, 2), 0);
    EXPECT_EQ(std::vector<float>(out, out + 4), (std::vector<float>{1, -2, 0, -4}));
}

TEST(RankRows, OnlyTheRowRangeIsWritten) {
    float m[] = {1, 0, 0, 1, 2, 1};
    float out[] = {-1, -1, -1, -1, -1, -1};
    EXPECT_EQ(_rank_data(m, out, 2, 1, 3, nullptr, 0), 0);
    EXPECT_EQ(std::vector<float>(out, out + 6), (std::vector<float>{-1, -1, 0, 1, 1, 0}));
}

TEST(RankRows, EmptyRangesAndEmptyRowsWriteNothing) {
    struct Empty {
        int ncols, row_begin, row_end;
        bool subset;
        int nsubset;
    };
    for (Empty e : {Empty{2, 1, 1, false, 0}, Empty{2, 2, 0, false, 0}, Empty{2, 0, 3, true, 0},
                    Empty{0, 0, 3, false, 7}, Empty{2, INT_MAX, INT_MIN, false, 0}}) {
        float m[] = {1, 0, 0, 1, 2, 1};
        float out[] = {-1, -1, -1, -1, -1, -1};
        int subset[] = {1};
        EXPECT_EQ(_rank_data(m, out, e.ncols, e.row_begin, e.row_end, e.subset ? subset : nullptr,
                             e.nsubset),
                  0);
        EXPECT_EQ(std::vector<float>(out, out + 6), std::vector<float>(6, -1))
            << e.ncols << " " << e.row_begin << " " << e.row_end;
    }
}

TEST(RankRows, NegativeCountRaisesLengthErrorBeforeTheRangeIsLookedAt) {
    struct Negative {
        int ncols, row_begin, row_end;
        bool subset;
        int nsubset;
    };
    for (Negative c : {Negative{-1, 0, 1, false, 0}, Negative{-3, 1, 1, false, 0},
                       Negative{3, 0, 1, true, -1}, Negative{3, 2, 0, true, INT_MIN},
                       Negative{INT_MIN, 0, 0, false, 5}}) {
        float m[] = {3, 1, 2};
        float out[] = {-1, -1, -1};
        int subset[] = {0, 1, 2};
        try {
            _rank_data(m, out, c.ncols, c.row_begin, c.row_end, c.subset ? subset : nullptr,
                       c.nsubset);
            ADD_FAILURE() << "no exception for ncols=" << c.ncols << " nsubset=" << c.nsubset;
        } catch (const std::length_error& e) {
            EXPECT_STREQ(e.what(), kNegativeCount);
        }
        EXPECT_EQ(std::vector<float>(out, out + 3), std::vector<float>(3, -1));
    }
}

TEST(RankRows, TiesInShortRowsKeepColumnOrder) {
    float four[] = {5, 5, 5, 5};
    float zeros[] = {0.0f, -0.0f, -1.0f};
    float out[4];
    _rank_data(four, out, 4, 0, 1, nullptr, 0);
    EXPECT_EQ(std::vector<float>(out, out + 4), (std::vector<float>{0, 1, 2, 3}));
    _rank_data(zeros, out, 3, 0, 1, nullptr, 0);
    EXPECT_EQ(std::vector<float>(out, out + 3), (std::vector<float>{1, 2, 0}));
}

TEST(RankRows, SeventeenEqualValuesTakeTheIntrosortOrder) {
    std::vector<float> m(17, 1.0f), out(17);
    _rank_data(m.data(), out.data(), 17, 0, 1, nullptr, 0);
    EXPECT_EQ(out, (std::vector<float>{9, 16, 15, 14, 13, 12, 11, 10, 0, 8, 7, 6, 5, 4, 3, 2, 1}));
}

TEST(RankRows, NaNRow) {
    float m[] = {2.0f, kNaN, 1.0f, 0.0f};
    float out[4];
    _rank_data(m, out, 4, 0, 1, nullptr, 0);
    EXPECT_EQ(std::vector<float>(out, out + 4), (std::vector<float>{2, 3, 1, 0}));
}

// NaN ranks above every number and ties with every other NaN; the numbers
// keep their true order around it.
TEST(RankRows, NaNRanksAboveEveryNumber) {
    struct Row {
        std::vector<float> values, ranks;
    };
    const float nan2 = from_bits(0xffc0beefu);  // another payload, sign bit set
    const Row rows[] = {
        {{kNaN, 5.0f, kNaN, -1.0f}, {2, 1, 3, 0}},
        {{2.0f, kNaN, 1.0f, 0.0f}, {2, 3, 1, 0}},
        {{kNaN}, {0}},
        {{kNaN, nan2, kNaN}, {0, 1, 2}},
        {{-0.0f, kNaN, 0.0f, -kInf, kInf}, {1, 4, 2, 0, 3}},
        {{nan2, kInf, -kNaN, -kInf}, {2, 1, 3, 0}},
        {{1.0f, kNaN, 1.0f, -0.0f, 0.0f, kNaN}, {2, 4, 3, 0, 1, 5}},
    };
    for (const Row& row : rows) {
        std::vector<float> m = row.values, out(m.size(), kUntouched);
        const int n = static_cast<int>(m.size());
        _rank_data(m.data(), out.data(), n, 0, 1, nullptr, 0);
        EXPECT_EQ(out, row.ranks) << describe_row(m.data(), n);
    }
    // Through a column list: the ranked cells (NaN, NaN, 1.0) of the row.
    float m[] = {kNaN, 3.0f, 1.0f, kNaN, 2.0f};
    float out[] = {-1, -1, -1, -1, -1};
    int subset[] = {3, 0, 2};
    _rank_data(m, out, 5, 0, 1, subset, 3);
    EXPECT_EQ(std::vector<float>(out, out + 5), (std::vector<float>{2, -1, 0, 1, -1}));
}

// A row of NaNs only ranks as a row of equal numbers: in column order up to
// 16 columns, in the introsort's order from 17 on.
TEST(RankRows, NaNOnlyRowsRankAsEqualValues) {
    for (int n : {1, 2, 15, 16, 17, 20, 71, 72, 73, 100, 1000}) {
        std::vector<float> nans(n), equal(n, 7.0f), got(n), want(n);
        for (int i = 0; i < n; ++i) nans[i] = (i % 3) ? kNaN : -kNaN;
        _rank_data(nans.data(), got.data(), n, 0, 1, nullptr, 0);
        _rank_data(equal.data(), want.data(), n, 0, 1, nullptr, 0);
        EXPECT_EQ(got, want) << n << " NaNs";
    }
    std::vector<float> nans(17, kNaN), out(17);
    _rank_data(nans.data(), out.data(), 17, 0, 1, nullptr, 0);
    EXPECT_EQ(out, (std::vector<float>{9, 16, 15, 14, 13, 12, 11, 10, 0, 8, 7, 6, 5, 4, 3, 2, 1}));
}

TEST(RankRows, ColumnListedTwiceEndsWithItsHigherRank) {
    float m[] = {3.0f, 1.0f, 2.0f};
    float out[] = {-1, -1, -1};
    int subset[] = {1, 1, 0};
    _rank_data(m, out, 3, 0, 1, subset, 3);
    EXPECT_EQ(std::vector<float>(out, out + 3), (std::vector<float>{2, 1, -1}));
}

TEST(RankRows, OutMayBeTheMatrix) {
    float m[] = {3, 1, 2, 0.5f, 0.25f, 0.75f};
    _rank_data(m, m, 3, 0, 2, nullptr, 0);
    EXPECT_EQ(std::vector<float>(m, m + 6), (std::vector<float>{2, 0, 1, 1, 0, 2}));
}

// ---- _rank_data against the plain method ------------------------------------

TEST(RankRows, MatchesThePlainMethodOnRandomMatrices) {
    unsigned seed = 1;
    for (Kind kind : kKinds) {
        for (int ncols : kColumnCounts) {
            for (Subset mode : kSubsets) {
                std::mt19937 g(++seed);
                Case c = make_case(g, 4, ncols, kind, mode, seed);
                std::vector<float> out(c.matrix.size(), kUntouched);
                const std::vector<float> expected = plain_ranks(c, out);
                ASSERT_EQ(_rank_data(c.matrix.data(), out.data(), c.ncols, 0, c.nrows,
                                     c.subset_ptr(), c.nsubset()),
                          0);
                for (int r = 0; r < c.nrows; ++r) {
                    const std::size_t row = static_cast<std::size_t>(r) * ncols;
                    ASSERT_TRUE(same_bits(out.data() + row, expected.data() + row, ncols))
                        << c.label << " row " << r << ": "
                        << describe_row(c.matrix.data() + row, ncols) << "\n got "
                        << describe_row(out.data() + row, ncols) << "\n expected "
                        << describe_row(expected.data() + row, ncols);
                }
            }
        }
    }
}

// The Killer rows above are meant to reach the sort's heap sort fallback.
TEST(RankRows, KillerRowsReachTheHeapSort) {
    for (int ncols : {100, 1000, 5000}) {
        std::vector<float> row = killer_row(ncols), out(row.size(), kUntouched);
        std::vector<float> expected(row.size(), kUntouched);
        plain_rank(row.data(), expected.data(), ncols, 0, 1, nullptr, 0);
        const long before = utils_sort::heap_sorts;
        ASSERT_EQ(_rank_data(row.data(), out.data(), ncols, 0, 1, nullptr, 0), 0);
        EXPECT_GT(utils_sort::heap_sorts, before) << "ncols=" << ncols;
        EXPECT_TRUE(same_bits(out, expected)) << "ncols=" << ncols;
    }
}

TEST(RankRows, InPlaceMatchesThePlainMethodInPlace) {
    unsigned seed = 1000;
    for (Kind kind : kKinds) {
        for (int ncols : {3, 16, 17, 40, 72, 100, 257}) {
            for (Subset mode : kSubsets) {
                std::mt19937 g(++seed);
                Case c = make_case(g, 3, ncols, kind, mode, seed);
                std::vector<float> expected = c.matrix, got = c.matrix;
                plain_rank(expected.data(), expected.data(), ncols, 0, c.nrows, c.subset_ptr(),
                           c.nsubset());
                _rank_data(got.data(), got.data(), ncols, 0, c.nrows, c.subset_ptr(), c.nsubset());
                EXPECT_TRUE(same_bits(got, expected)) << c.label;
            }
        }
    }
}

TEST(RankRows, SplittingTheRowRangeChangesNothing) {
    std::mt19937 g(7);
    for (Kind kind : {Kind::FewValues, Kind::NaNHeavy, Kind::Distinct}) {
        Case c = make_case(g, 9, 33, kind, Subset::WithRepeats, 7);
        std::vector<float> whole(c.matrix.size(), kUntouched), parts = whole;
        _rank_data(c.matrix.data(), whole.data(), 33, 0, 9, c.subset_ptr(), c.nsubset());
        for (int k : {0, 1, 4, 8, 9}) {
            std::fill(parts.begin(), parts.end(), kUntouched);
            _rank_data(c.matrix.data(), parts.data(), 33, 0, k, c.subset_ptr(), c.nsubset());
            _rank_data(c.matrix.data(), parts.data(), 33, k, 9, c.subset_ptr(), c.nsubset());
            EXPECT_TRUE(same_bits(parts, whole)) << c.label << " split at " << k;
        }
    }
}

// Each row lives in its own allocation of exactly its size, so that
// AddressSanitizer sees any step outside it.
TEST(RankRows, NaNHeavyRowsStayInsideTheirRow) {
    std::mt19937 g(99);
    for (int trial = 0; trial < 6000; ++trial) {
        const int n = 17 + static_cast<int>(g() % (trial % 10 == 0 ? 1500 : 120));
        const Kind kind = (trial % 3 == 0) ? Kind::KillerNaN : Kind::NaNHeavy;
        Case c = make_case(g, 1, n, kind, trial % 4 == 0 ? Subset::Permutation : Subset::None,
                           trial);
        std::vector<float> out(n, kUntouched);
        const std::vector<float> expected = plain_ranks(c, out);
        _rank_data(c.matrix.data(), out.data(), n, 0, 1, c.subset_ptr(), c.nsubset());
        ASSERT_TRUE(same_bits(out, expected))
            << c.label << ": " << describe_row(c.matrix.data(), n);
        std::vector<float> sorted = out;
        std::sort(sorted.begin(), sorted.end());
        for (int p = 0; p < n; ++p) ASSERT_EQ(sorted[p], static_cast<float>(p)) << c.label;
    }
}

// The ranking's order of two values: -1, 0 or 1, NaN above every number and
// equal to NaN, -0.0 equal to +0.0.
int rule_compare(float x, float y) {
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) - std::isnan(y);
    return (y < x) - (x < y);
}

// Independently of the plain sort: every rank 0 .. n-1 is written once, and
// each cell's rank lies between the number of cells below it and that
// number plus its equals, minus one. Up to 16 ranked columns equal cells
// keep their column order, so each rank is exactly the count of cells below
// plus that of equal cells before it.
TEST(RankRows, EveryRowFollowsTheRule) {
    unsigned seed = 20000;
    for (Kind kind : kKinds) {
        for (int n : {1, 2, 3, 15, 16, 17, 18, 40, 63, 64, 65, 71, 72, 73, 100, 300}) {
            for (Subset mode : {Subset::None, Subset::Permutation}) {
                std::mt19937 g(++seed);
                Case c = make_case(g, 3, n, kind, mode, seed);
                std::vector<float> out(c.matrix.size(), kUntouched);
                _rank_data(c.matrix.data(), out.data(), n, 0, c.nrows, c.subset_ptr(),
                           c.nsubset());
                for (int r = 0; r < c.nrows; ++r) {
                    const float* row = c.matrix.data() + r * n;
                    const float* ranks = out.data() + r * n;
                    std::vector<float> values(n), got(n);
                    for (int a = 0; a < n; ++a) {
                        const int col = c.has_subset ? c.subset[a] : a;
                        values[a] = row[col];
                        got[a] = ranks[col];
                    }
                    std::vector<int> seen(n, 0);
                    for (int a = 0; a < n; ++a) {
                        int below = 0, equal_before = 0, equal = 0;
                        for (int b = 0; b < n; ++b) {
                            const int order = rule_compare(values[b], values[a]);
                            below += order < 0;
                            equal += order == 0;
                            equal_before += order == 0 && b < a;
                        }
                        const int rank = static_cast<int>(got[a]);
                        ASSERT_EQ(got[a], static_cast<float>(rank)) << c.label;
                        ASSERT_TRUE(rank >= 0 && rank < n) << c.label << " rank " << got[a];
                        ++seen[rank];
                        if (n <= 16) {
                            EXPECT_EQ(rank, below + equal_before)
                                << c.label << " row " << r << " position " << a << ": "
                                << describe_row(values.data(), n);
                        } else {
                            EXPECT_TRUE(rank >= below && rank < below + equal)
                                << c.label << " row " << r << " position " << a << " rank "
                                << rank << " outside [" << below << ", " << below + equal << ")";
                        }
                    }
                    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), n) << c.label;
                }
            }
        }
    }
}

#ifndef UTILS_SANITIZED
TEST(RankRows, ScratchThatCannotBeAllocatedRaisesBadAlloc) {
    expect_in_child([]() -> std::string {
        const std::string setup = limit_address_space();
        if (!setup.empty()) return setup;
        float m[] = {1, 2};
        float out[] = {-1, -1};
        try {
            _rank_data(m, out, INT_MAX, 0, 1, nullptr, 0);
            return "no exception";
        } catch (const std::bad_alloc&) {
        }
        CHILD_CHECK(out[0] == -1 && out[1] == -1, "out was written");
        return "";
    });
}
#endif

// ---- rank_data ---------------------------------------------------------------

TEST(RankMatrix, MatchesOneCallOverAllRowsForEveryThreadCount) {
    unsigned seed = 5000;
    for (int nrows : {0, 1, 3, 10, 12, 37}) {
        for (int ncols : {0, 5, 17, 50}) {
            for (Subset mode : kSubsets) {
                std::mt19937 g(++seed);
                Case c = make_case(g, nrows, ncols, kKinds[seed % kKindCount], mode, seed);
                std::vector<float> expected(c.matrix.size(), kUntouched);
                _rank_data(c.matrix.data(), expected.data(), ncols, 0, nrows, c.subset_ptr(),
                           c.nsubset());
                EXPECT_TRUE(same_bits(expected, plain_ranks(c, std::vector<float>(
                                                                   c.matrix.size(), kUntouched))))
                    << c.label;
                for (int nthreads : {1, 2, 3, 4, 5, 13}) {
                    std::vector<float> out(c.matrix.size(), kUntouched);
                    EXPECT_EQ(rank_data(c.matrix.data(), out.data(), ncols, nrows, c.subset_ptr(),
                                        c.nsubset(), nthreads),
                              0);
                    EXPECT_TRUE(same_bits(out, expected)) << c.label << " nthreads=" << nthreads;
                }
            }
        }
    }
}

TEST(RankMatrix, InPlaceWithThreads) {
    std::mt19937 g(11);
    for (Kind kind : {Kind::FewValues, Kind::NaNHeavy, Kind::RandomBits}) {
        Case c = make_case(g, 23, 70, kind, Subset::Some, 11);
        std::vector<float> expected = c.matrix;
        _rank_data(expected.data(), expected.data(), 70, 0, 23, c.subset_ptr(), c.nsubset());
        for (int nthreads : {2, 4, 7, 23, 40}) {
            std::vector<float> m = c.matrix;
            rank_data(m.data(), m.data(), 70, 23, c.subset_ptr(), c.nsubset(), nthreads);
            EXPECT_TRUE(same_bits(m, expected)) << c.label << " nthreads=" << nthreads;
        }
    }
}

TEST(RankMatrix, SixHundredWorkersAndNoThreadOutlivesTheCall) {
    std::mt19937 g(12);
    Case c = make_case(g, 1000, 20, Kind::FewValues, Subset::None, 12);
    std::vector<float> expected(c.matrix.size(), kUntouched), out = expected;
    _rank_data(c.matrix.data(), expected.data(), 20, 0, 1000, nullptr, 0);
    // Any helper thread of the runtime is counted in before.
    const int before = steady_thread_count();
    EXPECT_EQ(rank_data(c.matrix.data(), out.data(), 20, 1000, nullptr, 0, 600), 0);
    EXPECT_TRUE(same_bits(out, expected));
    EXPECT_TRUE(threads_settle_to(before)) << live_threads() << " threads, " << before << " before";
}

TEST(RankMatrix, NullSubsetIgnoresTheSubsetCount) {
    float m[] = {3, 1, 2, 6, 5, 4};
    for (int nsubset : {99, 0, -1}) {
        float out[6];
        EXPECT_EQ(rank_data(m, out, 3, 2, nullptr, nsubset, 2), 0);
        EXPECT_EQ(std::vector<float>(out, out + 6), (std::vector<float>{2, 0, 1, 2, 1, 0}));
    }
}

TEST(RankMatrix, NoWorkersOrNoRowsWriteNothing) {
    struct Call {
        int ncols, nrows;
        bool subset;
        int nsubset, nthreads;
    };
    // With no workers even a negative count goes unnoticed.
    for (Call c : {Call{3, 2, false, 0, 0}, Call{3, 2, false, 0, -4}, Call{3, 2, false, 0, INT_MIN},
                   Call{-3, 2, false, 0, 0}, Call{3, 2, true, -1, -1}, Call{3, 0, false, 0, 3},
                   Call{3, -5, false, 0, 2}, Call{3, INT_MIN, true, 2, 7}}) {
        float m[] = {3, 1, 2, 6, 5, 4};
        float out[] = {-1, -1, -1, -1, -1, -1};
        int subset[] = {2, 0};
        EXPECT_EQ(rank_data(m, out, c.ncols, c.nrows, c.subset ? subset : nullptr, c.nsubset,
                            c.nthreads),
                  0);
        EXPECT_EQ(std::vector<float>(out, out + 6), std::vector<float>(6, -1))
            << "nrows=" << c.nrows << " nthreads=" << c.nthreads;
    }
}

TEST(RankMatrix, NegativeCountRaisesOnTheCallingThread) {
    for (int nthreads : {1, 3, 600}) {
        float m[] = {3, 1, 2};
        float out[] = {-1, -1, -1};
        int subset[] = {0};
        try {
            rank_data(m, out, -2, 1, nullptr, 0, nthreads);
            ADD_FAILURE() << "no exception";
        } catch (const std::length_error& e) {
            EXPECT_STREQ(e.what(), kNegativeCount);
        }
        EXPECT_THROW(rank_data(m, out, 3, 1, subset, -1, nthreads), std::length_error);
        EXPECT_EQ(std::vector<float>(out, out + 3), std::vector<float>(3, -1));
    }
}

// The failure paths below run in a child process that may start only a given
// number of threads.

TEST(RankMatrix, NegativeCountStartsNoThread) {
    if (geteuid() != 0) GTEST_SKIP() << "limiting the thread count of a process needs root";
    expect_in_child([]() -> std::string {
        int baseline = 0;
        const std::string setup = allow_new_threads(0, &baseline);
        if (!setup.empty()) return setup;
        float m[] = {3, 1, 2};
        float out[] = {-1, -1, -1};
        try {
            rank_data(m, out, -1, 1, nullptr, 0, 4);
            return "no exception";
        } catch (const std::length_error&) {
        } catch (const std::system_error& e) {
            return std::string("tried to start a worker: ") + e.what();
        }
        // Zero workers cannot be refused.
        CHILD_CHECK(rank_data(m, out, 3, 1, nullptr, 0, 0) == 0, "");
        CHILD_CHECK(out[0] == -1 && out[1] == -1 && out[2] == -1, "out was written");
        return "";
    });
}

TEST(RankMatrix, FirstWorkerThatCannotStartLeavesOutUntouched) {
    if (geteuid() != 0) GTEST_SKIP() << "limiting the thread count of a process needs root";
    expect_in_child([]() -> std::string {
        int baseline = 0;
        const std::string setup = allow_new_threads(0, &baseline);
        if (!setup.empty()) return setup;
        std::vector<float> m(40, 1.0f), out(40, -1.0f);
        try {
            rank_data(m.data(), out.data(), 4, 10, nullptr, 0, 3);
            return "no exception";
        } catch (const std::system_error& e) {
            CHILD_CHECK(e.code() == std::errc::resource_unavailable_try_again, e.what());
        }
        CHILD_CHECK(out == std::vector<float>(40, -1.0f), "out was written");
        CHILD_CHECK(live_threads() == baseline, live_threads());
        return "";
    });
}

// In the child: keeps this thread and every thread it starts on one CPU under
// first-in-first-out real-time scheduling, so that a started worker runs
// only once the starting thread blocks. Returns an error text or "".
std::string start_workers_without_running_them() {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) {
        return std::string("sched_setaffinity: ") + std::strerror(errno);
    }
    sched_param param{};
    param.sched_priority = 1;
    if (sched_setscheduler(0, SCHED_FIFO, &param) != 0) {
        return std::string("sched_setscheduler: ") + std::strerror(errno);
    }
    return "";
}

// When worker k cannot be started, workers 0 .. k-1 have all finished their
// blocks when the error arrives and the later blocks are untouched, which
// also shows where each block begins and ends. A process may run `allowed`
// workers at a time; when they cannot finish before the starting thread
// blocks, exactly that many start. The sanitizers' own thread start waits
// for the new thread, so there the first failure comes later, but it still
// falls on a block boundary.
TEST(RankMatrix, LaterWorkerThatCannotStartJoinsTheRunningOnes) {
    if (geteuid() != 0) GTEST_SKIP() << "limiting the thread count of a process needs root";
    struct Partial {
        int nrows, nthreads, allowed, ncols;
    };
#ifdef UTILS_SANITIZED
    constexpr bool exact = false;
    const Partial partials[] = {{1200, 600, 2, 2000}};
#else
    constexpr bool exact = true;
    const Partial partials[] = {{10, 4, 3, 30}, {12, 5, 4, 30}, {12, 5, 1, 30}, {3, 8, 7, 30},
                                {600, 600, 250, 30}, {1200, 600, 2, 2000}};
#endif
    for (Partial p : partials) {
        expect_in_child([p]() -> std::string {
            if (exact) {
                const std::string fifo = start_workers_without_running_them();
                if (!fifo.empty()) return fifo;
            }
            int baseline = 0;
            const std::string setup = allow_new_threads(p.allowed, &baseline);
            if (!setup.empty()) return setup;
            std::mt19937 g(p.nrows);
            Case c = make_case(g, p.nrows, p.ncols, Kind::FewValues, Subset::None, p.nrows);
            std::vector<float> expected(c.matrix.size(), kUntouched), out = expected;
            _rank_data(c.matrix.data(), expected.data(), p.ncols, 0, p.nrows, nullptr, 0);
            try {
                rank_data(c.matrix.data(), out.data(), p.ncols, p.nrows, nullptr, 0, p.nthreads);
                return "no exception";
            } catch (const std::system_error& e) {
                CHILD_CHECK(e.code() == std::errc::resource_unavailable_try_again, e.what());
            }
            const std::size_t ncols = p.ncols;
            auto row_is = [&](int r, const std::vector<float>& want) {
                return same_bits(out.data() + r * ncols, want.data() + r * ncols, ncols);
            };
            const std::vector<float> untouched(out.size(), kUntouched);
            int ranked = 0;
            while (ranked < p.nrows && row_is(ranked, expected)) ++ranked;
            for (int r = ranked; r < p.nrows; ++r) {
                CHILD_CHECK(row_is(r, untouched), "row " << r << " written after " << ranked
                                                         << " ranked rows");
            }
            const int per = p.nrows / p.nthreads;
            if (exact) {
                CHILD_CHECK(ranked == p.allowed * per, ranked << " rows ranked");
            } else {
                CHILD_CHECK(ranked % per == 0 && ranked / per >= p.allowed &&
                                ranked / per < p.nthreads,
                            ranked << " rows ranked");
            }
            CHILD_CHECK(threads_settle_to(baseline), live_threads() << " threads, " << baseline
                                                                    << " before");
            return "";
        });
    }
}

#ifndef UTILS_SANITIZED
TEST(RankMatrix, WorkerExceptionReachesTheCallerAfterAllAreJoined) {
    expect_in_child([]() -> std::string {
        const std::string setup = limit_address_space();
        if (!setup.empty()) return setup;
        const int before = live_threads();
        float m[] = {1, 2};
        float out[] = {-1, -1};
        // Each of the three workers fails to allocate its scratch, even for
        // its empty block.
        try {
            rank_data(m, out, INT_MAX, 0, nullptr, 0, 3);
            return "no exception";
        } catch (const std::bad_alloc&) {
        }
        CHILD_CHECK(threads_settle_to(before),
                    live_threads() << " threads, " << before << " before");
        CHILD_CHECK(out[0] == -1 && out[1] == -1, "out was written");
        return "";
    });
}
#endif
