// The run-time choice of the vector level (core/simd/dispatch.hpp) and the
// kernels of each level above the baseline against their portable twins, bit
// for bit. Besides, the whole suite runs once more at each level below the
// widest, capped through UTILS_SIMD_MAX (tests/native/CMakeLists.txt), so
// that every test of the sort and the ranking sees every level this CPU has.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "key_sort.hpp"
#include "rank_keys.hpp"
#include "reorder_paths.hpp"
#include "simd/dispatch.hpp"

using utils_simd::Level;

namespace {

constexpr Level kLevels[] = {Level::sse2, Level::avx2, Level::avx512};

// The level a cap names, or false for a name that is none.
bool named_level(const char* name, Level& level) {
    for (Level l : kLevels) {
        if (std::strcmp(name, utils_simd::level_name(l)) == 0) {
            level = l;
            return true;
        }
    }
    return false;
}

const char* cap_in_environment() {
    const char* cap = std::getenv("UTILS_SIMD_MAX");
    return cap && *cap ? cap : nullptr;
}

// A run capped at a level this CPU lacks would only repeat the run at the
// CPU's own level: every test of it is skipped, with the reason. GoogleTest
// then reports the tests as passed without a word, so the line that CTest
// takes for a skip is printed too.
class CapAboveTheCpu : public ::testing::Environment {
public:
    void SetUp() override {
        const char* cap = cap_in_environment();
        Level level;
        if (cap && named_level(cap, level) && utils_simd::cpu_level() < level) {
            std::printf("[  SKIPPED ] UTILS_SIMD_MAX=%s: this CPU (or its OS) lacks %s; "
                        "its widest level is %s\n",
                        cap, cap, utils_simd::level_name(utils_simd::cpu_level()));
            GTEST_SKIP() << "UTILS_SIMD_MAX=" << cap << ", which this CPU lacks";
        }
    }
};
::testing::Environment* const kCapAboveTheCpu =
    ::testing::AddGlobalTestEnvironment(new CapAboveTheCpu);

// The flags of the first processor in /proc/cpuinfo, empty without it.
[[maybe_unused]] std::set<std::string> cpuinfo_flags() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("flags", 0) != 0) continue;
        std::istringstream words(line.substr(line.find(':') + 1));
        std::set<std::string> flags;
        for (std::string w; words >> w;) flags.insert(w);
        return flags;
    }
    return {};
}

}  // namespace

// Every x86-64 build dispatches unless UTILS_PORTABLE asked otherwise; any
// other machine has the baseline alone. A build that lost the dispatch by
// itself would leave the wider kernels untested while every test passed.
TEST(SimdLevel, DispatchIsCompiledOnX86_64UnlessThePortableBuildWasAsked) {
#ifdef UTILS_SIMD_DISPATCH
    const bool dispatch = true;
#else
    const bool dispatch = false;
#endif
#ifdef __x86_64__
    EXPECT_EQ(dispatch, !UTILS_PORTABLE_REQUESTED)
        << "UTILS_PORTABLE_REQUESTED=" << UTILS_PORTABLE_REQUESTED;
#else
    EXPECT_FALSE(dispatch);
#endif
    if (!dispatch) {
        EXPECT_EQ(utils_simd::cpu_level(), Level::sse2);
    }
}

// CPUID and XCR0, read by the dispatch, against what the kernel reports:
// Linux lists a feature in /proc/cpuinfo only when it has also enabled the
// state that the feature needs.
TEST(SimdLevel, CpuLevelAgreesWithTheKernelsCpuFlags) {
#ifndef UTILS_SIMD_DISPATCH
    GTEST_SKIP() << "no dispatch in this build: the baseline alone";
#else
    const std::set<std::string> flags = cpuinfo_flags();
    if (flags.empty()) GTEST_SKIP() << "no flags line in /proc/cpuinfo";
    auto has = [&flags](std::initializer_list<const char*> names) {
        return std::all_of(names.begin(), names.end(),
                           [&flags](const char* f) { return flags.count(f) > 0; });
    };
    Level expected = Level::sse2;
    if (has({"avx", "avx2", "bmi1", "bmi2", "popcnt"})) {
        expected = Level::avx2;
        if (has({"avx512f", "avx512bw", "avx512vl", "avx512dq", "fma", "f16c"})) {
            expected = Level::avx512;
        }
    }
    EXPECT_STREQ(utils_simd::level_name(utils_simd::cpu_level()), utils_simd::level_name(expected));
#endif
}

