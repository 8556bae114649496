// Helpers shared by the native tests and the fuzz targets: float bit
// patterns, bitwise comparison of results, and the message of the length
// error that a negative count raises. Float results are compared by their
// bits, so that NaN payloads and the sign of zero count, and untouched cells
// holding a NaN compare equal to themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

// UTILS_TSAN is defined under ThreadSanitizer (GCC's macro, clang's
// feature), where the threaded tests take fewer thread counts and sizes:
// each access costs several times as much there.
#if defined(__SANITIZE_THREAD__)
#define UTILS_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define UTILS_TSAN 1
#endif
#endif

// What std::vector raises for a negative count converted to its size type,
// and so what every kernel raises for a negative count.
constexpr char kNegativeCount[] = "cannot create std::vector larger than max_size()";

inline std::uint32_t bits(float f) {
    std::uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

inline float from_bits(std::uint32_t b) {
    float f;
    std::memcpy(&f, &b, sizeof f);
    return f;
}

inline std::vector<std::uint32_t> bits(const std::vector<float>& v) {
    std::vector<std::uint32_t> out;
    out.reserve(v.size());
    for (float f : v) out.push_back(bits(f));
    return out;
}

inline bool same_bits(const float* a, const float* b, std::size_t n) {
    return n == 0 || std::memcmp(a, b, n * sizeof(float)) == 0;
}

inline bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && same_bits(a.data(), b.data(), a.size());
}

// The first position at which the bits of a and b differ (the end of the
// shorter one when it is a prefix of the other), or -1 when they are equal.
template <typename T>
long first_difference(const std::vector<T>& a, const std::vector<T>& b) {
    const std::size_t common = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < common; ++i) {
        if (std::memcmp(&a[i], &b[i], sizeof(T)) != 0) return static_cast<long>(i);
    }
    return a.size() == b.size() ? -1 : static_cast<long>(common);
}
