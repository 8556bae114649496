// C entry points for ctypes around three kernels of the `utils` module,
// reached through #include <condensed_utils/utils.hpp> and the imported
// target. A C++ exception cannot cross ctypes, so each is caught here and
// turned into a status.
#include <dlfcn.h>

#include <condensed_utils/utils.hpp>
#include <stdexcept>

extern "C" {

// 0 and *out = unary_index(i, j, n), or 1 when it overflows.
int consumer_unary_index(int i, int j, int n, int* out) {
    try {
        *out = unary_index(i, j, n);
        return 0;
    } catch (const std::overflow_error&) {
        return 1;
    }
}

int consumer_reorder(int* keys, int* values, int n, float* data) {
    try {
        return reorder(keys, values, n, data);
    } catch (const std::exception&) {
        return -1;
    }
}

int consumer_rank_data(float* matrix, float* out, int ncols, int nrows, int* subset, int nsubset,
                       int nthreads) {
    try {
        return rank_data(matrix, out, ncols, nrows, subset, nsubset, nthreads);
    } catch (const std::exception&) {
        return -1;
    }
}

// The file that the dynamic loader took rank_data from.
const char* consumer_kernel_file() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&rank_data), &info) == 0) return nullptr;
    return info.dli_fname;
}
}