// The level the kernels run at is the CPU's, capped by UTILS_SIMD_MAX; the
// per-level runs of the suite rely on it. A cap that names no level fails
// here, so that a mistyped cap cannot pass for a run at that level.
TEST(SimdLevel, ChosenLevelIsTheCpusCappedByTheEnvironment) {
    const Level cpu = utils_simd::cpu_level();
    Level expected = cpu;
    if (const char* cap = cap_in_environment()) {
        Level named;
        ASSERT_TRUE(named_level(cap, named))
            << "UTILS_SIMD_MAX=" << cap << " names no level (sse2, avx2, avx512)";
        expected = std::min(cpu, named);
    }
    EXPECT_STREQ(utils_simd::level_name(utils_simd::level()), utils_simd::level_name(expected))
        << "CPU level " << utils_simd::level_name(cpu);
}

// A cap keeps the levels up to its own; an unset or empty one keeps all,
// and a name that is no level's keeps the baseline alone.
TEST(SimdLevel, CapKeepsTheLevelsUpToItsOwn) {
    struct Case {
        Level cpu;
        const char* cap;
        Level chosen;
    };
    const Case cases[] = {
        {Level::avx512, nullptr, Level::avx512}, {Level::avx512, "", Level::avx512},
        {Level::avx512, "avx512", Level::avx512}, {Level::avx512, "avx2", Level::avx2},
        {Level::avx512, "sse2", Level::sse2},     {Level::avx2, nullptr, Level::avx2},
        {Level::avx2, "avx512", Level::avx2},     {Level::avx2, "avx2", Level::avx2},
        {Level::avx2, "sse2", Level::sse2},       {Level::sse2, "avx512", Level::sse2},
        {Level::sse2, nullptr, Level::sse2},      {Level::avx512, "AVX2", Level::avx2},
        {Level::avx512, "Avx512", Level::avx512}, {Level::avx2, "SSE2", Level::sse2},
        {Level::avx512, "avx-512", Level::sse2},  {Level::avx512, "avx512f", Level::sse2},
        {Level::avx2, " avx2", Level::sse2},      {Level::avx2, "baseline", Level::sse2},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(utils_simd::level_name(utils_simd::capped_level(c.cpu, c.cap)),
                     utils_simd::level_name(c.chosen))
            << "CPU level " << utils_simd::level_name(c.cpu) << ", cap " << (c.cap ? c.cap : "unset");
    }
}

// ---- the kernels of each level against the portable ones --------------------

namespace {

template <typename Tag>
class SimdKernels : public ::testing::Test {};

#ifdef UTILS_SIMD_DISPATCH
using WideLevels = ::testing::Types<utils_simd::Avx2, utils_simd::Avx512>;
Level level_of(utils_simd::Avx2) { return Level::avx2; }
Level level_of(utils_simd::Avx512) { return Level::avx512; }
#else
using WideLevels = ::testing::Types<utils_simd::Baseline>;
Level level_of(utils_simd::Baseline) { return Level::sse2; }
#endif

struct LevelNames {
    template <typename Tag>
    static std::string GetName(int) {
        return utils_simd::level_name(level_of(Tag{}));
    }
};

// Why the kernels of a level cannot run here, or empty when they can: the
// CPU lacks the level, or the run is capped below it.
template <typename Tag>
std::string why_not_run(Tag tag) {
    const Level level = level_of(tag);
    if (level == Level::sse2) return "no dispatch in this build: no level above the baseline";
    if (utils_simd::cpu_level() < level) {
        return std::string("this CPU lacks ") + utils_simd::level_name(level);
    }
    if (utils_simd::level() < level) {
        return std::string("capped below ") + utils_simd::level_name(level) + " by UTILS_SIMD_MAX";
    }
    return "";
}

bool same_shape(const utils_reorder::KeyShape& a, const utils_reorder::KeyShape& b) {
    return a.increasing == b.increasing && a.decreasing == b.decreasing &&
           a.nondecreasing == b.nondecreasing && a.lo == b.lo && a.hi == b.hi;
}

std::string describe(const utils_reorder::KeyShape& s) {
    return "{up " + std::to_string(s.increasing) + ", down " + std::to_string(s.decreasing) +
           ", in order " + std::to_string(s.nondecreasing) + ", lo " + std::to_string(s.lo) +
           ", hi " + std::to_string(s.hi) + "}";
}

}  // namespace

