// The one place that names CPU features: which vector level this machine
// runs the dispatched kernels at (dispatch.hpp). Compiled for the baseline.
#include "dispatch.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#ifdef UTILS_SIMD_DISPATCH
#include <cpuid.h>
#endif

namespace utils_simd {

#ifdef UTILS_SIMD_DISPATCH
namespace {

// XCR0: the register states that the OS saves on a context switch. A CPU
// may have AVX or AVX-512 while its OS (or hypervisor) leaves the wider
// registers unsaved, and then they must not be used. Read directly rather
// than trusted to a compiler's __builtin_cpu_supports, whose check of it
// differs between compiler versions.
unsigned long long saved_states() {
    unsigned lo, hi;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (static_cast<unsigned long long>(hi) << 32) | lo;
}

}  // namespace
#endif

Level cpu_level() {
#ifdef UTILS_SIMD_DISPATCH
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return Level::sse2;
    // xgetbv exists only when the OS has set OSXSAVE. -mavx2 lets the
    // compiler use POPCNT as well; -mavx512f lets it use FMA and F16C.
    if (!(c & bit_OSXSAVE) || !(c & bit_AVX) || !(c & bit_POPCNT)) return Level::sse2;
    const bool fma_f16c = (c & bit_FMA) && (c & bit_F16C);
    const unsigned long long states = saved_states();
    constexpr unsigned long long kYmm = 0x6;   // XMM and the upper halves of YMM
    constexpr unsigned long long kZmm = 0xe6;  // and the opmasks, ZMM upper halves, ZMM16-31
    if ((states & kYmm) != kYmm) return Level::sse2;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return Level::sse2;
    if (!(b & bit_AVX2) || !(b & bit_BMI) || !(b & bit_BMI2)) return Level::sse2;
    const unsigned avx512 = bit_AVX512F | bit_AVX512BW | bit_AVX512VL | bit_AVX512DQ;
    if ((b & avx512) == avx512 && fma_f16c && (states & kZmm) == kZmm) return Level::avx512;
    return Level::avx2;
#else
    return Level::sse2;
#endif
}

const char* level_name(Level level) {
    switch (level) {
        case Level::avx512: return "avx512";
        case Level::avx2: return "avx2";
        case Level::sse2: break;
    }
    return "sse2";
}

namespace {

bool same_name(const char* cap, const char* name) {
    for (; *cap && *name; ++cap, ++name) {
        if (*cap != *name && !(*cap >= 'A' && *cap <= 'Z' && *cap - 'A' + 'a' == *name)) {
            return false;
        }
    }
    return *cap == *name;
}

}  // namespace

bool known_cap(const char* cap) {
    if (!cap || !*cap) return true;
    for (Level l : {Level::sse2, Level::avx2, Level::avx512}) {
        if (same_name(cap, level_name(l))) return true;
    }
    return false;
}

Level capped_level(Level cpu, const char* cap) {
    // An empty value, as a script's UTILS_SIMD_MAX=${X:-} leaves, is no cap.
    if (!cap || !*cap) return cpu;
    Level limit = Level::sse2;
    for (Level l : {Level::avx2, Level::avx512}) {
        if (same_name(cap, level_name(l))) limit = l;
    }
    return cpu < limit ? cpu : limit;
}

Level chosen_level() {
    const char* cap = std::getenv("UTILS_SIMD_MAX");
    if (!known_cap(cap)) {
        std::fprintf(stderr,
                     "utils: UTILS_SIMD_MAX=%s names no vector level (sse2, avx2 or avx512, in "
                     "any case); the kernels run at the baseline, sse2\n",
                     cap);
    }
    return capped_level(cpu_level(), cap);
}

const char* cpu_features() {
#ifdef UTILS_SIMD_DISPATCH
    static const std::string text = [] {
        std::string t;
        auto add = [&t](bool present, const char* name) {
            if (present) t += (t.empty() ? "" : " ") + std::string(name);
        };
        unsigned a, b, c, d;
        if (!__get_cpuid(1, &a, &b, &c, &d)) return t;
        add(c & bit_POPCNT, "popcnt");
        add(c & bit_AVX, "avx");
        add(c & bit_FMA, "fma");
        add(c & bit_F16C, "f16c");
        add(c & bit_OSXSAVE, "osxsave");
        const unsigned long long states = (c & bit_OSXSAVE) ? saved_states() : 0;
        add((states & 0x6) == 0x6, "os-saves-ymm");
        add((states & 0xe6) == 0xe6, "os-saves-zmm");
        if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
            add(b & bit_AVX2, "avx2");
            add(b & bit_BMI, "bmi");
            add(b & bit_BMI2, "bmi2");
            add(b & bit_AVX512F, "avx512f");
            add(b & bit_AVX512BW, "avx512bw");
            add(b & bit_AVX512VL, "avx512vl");
            add(b & bit_AVX512DQ, "avx512dq");
        }
        return t;
    }();
    return text.c_str();
#else
    return "";
#endif
}

}  // namespace utils_simd
