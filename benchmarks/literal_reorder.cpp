// The literal index-vector key sort as a C entry point, so that the
// benchmark can time it with ctypes beside the module. Built by
// bench_reorder.py; not part of the module.
#include "../tests/native/literal_reorder.hpp"

extern "C" int literal_reorder_c(int* keys, int* values, int n, float* data) {
    literal_reorder(keys, values, n, data);
    return 0;
}