TYPED_TEST_SUITE(SimdKernels, WideLevels, LevelNames);

// Every flag and bound at every length around the vector widths, with the
// one key that breaks an order or holds a bound in each lane in turn (the
// tails are masked or scalar, the full vectors not). Each array is exactly
// n long, so that a sanitized build sees a read past it.
TYPED_TEST(SimdKernels, KeyShapeIsThePortableOnes) {
    const std::string why = why_not_run(TypeParam{});
    if (!why.empty()) GTEST_SKIP() << why;
    std::mt19937 rng(31);
    auto expect_same = [](const std::vector<int>& keys, const std::string& what) {
        const int n = static_cast<int>(keys.size());
        const utils_reorder::KeyShape want = utils_reorder::key_shape_portable(keys.data(), n);
        const utils_reorder::KeyShape got = utils_reorder::key_shape_at(TypeParam{}, keys.data(), n);
        ASSERT_TRUE(same_shape(got, want)) << what << " n=" << n << ": " << describe(got) << " instead of "
                                           << describe(want);
    };
    for (int n : {1, 2, 3, 7, 8, 9, 15, 16, 17, 18, 23, 24, 25, 31, 32, 33, 34, 47, 48, 49, 65, 1000, 4099}) {
        std::vector<int> up(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) up[i] = i * 3 - n;
        std::vector<int> down(up.rbegin(), up.rend());
        ASSERT_NO_FATAL_FAILURE(expect_same(up, "increasing"));
        ASSERT_NO_FATAL_FAILURE(expect_same(down, "decreasing"));
        ASSERT_NO_FATAL_FAILURE(expect_same(std::vector<int>(n, INT_MIN), "constant INT_MIN"));
        ASSERT_NO_FATAL_FAILURE(expect_same(std::vector<int>(n, INT_MAX), "constant INT_MAX"));
        // Every position for the short arrays, a sample of the long ones.
        const int step = n <= 70 ? 1 : n / 37;
        for (int at = 0; at < n; at += step) {
            const std::string where = " at " + std::to_string(at);
            std::vector<int> k = up;
            k[at] = k[at > 0 ? at - 1 : std::min(1, n - 1)];
            ASSERT_NO_FATAL_FAILURE(expect_same(k, "increasing, one tie" + where));
            k = up;
            k[at] = INT_MIN;
            ASSERT_NO_FATAL_FAILURE(expect_same(k, "increasing, INT_MIN" + where));
            k = down;
            k[at] = INT_MAX;
            ASSERT_NO_FATAL_FAILURE(expect_same(k, "decreasing, INT_MAX" + where));
            k = down;
            k[at] = k[at > 0 ? at - 1 : std::min(1, n - 1)];
            ASSERT_NO_FATAL_FAILURE(expect_same(k, "decreasing, one tie" + where));
            // Runs of three equal keys, one of them lowered below the run
            // before it (at 0: below every key, still in order).
            k.assign(static_cast<std::size_t>(n), 0);
            for (int i = 0; i < n; ++i) k[i] = i / 3;
            k[at] -= 2;
            ASSERT_NO_FATAL_FAILURE(expect_same(k, "runs of three, one key lowered" + where));
        }
        for (unsigned range : {2u, 100u, 0u}) {
            std::vector<int> k(static_cast<std::size_t>(n));
            for (int& x : k) x = range ? static_cast<int>(rng() % range) - 1 : static_cast<int>(rng());
            ASSERT_NO_FATAL_FAILURE(expect_same(k, "random in " + std::to_string(range)));
        }
    }
}

// Every length 0 .. 16 and many tie patterns, the int extremes among them,
// where a pad (INT_MAX) must count for no entry. The places past len keep
// what they held.
TYPED_TEST(SimdKernels, StablePlacesAreThePortableOnes) {
    const std::string why = why_not_run(TypeParam{});
    if (!why.empty()) GTEST_SKIP() << why;
    std::mt19937 rng(37);
    for (int len = 0; len <= 16; ++len) {
        for (unsigned range : {1u, 2u, 3u, 5u, 16u, 0u}) {
            for (int trial = 0; trial < 300; ++trial) {
                int keys[16];
                for (int j = 0; j < 16; ++j) {
                    if (j >= len) {
                        keys[j] = utils_sort::kMaxKey;
                    } else if (range) {
                        keys[j] = static_cast<int>(rng() % range) - 1;
                    } else {
                        const int off = static_cast<int>(rng() % 2);
                        keys[j] = (rng() & 1) ? INT_MAX - off : INT_MIN + off;
                    }
                }
                std::vector<int> want(16, -99), got(16, -99);
                utils_sort::stable_places_portable(keys, len, want.data());
                utils_sort::stable_places_at(TypeParam{}, keys, len, got.data());
                ASSERT_EQ(got, want) << "len=" << len << " range=" << range << " trial=" << trial;
            }
        }
    }
}

