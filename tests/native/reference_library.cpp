// The plain references of the native tests as C entry points, so that the
// Python tests and the benchmarks can reach them with ctypes beside the
// module. Built with the module's own release flags by
// tests/reference_library.py; not part of the module.
#include "literal_reorder.hpp"
#include "simd/dispatch.hpp"

extern "C" int literal_reorder_c(int* keys, int* values, int n, float* data) {
    literal_reorder(keys, values, n, data);
    return 0;
}

// The vector level that the kernels' dispatch chooses here (sse2, avx2 or
// avx512, capped by UTILS_SIMD_MAX): the dispatch's own code, as the module
// runs it, for the benchmarks' header.
extern "C" const char* simd_level_c() { return utils_simd::level_name(utils_simd::level()); }
