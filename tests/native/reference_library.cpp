// The plain references of the native tests as C entry points, so that the
// Python tests and the benchmarks can reach them with ctypes beside the
// module. Built with the module's own release flags by
// tests/reference_library.py; not part of the module.
#include "literal_reorder.hpp"

extern "C" int literal_reorder_c(int* keys, int* values, int n, float* data) {
    literal_reorder(keys, values, n, data);
    return 0;
}