// Blocks of every length up to kMaxSearch, keys with many ties and without,
// pivots inside and at the ends of the int range. Each block is exactly b
// pairs long; the offsets past count are not compared, but nothing may be
// written past the b + 8 bytes that the callers provide.
TYPED_TEST(SimdKernels, StopsAreThePortableOnes) {
    const std::string why = why_not_run(TypeParam{});
    if (!why.empty()) GTEST_SKIP() << why;
    using utils_sort::KeyedPosition;
    std::mt19937 rng(41);
    constexpr int kRoom = utils_sort::kMaxSearch + 8;
    for (int b = 0; b <= utils_sort::kMaxSearch; ++b) {
        for (unsigned range : {3u, 1000u, 0u}) {
            for (int trial = 0; trial < 6; ++trial) {
                std::vector<KeyedPosition> block(static_cast<std::size_t>(b));
                for (int i = 0; i < b; ++i) {
                    const int key = range ? static_cast<int>(rng() % range) : static_cast<int>(rng());
                    block[i] = {key, static_cast<int>(rng())};
                }
                int p = range ? static_cast<int>(range / 2) : static_cast<int>(rng());
                if (trial == 1 && b > 0) p = block[rng() % b].key;
                if (trial == 2) p = INT_MIN;
                if (trial == 3) p = INT_MAX;
                const std::string at = "b=" + std::to_string(b) + " range=" + std::to_string(range) +
                                       " pivot=" + std::to_string(p);
                for (bool left : {true, false}) {
                    unsigned char want[kRoom + 16], got[kRoom + 16];
                    std::memset(want, 0xee, sizeof want);
                    std::memset(got, 0xee, sizeof got);
                    int want_count, got_count;
                    if (left) {
                        want_count = utils_sort::left_stops_portable(block.data(), b, p, want);
                        got_count = utils_sort::left_stops_at(TypeParam{}, block.data(), b, p, got);
                    } else {
                        want_count = utils_sort::right_stops_portable(block.data() + b, b, p, want);
                        got_count = utils_sort::right_stops_at(TypeParam{}, block.data() + b, b, p, got);
                    }
                    const char* side = left ? "left stops, " : "right stops, ";
                    ASSERT_EQ(got_count, want_count) << side << at;
                    ASSERT_EQ(std::vector<unsigned char>(got, got + got_count),
                              std::vector<unsigned char>(want, want + want_count))
                        << side << at;
                    ASSERT_EQ(std::vector<unsigned char>(got + b + 8, got + sizeof got),
                              std::vector<unsigned char>(sizeof got - b - 8, 0xee))
                        << side << "written past b + 8, " << at;
                }
            }
        }
    }
}

