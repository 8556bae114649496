// Python surface of the `utils` module: argument checking and conversion
// around the kernels of core/utils.hpp.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "utils.hpp"

namespace py = pybind11;

PYBIND11_MODULE(utils, m) {
    m.def("_unary_index", &unary_index);
    m.def("_paired_index", &paired_index);
    m.def("_unary_vector", &unary_vector);
    m.attr("UNDEFINED_INDEX") = -1;
}
