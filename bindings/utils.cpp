// Python surface of the `utils` module: argument checking and conversion
// around the kernels of core/utils.hpp.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "checks.hpp"
#include "utils.hpp"

namespace py = pybind11;

using namespace utils_bindings;

namespace {

// ---- Condensed row expansion ----------------------------------------------
// New arrays built from the items in rows; every argument is checked before
// the result is allocated or cond is read. The arguments are converted to
// aligned arrays (checks.hpp), so a misaligned one is read from a copy.

IndexArray unary_matrix(const ReadIndexArray& rows, int n) {
    const int m = checked_rows(rows, n, "_unary_matrix", sizeof(int));
    // No columns: nothing depends on the items.
    if (n == 0) return IndexArray(std::vector<py::ssize_t>{m, 0});
    const std::vector<int> copy = private_items(rows, m);
    const int* items = copy.data();
    const std::pair<int, int> cell = first_unfit_cell(items, m, n);
    if (cell.first >= 0) {
        // The message that unary_index itself gives for that cell.
        std::string what;
        try {
            unary_index(items[cell.first], cell.second, n);
        } catch (const std::overflow_error& e) {
            what = e.what();
        }
        fail(PyExc_OverflowError, "_unary_matrix: rows[" + str(cell.first) +
                                      "] = " + str(items[cell.first]) + ": " + what);
    }
    IndexArray result({static_cast<py::ssize_t>(m), static_cast<py::ssize_t>(n)});
    fill_unary_matrix(items, m, n, result.mutable_data());
    return result;
}

DataArray quadrate(const ReadDataArray& cond, const ReadIndexArray& rows, int n) {
    const std::vector<int> items = checked_quadrate_items(cond, rows, n, "_quadrate");
    const int m = static_cast<int>(rows.shape(0));
    DataArray result({static_cast<py::ssize_t>(m), static_cast<py::ssize_t>(n)});
    if (n > 0) fill_quadrate(cond.data(), items.data(), m, n, result.mutable_data());
    return result;
}

// ---- In-place reorder -----------------------------------------------------
// The arrays are rearranged where they are, so each parameter is bound with
// noconvert: a list, another dtype or a strided view would otherwise become
// a temporary copy that is sorted and dropped, silently splitting keys from
// their values. Everything is checked before the kernel writes.

int _reorder(IndexArray& keys, IndexArray& values) {
    const int n = checked_reorder("_reorder", keys, values);
    py::buffer_info k = keys.request(true);
    py::buffer_info v = values.request(true);
    // Safe against a caller's thread writing the arrays meanwhile: reorder
    // addresses the arrays only through the positions 0 .. n-1 that it
    // makes itself, and bounds every index it takes from a key, so changed
    // contents can scramble the result but never move a read or write
    // outside the n elements checked above.
    return reorder(static_cast<int*>(k.ptr), static_cast<int*>(v.ptr), n, nullptr);
}

int _reorder_data(IndexArray& keys, IndexArray& values, DataArray& data) {
    const int n = checked_reorder_data("_reorder_data", keys, values, data);
    py::buffer_info d = data.request(true);
    py::buffer_info k = keys.request(true);
    py::buffer_info v = values.request(true);
    // As in _reorder, no element is addressed through what the arrays hold.
    return reorder(static_cast<int*>(k.ptr), static_cast<int*>(v.ptr), n,
                   static_cast<float*>(d.ptr));
}

}  // namespace

PYBIND11_MODULE(utils, m) {
    m.def("_unary_index", &unary_index);
    m.def("_paired_index", &paired_index);
    m.def("_unary_vector", &unary_vector);
    m.def("_unary_matrix", &unary_matrix);
    m.def("_quadrate", &quadrate);
    m.def("_reorder", &_reorder, py::arg().noconvert(), py::arg().noconvert());
    m.def("_reorder_data", &_reorder_data, py::arg().noconvert(), py::arg().noconvert(),
          py::arg().noconvert());
    m.attr("UNDEFINED_INDEX") = -1;
}