// A partition's last stretch at every length up to kMaxSearch, keys with
// many ties and without, pivots inside and at the ends of the int range:
// the same swaps, cut and count as the portable finish. Each stretch is
// exactly its length, so that a sanitized build sees a move outside it.
TYPED_TEST(SimdKernels, CrossingIsThePortableOnes) {
    const std::string why = why_not_run(TypeParam{});
    if (!why.empty()) GTEST_SKIP() << why;
    if (!TypeParam::kFindsCrossing) GTEST_SKIP() << "no crossing of its own at this level";
    using utils_sort::KeyedPosition;
    std::mt19937 rng(59);
    for (int span = 0; span <= utils_sort::kMaxSearch; ++span) {
        for (unsigned range : {2u, 3u, 1000u, 0u}) {
            for (int trial = 0; trial < 4; ++trial) {
                std::vector<KeyedPosition> want(static_cast<std::size_t>(span));
                for (int i = 0; i < span; ++i) {
                    const int key = range ? static_cast<int>(rng() % range) : static_cast<int>(rng());
                    want[i] = {key, i};
                }
                int p = range ? static_cast<int>(range / 2) : static_cast<int>(rng());
                if (trial == 1 && span > 0) p = want[rng() % span].key;
                if (trial == 2) p = INT_MIN;
                if (trial == 3) p = INT_MAX;
                std::vector<KeyedPosition> got(want);
                std::ptrdiff_t want_swaps = 5, got_swaps = 5;
                KeyedPosition* const want_cut = utils_sort::finish_crossing_portable(
                    utils_simd::Baseline{}, want.data(), want.data() + span, p, want_swaps);
                KeyedPosition* const got_cut = utils_sort::finish_crossing(
                    TypeParam{}, got.data(), got.data() + span, p, got_swaps);
                const std::string at = "span=" + std::to_string(span) + " range=" +
                                       std::to_string(range) + " pivot=" + std::to_string(p);
                ASSERT_EQ(got_cut - got.data(), want_cut - want.data()) << at;
                ASSERT_EQ(got_swaps, want_swaps) << at;
                for (int i = 0; i < span; ++i) {
                    ASSERT_EQ(got[i].key, want[i].key) << at << " pair " << i;
                    ASSERT_EQ(got[i].pos, want[i].pos) << at << " pair " << i;
                }
            }
        }
    }
}

// The moves of reorder's pairs before and after the sort, over ranges that
// start and end at every offset around the vector widths, some past the
// gathers' prefetching length: the same pairs and outputs as the portable
// steps, bit for bit (NaN payloads among the data), and nothing written
// outside [begin, end).
TYPED_TEST(SimdKernels, PairMovesAreThePortableOnes) {
    const std::string why = why_not_run(TypeParam{});
    if (!why.empty()) GTEST_SKIP() << why;
    if (!TypeParam::kMovesPairs) GTEST_SKIP() << "no pair moves of its own at this level";
    using utils_sort::KeyedPosition;
    std::mt19937 rng(53);
    for (int n : {0, 1, 15, 16, 17, 40, 100, 70000}) {
        std::vector<int> keys(n), values(n);
        std::vector<float> data(n);
        for (int i = 0; i < n; ++i) {
            keys[i] = static_cast<int>(rng());
            values[i] = static_cast<int>(rng());
            const std::uint32_t bits = (i % 7 == 0) ? 0x7fc00000u + (rng() & 0xffff) : static_cast<std::uint32_t>(rng());
            std::memcpy(&data[i], &bits, sizeof bits);
        }
        std::vector<std::pair<int, int>> ranges = {{0, n}};
        if (n > 20) ranges.insert(ranges.end(), {{1, n - 1}, {3, 20}, {16, n}, {5, 6}, {7, 7}});
        for (auto [begin, end] : ranges) {
            const std::string at = "n=" + std::to_string(n) + " [" + std::to_string(begin) + ", " +
                                   std::to_string(end) + ")";
            const KeyedPosition unset{-3, -3};
            std::vector<KeyedPosition> want(n, unset), got(n, unset);
            utils_reorder::load_pairs_portable(keys.data(), begin, end, want.data());
            utils_reorder::load_pairs_at(TypeParam{}, keys.data(), begin, end, got.data());
            auto same_pairs = [&](const char* step) {
                for (int i = 0; i < n; ++i) {
                    ASSERT_EQ(got[i].key, want[i].key) << step << ", " << at << " pair " << i;
                    ASSERT_EQ(got[i].pos, want[i].pos) << step << ", " << at << " pair " << i;
                }
            };
            ASSERT_NO_FATAL_FAILURE(same_pairs("load"));
            // Sorted-like positions: a permutation of the range.
            std::vector<int> perm(end - begin);
            for (int i = 0; i < end - begin; ++i) perm[i] = begin + i;
            std::shuffle(perm.begin(), perm.end(), rng);
            for (int i = begin; i < end; ++i) want[i].pos = got[i].pos = perm[i - begin];
            std::vector<int> want_keys(n, -1), got_keys(n, -1), want_values(n, -1), got_values(n, -1);
            utils_reorder::keys_out_values_in_portable(want.data(), want_keys.data(), values.data(), begin, end);
            utils_reorder::keys_out_values_in_at(TypeParam{}, got.data(), got_keys.data(), values.data(), begin, end);
            ASSERT_EQ(got_keys, want_keys) << at;
            ASSERT_NO_FATAL_FAILURE(same_pairs("keys out, values in"));
            const float* const data_or_none[] = {data.data(), nullptr};
            for (const float* with : data_or_none) {
                std::vector<KeyedPosition> want2(want), got2(got);
                std::vector<int> wv(want_values), gv(got_values);
                utils_reorder::values_out_data_in_portable(want2.data(), wv.data(), with, begin, end);
                utils_reorder::values_out_data_in_at(TypeParam{}, got2.data(), gv.data(), with, begin, end);
                ASSERT_EQ(gv, wv) << at << (with ? " with data" : " without data");
                for (int i = 0; i < n; ++i) {
                    ASSERT_EQ(got2[i].key, want2[i].key) << at << " pair " << i;
                    ASSERT_EQ(got2[i].pos, want2[i].pos) << at << " pair " << i;
                }
                if (!with) continue;
                std::vector<float> wd(n, -1.0f), gd(n, -1.0f);
                utils_reorder::data_out_portable(want2.data(), wd.data(), begin, end);
                utils_reorder::data_out_at(TypeParam{}, got2.data(), gd.data(), begin, end);
                ASSERT_EQ(0, std::memcmp(gd.data(), wd.data(), sizeof(float) * n)) << at;
            }
        }
    }
}

