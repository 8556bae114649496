// Python surface of the `utils` module: argument checking and conversion
// around the kernels of core/utils.hpp.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <climits>
#include <stdexcept>
#include <string>

#include "utils.hpp"

namespace py = pybind11;

namespace {

using int_array = py::array_t<int, py::array::c_style>;
using float_array = py::array_t<float, py::array::c_style>;

// Raises a Python exception of the given type from a binding-side function.
[[noreturn]] void fail(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

std::string str(long long v) { return std::to_string(v); }

// Length of an array that must be one-dimensional: a 0-d array has no
// length, and of a wider one only the first row would be read.
py::ssize_t length_of(const py::array& a, const std::string& func, const char* name) {
    if (a.ndim() != 1) {
        const std::string shape = py::str(a.attr("shape"));
        fail(PyExc_ValueError,
             func + ": " + name + " must be a one-dimensional array, not one of shape " + shape);
    }
    return a.shape(0);
}

// Checks shared by both expansions; returns m, the number of result rows.
int checked_rows(const int_array& rows, int n, const std::string& func, std::size_t item_size) {
    const py::ssize_t length = length_of(rows, func, "rows");
    if (n < 0) fail(PyExc_ValueError, func + ": n must not be negative, got " + str(n));
    if (length > INT_MAX) {
        fail(PyExc_ValueError, func + ": rows has " + str(length) +
                                   " elements, more than the 2147483647 that an int counts");
    }
    // m and n are ints, so m*n cannot wrap in 64 bits, but its byte count
    // can exceed what NumPy can address.
    const unsigned long long cells = static_cast<unsigned long long>(length) * n;
    if (cells > static_cast<unsigned long long>(PY_SSIZE_T_MAX) / item_size) {
        fail(PyExc_MemoryError, func + ": a result of " + str(length) + " x " + str(n) +
                                    " elements is larger than the address space");
    }
    return static_cast<int>(length);
}

int_array unary_matrix(const int_array& rows, int n) {
    const int m = checked_rows(rows, n, "_unary_matrix", sizeof(int));
    const int* items = rows.data();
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
    int_array result({static_cast<py::ssize_t>(m), static_cast<py::ssize_t>(n)});
    fill_unary_matrix(items, m, n, result.mutable_data());
    return result;
}

float_array quadrate(const float_array& cond, const int_array& rows, int n) {
    const py::ssize_t values = length_of(cond, "_quadrate", "cond");
    const int m = checked_rows(rows, n, "_quadrate", sizeof(float));
    const long long pairs = static_cast<long long>(n) * (n - 1) / 2;
    if (values < pairs) {
        fail(PyExc_ValueError, "_quadrate: cond has " + str(values) + " values, fewer than the " +
                                   str(pairs) + " pairs of n = " + str(n) + " items");
    }
    const int* items = rows.data();
    for (int r = 0; r < m && n > 0; ++r) {
        if (items[r] < 0 || items[r] >= n) {
            fail(PyExc_IndexError, "_quadrate: rows[" + str(r) + "] = " + str(items[r]) +
                                       " is not an item of n = " + str(n) + " (0 .. " +
                                       str(n - 1) + ")");
        }
    }
    float_array result({static_cast<py::ssize_t>(m), static_cast<py::ssize_t>(n)});
    fill_quadrate(cond.data(), items, m, n, result.mutable_data());
    return result;
}

}  // namespace

PYBIND11_MODULE(utils, m) {
    m.def("_unary_index", &unary_index);
    m.def("_paired_index", &paired_index);
    m.def("_unary_vector", &unary_vector);
    m.def("_unary_matrix", &unary_matrix);
    m.def("_quadrate", &quadrate);
    m.attr("UNDEFINED_INDEX") = -1;
}
