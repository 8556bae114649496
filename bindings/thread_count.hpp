// The `threads` argument of the threaded functions of condensed_utils, and
// how they run their kernels without the interpreter lock.
#pragma once

#include <pybind11/pybind11.h>
#include <sched.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "checks.hpp"

namespace utils_bindings {

// Cores this process may run on, as os.sched_getaffinity(0) counts them
// (PyPy 3.9's os module lacks that function, so it is asked here).
inline long long available_cores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

// OMP_NUM_THREADS as NumPy's BLAS and scikit-learn's OpenMP code read it
// for their default: a positive int (its first entry, when it lists one per
// nesting level), else 0, meaning unset. Read at each call, as those
// libraries do at their start, so a user who sets it in os.environ before
// the call is heard.
inline long long omp_num_threads() {
    const char* text = std::getenv("OMP_NUM_THREADS");
    if (text == nullptr) return 0;
    char* end = nullptr;
    errno = 0;
    const long long k = std::strtoll(text, &end, 10);
    if (end == text || errno != 0 || k < 1) return 0;
    while (*end == ' ' || *end == '\t') ++end;
    if (*end != '\0' && *end != ',') return 0;
    return k;
}

// The default thread count: the cores available, capped by OMP_NUM_THREADS
// when that is set to a positive int.
inline long long default_threads() {
    const long long cores = available_cores(), cap = omp_num_threads();
    return cap > 0 && cap < cores ? cap : cores;
}

// threads, at least 1; None is the default above. A bool is refused: True
// would otherwise count as one thread.
inline long long requested_threads(const py::handle& obj, const std::string& func) {
    if (obj.is_none()) return default_threads();
    const std::string type_name = py::str(py::type::handle_of(obj).attr("__name__"));
    if (PyBool_Check(obj.ptr())) {
        fail(PyExc_TypeError, func + ": threads must be an integer or None, not " + type_name);
    }
    const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
    if (!index) {
        PyErr_Clear();
        fail(PyExc_TypeError, func + ": threads must be an integer or None, not " + type_name);
    }
    int overflow = 0;
    const long long k = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow > 0) return LLONG_MAX;
    if (overflow < 0 || k < 1) {
        fail(PyExc_ValueError,
             func + ": threads must be at least 1, got " + std::string(py::str(index)));
    }
    return k;
}

// Runs kernel() without the interpreter lock; its failures become Python
// exceptions once the lock is held again.
template <typename Kernel>
void without_lock(const std::string& func, const std::string& scratch, Kernel kernel) {
    enum class Failure { none, memory, thread, other } failure = Failure::none;
    std::string what;
    {
        py::gil_scoped_release release;
        try {
            kernel();
        } catch (const std::bad_alloc&) {
            failure = Failure::memory;
        } catch (const std::system_error& e) {
            failure = Failure::thread;
            what = e.what();
        } catch (const std::exception& e) {
            failure = Failure::other;
            what = e.what();
        }
    }
    switch (failure) {
        case Failure::none:
            return;
        case Failure::memory:
            fail(PyExc_MemoryError, func + ": no memory for " + scratch);
        case Failure::thread:
            fail(PyExc_RuntimeError, func + ": a worker thread could not be started (" + what +
                                         "); try fewer threads");
        case Failure::other:
            fail(PyExc_RuntimeError, func + ": " + what);
    }
}

}  // namespace utils_bindings
