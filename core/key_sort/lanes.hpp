// Four keys at a time in GCC's generic vectors, for the partition's stops
// and the leaves.
// Part of the exact key sort of core/key_sort.hpp, internal to the kernels.
#pragma once

#include <cstdint>
#include <cstring>

#include "pairs.hpp"

namespace utils_sort {

// Stops are found eight keys at a time: the eight comparisons with the
// pivot make an eight-bit mask without a branch, and a table gives the
// offsets of its set bits in order, stored eight bytes at a time. The
// comparisons use GCC's generic vectors of four ints, which SSE2 and NEON
// both hold, so every x86-64 or ARM machine runs the same code; this needs
// a quarter of the instructions of one stored offset per key. Building with
// UTILS_NO_GENERIC_VECTORS (CMake option UTILS_PORTABLE) makes the same
// masks one scalar comparison at a time and sorts leaves by insertion, for
// compilers without these vectors and to test the vector code against.
// The lanes are shuffled with __builtin_shufflevector (clang, GCC 12 and
// later) or GCC's older __builtin_shuffle, the only one GCC 11 has; a
// compiler with neither gets the scalar code rather than a failed build.
#if !defined(UTILS_NO_GENERIC_VECTORS)
#if defined(__has_builtin)
#if __has_builtin(__builtin_shufflevector)
#define UTILS_SHUFFLEVECTOR 1
#elif !__has_builtin(__builtin_shuffle)
#define UTILS_NO_GENERIC_VECTORS 1
#endif
#else
#define UTILS_NO_GENERIC_VECTORS 1
#endif
#endif

// Whether the vector code is compiled in: the native tests check that every
// compiler they are built with keeps it unless UTILS_PORTABLE asked.
#ifdef UTILS_NO_GENERIC_VECTORS
constexpr bool kGenericVectors = false;
#else
constexpr bool kGenericVectors = true;
#endif

#ifndef UTILS_NO_GENERIC_VECTORS
typedef int FourKeys __attribute__((vector_size(16)));

// Lanes I, J, K, L of a followed by b (lanes 4 to 7).
template <int I, int J, int K, int L>
inline FourKeys shuffle(FourKeys a, FourKeys b) {
#ifdef UTILS_SHUFFLEVECTOR
    return __builtin_shufflevector(a, b, I, J, K, L);
#else
    return __builtin_shuffle(a, b, FourKeys{I, J, K, L});
#endif
}

// The keys of the four pairs from at, in order or reversed.
inline FourKeys keys_of(const KeyedPosition* at) {
    FourKeys a, b;
    std::memcpy(&a, at, sizeof a);
    std::memcpy(&b, at + 2, sizeof b);
    return shuffle<0, 2, 4, 6>(a, b);
}
inline FourKeys keys_reversed(const KeyedPosition* at) {
    FourKeys a, b;
    std::memcpy(&a, at, sizeof a);
    std::memcpy(&b, at + 2, sizeof b);
    return shuffle<6, 4, 2, 0>(a, b);
}

// Bit j of the result is lane j of low (j < 4) or lane j - 4 of high, each
// a comparison result (all ones or zero).
inline unsigned lane_mask(FourKeys low, FourKeys high) {
    FourKeys m = (low & FourKeys{1, 2, 4, 8}) | (high & FourKeys{16, 32, 64, 128});
    m |= shuffle<2, 3, 0, 1>(m, m);
    m |= shuffle<1, 0, 3, 2>(m, m);
    return static_cast<unsigned>(m[0]);
}
#endif

#ifndef UTILS_NO_GENERIC_VECTORS
// Whether every lane of a comparison result is true (all ones).
inline bool all_lanes_set(FourKeys m) {
    std::uint64_t halves[2];
    std::memcpy(halves, &m, sizeof halves);
    return (halves[0] & halves[1]) == ~std::uint64_t{0};
}
#endif

}  // namespace utils_sort
