// Run-time choice of the vector level that the dispatched kernels run at:
// the baseline (SSE2 on x86-64; NEON on ARM; scalar with UTILS_PORTABLE),
// AVX2 or AVX-512. Internal to the kernels; nothing here is exported, and
// the module's symbols are the same with or without it.
//
// The build defines UTILS_SIMD_DISPATCH when it compiles the per-level
// files (x86-64 only, not with UTILS_PORTABLE); without it the level is the
// baseline, at_chosen_level() always passes the Baseline tag, and no
// per-level kernel is referred to.
//
// The level is chosen once per process, on first use, from what the CPU
// and the OS support (dispatch.cpp, the only place that names CPU
// features), capped by the environment variable UTILS_SIMD_MAX (sse2, avx2
// or avx512, in any case), which exists for the tests: they run every level
// the machine has against the baseline (docs/testing.md). Results do not
// depend on the level, only the speed does.
#pragma once

#include <cstdlib>

#include "kernels.hpp"

namespace utils_simd {

// In increasing width: a cap keeps the levels up to its own.
enum class Level { sse2, avx2, avx512 };

// The widest level that this CPU has and its OS saves the registers of;
// sse2 in a build without dispatch.
Level cpu_level();
// cpu capped at the level named by cap, in any case (null or empty: no
// cap). A name that is not a level's caps at the baseline, so that a
// mistyped cap never runs code wider than the one asked for.
Level capped_level(Level cpu, const char* cap);
// Whether cap is null, empty or names a level.
bool known_cap(const char* cap);
// The CPU level capped by UTILS_SIMD_MAX; a cap that names no level is
// said on stderr, since it slows every kernel down to the baseline.
Level chosen_level();
// "sse2", "avx2" or "avx512".
const char* level_name(Level level);
// The CPU features and register states that cpu_level() looks at, those
// present, space-separated ("" in a build without dispatch).
const char* cpu_features();

// The level the kernels run at. The first call decides, under the
// thread-safe initialisation of a function-local static, so that workers
// starting together agree and the environment is read once.
inline Level level() {
#ifdef UTILS_SIMD_DISPATCH
    static const Level chosen = chosen_level();
    return chosen;
#else
    return Level::sse2;
#endif
}

// The levels as types. A kernel that calls a per-level kernel in a loop
// (the partition calls its stop finders once per block) is instantiated
// once per level and chosen once per call, so that its baseline instance is
// the portable code alone, as fast as before there was a choice. A level's
// kernels (kernels.hpp) are its tag's static members; the callers' own
// overloads for Baseline run their portable kernels.
// The kernels that a level may lack (kernels.hpp): a sort of distinct keys,
// a leaf sort of its own, vector moves of the sorted pairs and the crossing
// found in one pass. A level without one says so through these; a
// level with one states its own, which hides the stand-in.
struct WithoutWideKernels {
    static constexpr int kSortsDistinctUpTo = 0;
    static bool sort_distinct(int*, int) { return false; }
    static constexpr bool kSortsLeaves = false;
    static void sort_leaf(int*, int) {}
    static constexpr bool kMovesPairs = false;
    static void load_pairs(const int*, int, int, int*) {}
    static void keys_out_gather_in(int*, int*, const int*, int, int) {}
    static void keys_out(const int*, int*, int, int) {}
    static constexpr bool kFindsCrossing = false;
    static int finish_crossing(int*, int, int, int*) { return 0; }
};
struct Baseline : WithoutWideKernels {};
#ifdef UTILS_SIMD_DISPATCH
struct Avx2 : WithoutWideKernels {
    static constexpr int kSortsDistinctUpTo = kCountsDistinctMax;
    static bool sort_distinct(int* pairs, int n) { return avx2::sort_distinct(pairs, n); }
    static constexpr bool kSortsLeaves = true;
    static void sort_leaf(int* pairs, int n) { avx2::sort_leaf(pairs, n); }
    static constexpr bool kFindsCrossing = true;
    static int finish_crossing(int* pairs, int span, int p, int* swapped) {
        return avx2::finish_crossing(pairs, span, p, swapped);
    }
    static constexpr bool kMovesPairs = true;
    static void load_pairs(const int* keys, int begin, int end, int* pairs) {
        avx2::load_pairs(keys, begin, end, pairs);
    }
    static void keys_out_gather_in(int* pairs, int* out, const int* src, int begin, int end) {
        avx2::keys_out_gather_in(pairs, out, src, begin, end);
    }
    static void keys_out(const int* pairs, int* out, int begin, int end) {
        avx2::keys_out(pairs, out, begin, end);
    }
    static int keyed_cells(const float* row, int n, int* pairs) {
        return avx2::keyed_cells(row, n, pairs);
    }
    static ShapeFields key_shape(const int* keys, int n) { return avx2::key_shape(keys, n); }
    static void stable_places(const int* keys, int len, int* place) {
        avx2::stable_places(keys, len, place);
    }
    static int left_stops(const int* pairs, int b, int p, unsigned char* out) {
        return avx2::left_stops(pairs, b, p, out);
    }
    static int right_stops(const int* pairs_end, int b, int p, unsigned char* out) {
        return avx2::right_stops(pairs_end, b, p, out);
    }
};
struct Avx512 {
    static constexpr int kSortsDistinctUpTo = kSortDistinctMax;
    static bool sort_distinct(int* pairs, int n) { return avx512::sort_distinct(pairs, n); }
    static constexpr bool kSortsLeaves = true;
    static void sort_leaf(int* pairs, int n) { avx512::sort_leaf(pairs, n); }
    static constexpr bool kFindsCrossing = true;
    static int finish_crossing(int* pairs, int span, int p, int* swapped) {
        return avx512::finish_crossing(pairs, span, p, swapped);
    }
    static constexpr bool kMovesPairs = true;
    static void load_pairs(const int* keys, int begin, int end, int* pairs) {
        avx512::load_pairs(keys, begin, end, pairs);
    }
    static void keys_out_gather_in(int* pairs, int* out, const int* src, int begin, int end) {
        avx512::keys_out_gather_in(pairs, out, src, begin, end);
    }
    static void keys_out(const int* pairs, int* out, int begin, int end) {
        avx512::keys_out(pairs, out, begin, end);
    }
    static int keyed_cells(const float* row, int n, int* pairs) {
        return avx512::keyed_cells(row, n, pairs);
    }
    static ShapeFields key_shape(const int* keys, int n) { return avx512::key_shape(keys, n); }
    // AVX2's: the faster one here too (kernels.hpp).
    static void stable_places(const int* keys, int len, int* place) {
        avx2::stable_places(keys, len, place);
    }
    static int left_stops(const int* pairs, int b, int p, unsigned char* out) {
        return avx512::left_stops(pairs, b, p, out);
    }
    static int right_stops(const int* pairs_end, int b, int p, unsigned char* out) {
        return avx512::right_stops(pairs_end, b, p, out);
    }
};
#endif

// f(tag) with the tag of the chosen level.
template <typename F>
inline auto at_chosen_level(F&& f) -> decltype(f(Baseline{})) {
#ifdef UTILS_SIMD_DISPATCH
    switch (level()) {
        case Level::avx512: return f(Avx512{});
        case Level::avx2: return f(Avx2{});
        case Level::sse2: break;
    }
#endif
    return f(Baseline{});
}

}  // namespace utils_simd