// Leaves of every length 0 .. 16 with many tie patterns, the int extremes
// among keys and positions: the same stable order as the portable leaf
// sort, and nothing written past the leaf.
TYPED_TEST(SimdKernels, LeavesAreThePortableOnes) {
    const std::string why = why_not_run(TypeParam{});
    if (!why.empty()) GTEST_SKIP() << why;
    if (!TypeParam::kSortsLeaves) GTEST_SKIP() << "no leaf sort of its own at this level";
    using utils_sort::KeyedPosition;
    std::mt19937 rng(47);
    for (int len = 0; len <= 16; ++len) {
        for (unsigned range : {1u, 2u, 3u, 5u, 16u, 0u}) {
            for (int trial = 0; trial < 200; ++trial) {
                std::vector<KeyedPosition> want(17, KeyedPosition{-5, -5});
                for (int j = 0; j < len; ++j) {
                    int key;
                    if (range) {
                        key = static_cast<int>(rng() % range) - 1;
                    } else {
                        const int off = static_cast<int>(rng() % 2);
                        key = (rng() & 1) ? INT_MAX - off : INT_MIN + off;
                    }
                    const int pos = trial % 3 == 0 ? INT_MAX - j : static_cast<int>(rng() >> 1);
                    want[j] = {key, pos};
                }
                std::vector<KeyedPosition> got(want);
                utils_sort::stable_sort_leaf(want.data(), want.data() + len);
                utils_sort::sort_leaf_at(TypeParam{}, got.data(), got.data() + len);
                for (int j = 0; j <= len; ++j) {
                    ASSERT_EQ(got[j].key, want[j].key)
                        << "len=" << len << " range=" << range << " trial=" << trial << " at " << j;
                    ASSERT_EQ(got[j].pos, want[j].pos)
                        << "len=" << len << " range=" << range << " trial=" << trial << " at " << j;
                }
            }
        }
    }
}

// Rows of every length around the vector widths, of numbers, both zeros,
// both infinities, subnormals and NaNs of every sign and payload, as the
// ranking keys them: the same pairs and NaN count as the portable kernel,
// and nothing written past the n pairs.
TYPED_TEST(SimdKernels, KeyedCellsAreThePortableOnes) {
    const std::string why = why_not_run(TypeParam{});
    if (!why.empty()) GTEST_SKIP() << why;
    using utils_sort::KeyedPosition;
    const std::uint32_t specials[] = {0x00000000u, 0x80000000u, 0x7f800000u, 0xff800000u,
                                      0x7f800001u, 0xffc00000u, 0x7fffffffu, 0xffffffffu,
                                      0x00000001u, 0x807fffffu, 0x3f800000u, 0xbf800000u};
    std::mt19937 rng(43);
    for (int n : {0, 1, 2, 7, 8, 9, 15, 16, 17, 31, 32, 33, 40, 100, 257}) {
        for (int trial = 0; trial < 40; ++trial) {
            std::vector<float> row(static_cast<std::size_t>(n));
            for (float& v : row) {
                const std::uint32_t bits =
                    trial % 2 ? specials[rng() % (sizeof specials / sizeof *specials)]
                              : static_cast<std::uint32_t>(rng());
                std::memcpy(&v, &bits, sizeof v);
            }
            const KeyedPosition unset{-7, -7};
            std::vector<KeyedPosition> want(static_cast<std::size_t>(n) + 1, unset);
            std::vector<KeyedPosition> got(want);
            const int want_nans = utils_rank::keyed_cells_portable(row.data(), n, want.data());
            const int got_nans = utils_rank::keyed_cells_at(TypeParam{}, row.data(), n, got.data());
            const std::string at = "n=" + std::to_string(n) + " trial=" + std::to_string(trial);
            ASSERT_EQ(got_nans, want_nans) << at;
            for (int a = 0; a <= n; ++a) {
                ASSERT_EQ(got[a].key, want[a].key) << at << " cell " << a;
                ASSERT_EQ(got[a].pos, want[a].pos) << at << " cell " << a;
            }
        }
    }
}

