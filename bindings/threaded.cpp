// condensed_utils._threaded: the key sort and the row expansion of the
// `utils` module on several threads, with the interpreter lock released.
// The arguments are those of _reorder, _reorder_data and _quadrate, checked
// by the same code; the results are theirs, bit for bit.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "checks.hpp"
#include "thread_count.hpp"
#include "threaded.hpp"

namespace py = pybind11;

using namespace utils_bindings;

namespace {

int as_int_threads(long long threads) {
    return static_cast<int>(std::min<long long>(threads, std::numeric_limits<int>::max()));
}

void reorder_arrays(IndexArray& keys, IndexArray& values, std::optional<DataArray>& data,
                    const py::object& threads_arg) {
    const char* func = "reorder";
    const int n = data ? checked_reorder_data(func, keys, values, *data)
                       : checked_reorder(func, keys, values);
    const int threads = as_int_threads(requested_threads(threads_arg, func));
    int* k = keys.mutable_data();
    int* v = values.mutable_data();
    float* d = data ? data->mutable_data() : nullptr;
    // The arrays stay referenced by the caller's frame while the lock is
    // released. A thread of the caller's that writes them meanwhile can
    // scramble the result, not move an access outside their first n
    // elements: the sort addresses them only through positions it makes.
    without_lock(func, "the sort's scratch of " + str(2LL * n) + " ints",
                 [=] { reorder_threaded(k, v, n, d, threads); });
}

DataArray quadrate_rows(const ReadDataArray& cond, const ReadIndexArray& rows, int n,
                        const py::object& threads_arg) {
    const char* func = "quadrate";
    const std::vector<int> items = checked_quadrate_items(cond, rows, n, func);
    const int threads = as_int_threads(requested_threads(threads_arg, func));
    const int m = static_cast<int>(rows.shape(0));
    DataArray result({static_cast<py::ssize_t>(m), static_cast<py::ssize_t>(n)});
    if (n == 0 || m == 0) return result;
    const float* c = cond.data();
    float* out = result.mutable_data();
    const int* i = items.data();
    without_lock(func, "the expansion's scratch", [=] { fill_quadrate_threaded(c, i, m, n, out, threads); });
    return result;
}

}  // namespace

PYBIND11_MODULE(_threaded, m) {
    m.def("reorder", &reorder_arrays, py::arg("keys").noconvert(), py::arg("values").noconvert(),
          py::arg("data").noconvert() = py::none(), py::kw_only(),
          py::arg("threads") = py::none(),
          R"(Sorts keys in place, moving values (and data) with them, on several threads.

The result is exactly that of utils._reorder(keys, values), or of
utils._reorder_data(keys, values, data) when data is given: the same keys,
companions and order of equal keys, bit for bit, whatever the number of
threads. keys and values are one-dimensional, C-contiguous, writable int32
arrays, data a float32 one; with data, its length is the number of keys
sorted. threads (keyword only, at least 1) defaults to the cores available;
small inputs are sorted on the calling thread. The interpreter lock is
released while the sort runs. Returns None.)");
    m.def("quadrate", &quadrate_rows, py::arg("cond"), py::arg("rows"), py::arg("n"),
          py::kw_only(), py::arg("threads") = py::none(),
          R"(Rows of the full n x n matrix of a condensed vector, on several threads.

Exactly utils._quadrate(cond, rows, n): a new float32 array of shape
(len(rows), n), row r holding row rows[r] of the matrix, values copied bit
for bit, 1.0 on the diagonal; the same conversions and errors. threads
(keyword only, at least 1) defaults to the cores available. The interpreter
lock is released while the rows are filled.)");
}
