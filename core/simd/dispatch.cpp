// The one place that names CPU features: which vector level this machine
// runs the dispatched kernels at (dispatch.hpp). Compiled for the baseline.
#include "dispatch.hpp"

#include <cstring>
#include <initializer_list>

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

Level capped_level(Level cpu, const char* cap) {
    // An empty value, as a script's UTILS_SIMD_MAX=${X:-} leaves, is no cap.
    if (!cap || !*cap) return cpu;
    Level limit = Level::sse2;
    for (Level l : {Level::avx2, Level::avx512}) {
        if (std::strcmp(cap, level_name(l)) == 0) limit = l;
    }
    return cpu < limit ? cpu : limit;
}

}  // namespace utils_simd
