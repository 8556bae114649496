// Turns a fuzzer's bytes into the inputs of the ordering kernels.
//
// Every choice is read from the bytes; once they run out, a generator seeded
// from a hash of all of them carries on, so that short inputs still reach
// large arrays and every input, saved or replayed, means exactly one call.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../adversary.hpp"
#include "../support.hpp"

// Reports a finding and aborts, which libFuzzer records with the input.
#define FUZZ_CHECK(cond, ...)                                           \
    do {                                                                \
        if (!(cond)) {                                                  \
            std::fprintf(stderr, "fuzz check failed: %s\n  ", #cond);   \
            std::fprintf(stderr, __VA_ARGS__);                          \
            std::fprintf(stderr, "\n");                                 \
            std::abort();                                               \
        }                                                               \
    } while (0)

class ByteSource {
public:
    ByteSource(const std::uint8_t* data, std::size_t size) : p_(data), left_(size) {
        // FNV-1a over the whole input.
        std::uint64_t h = 0xcbf29ce484222325ull;
        for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 0x100000001b3ull;
        state_ = h;
    }

    std::uint8_t byte() {
        if (left_ > 0) {
            --left_;
            return *p_++;
        }
        return static_cast<std::uint8_t>(next() >> 56);
    }

    std::uint32_t u32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(byte()) << (8 * i);
        return v;
    }

    // A number in [lo, hi] (lo <= hi), from as few bytes as the span needs.
    long long in_range(long long lo, long long hi) {
        const std::uint64_t span = static_cast<std::uint64_t>(hi - lo) + 1;
        std::uint64_t v;
        if (span <= 0x100) {
            v = byte();
        } else if (span <= 0x10000) {
            v = byte() | (static_cast<std::uint64_t>(byte()) << 8);
        } else {
            v = u32();
        }
        return lo + static_cast<long long>(v % span);
    }

    int in_range_int(int lo, int hi) { return static_cast<int>(in_range(lo, hi)); }

private:
    // splitmix64
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }

    const std::uint8_t* p_;
    std::size_t left_;
    std::uint64_t state_;
};

// The targets' names for the bit-pattern helpers of support.hpp.
inline float float_from_bits(std::uint32_t u) { return from_bits(u); }
inline std::uint32_t bits_of(float f) { return bits(f); }

// Bit patterns where float comparisons and bit moves go wrong first: signed
// zeros, infinities, quiet and signalling NaNs of both signs with payloads,
// subnormals, the extremes of the finite range and small integers.
constexpr std::uint32_t kSpecialFloats[] = {
    0x00000000u, 0x80000000u, 0x7f800000u, 0xff800000u, 0x7fc00000u, 0xffc00000u,
    0x7f800001u, 0xff800001u, 0x7fc0beefu, 0xffffffffu, 0x00000001u, 0x80000001u,
    0x00800000u, 0x7f7fffffu, 0xff7fffffu, 0x3f800000u, 0xbf800000u, 0x40000000u,
};
constexpr int kSpecialCount = sizeof kSpecialFloats / sizeof kSpecialFloats[0];

// One float: a special pattern, a small integer (many ties) or any bits.
inline float any_float(ByteSource& in) {
    const std::uint8_t b = in.byte();
    if (b < 96) return float_from_bits(kSpecialFloats[b % kSpecialCount]);
    if (b < 176) return static_cast<float>(static_cast<int>(b % 9) - 4);
    return float_from_bits(in.u32());
}

inline float any_nan(ByteSource& in) {
    constexpr std::uint32_t nans[] = {0x7fc00000u, 0xffc00000u, 0x7f800001u, 0xff800001u,
                                      0x7fc0beefu, 0xffffffffu};
    return float_from_bits(nans[in.byte() % 6]);
}

// Fisher-Yates with the input's choices.
template <typename T>
void shuffle_with(ByteSource& in, std::vector<T>& v) {
    for (std::size_t i = v.size(); i > 1; --i) {
        std::swap(v[i - 1], v[static_cast<std::size_t>(in.in_range(0, static_cast<long long>(i) - 1))]);
    }
}

// Fill of the cells that a kernel must leave alone: no rank has this bit
// pattern, and any other cell it appears in is compared bit for bit anyway.
constexpr std::uint32_t kCanaryBits = 0x7fa5c0deu;
constexpr std::uint32_t kCanaryInt = 0x5ca1ab1eu;