// Rows of distinct keys at every length that the level's sort of distinct
// keys takes (AVX2's counting, AVX-512's network), in any order, the int
// extremes and the NaN key among them: sorted as any sort sorts them. One
// tie anywhere, the extremes' too, leaves the pairs as they were and
// returns false.
TYPED_TEST(SimdKernels, SortOfDistinctKeysSortsThemAndRefusesTies) {
    const std::string why = why_not_run(TypeParam{});
    if (!why.empty()) GTEST_SKIP() << why;
    if (TypeParam::kSortsDistinctUpTo == 0) GTEST_SKIP() << "no sort of distinct keys at this level";
    using utils_sort::KeyedPosition;
    std::mt19937 rng(43);
    for (int n = 2; n <= TypeParam::kSortsDistinctUpTo; ++n) {
        for (int trial = 0; trial < 8; ++trial) {
            std::set<int> drawn;
            if (trial % 2) drawn = {INT_MIN, INT_MAX, 0x7fc00000};
            while (static_cast<int>(drawn.size()) < n) {
                const unsigned u = rng();
                drawn.insert(trial < 4 ? static_cast<int>(u) : static_cast<int>(u % (2u * n)) - n);
            }
            std::vector<int> distinct(drawn.begin(), drawn.end());
            distinct.resize(static_cast<std::size_t>(n));
            std::shuffle(distinct.begin(), distinct.end(), rng);
            std::vector<KeyedPosition> pairs(static_cast<std::size_t>(n));
            for (int i = 0; i < n; ++i) {
                pairs[i] = {distinct[i], trial == 7 ? static_cast<int>(rng() >> 1) : i};
            }
            std::vector<KeyedPosition> want = pairs;
            std::sort(want.begin(), want.end(),
                      [](const KeyedPosition& a, const KeyedPosition& b) { return a.key < b.key; });
            std::vector<KeyedPosition> got = pairs;
            const std::string at = "n=" + std::to_string(n) + " trial=" + std::to_string(trial);
            ASSERT_TRUE(TypeParam::sort_distinct(reinterpret_cast<int*>(got.data()), n)) << at;
            for (int i = 0; i < n; ++i) {
                ASSERT_TRUE(got[i].key == want[i].key && got[i].pos == want[i].pos) << at << " at " << i;
            }
            // Ties at three places, and between the two smallest and the
            // two largest keys, the first and the last neighbours checked.
            auto where = [&pairs](int key) {
                int i = 0;
                while (pairs[i].key != key) ++i;
                return i;
            };
            const std::pair<int, int> ties[] = {
                {0, (1 + static_cast<int>(rng() % (n - 1))) % n},
                {n / 2, (n / 2 + 1 + static_cast<int>(rng() % (n - 1))) % n},
                {n - 1, static_cast<int>(rng() % (n - 1))},
                {where(want[1].key), where(want[0].key)},
                {where(want[n - 2].key), where(want[n - 1].key)}};
            for (const auto& [tie, other] : ties) {
                std::vector<KeyedPosition> tied = pairs;
                tied[tie].key = tied[other].key;
                std::vector<KeyedPosition> kept = tied;
                ASSERT_FALSE(TypeParam::sort_distinct(reinterpret_cast<int*>(kept.data()), n))
                    << at << " tie at " << tie;
                for (int i = 0; i < n; ++i) {
                    ASSERT_TRUE(kept[i].key == tied[i].key && kept[i].pos == tied[i].pos)
                        << at << " tie at " << tie << ": changed at " << i;
                }
            }
        }
    }
}
