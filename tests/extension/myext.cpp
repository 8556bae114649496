// A Python extension module that calls two kernels of the `utils` module,
// unary_index and reorder, through <condensed_utils/utils.hpp> and the
// target condensed_utils::utils. Plain C-API, which PyPy implements too.
// No C++ exception may leave a function that Python calls, so each wrapper
// turns the kernel's into a Python exception.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <condensed_utils/utils.hpp>

#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>

namespace {

// unary_index(i, j, n) -> int, as utils._unary_index.
PyObject* py_unary_index(PyObject*, PyObject* args) {
    int i, j, n;
    if (!PyArg_ParseTuple(args, "iii:unary_index", &i, &j, &n)) return nullptr;
    try {
        return PyLong_FromLong(unary_index(i, j, n));
    } catch (const std::overflow_error& e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
        return nullptr;
    }
}

// A buffer held until the end of the call.
struct Buffer {
    Py_buffer view{};
    bool held = false;
    ~Buffer() {
        if (held) PyBuffer_Release(&view);
    }
};

// Takes the buffer of obj, which the kernel sorts where it is: native int32,
// one-dimensional, C-contiguous, aligned, writable, at most INT_MAX
// elements. Anything else is a Python error that names the argument.
bool take_int32(PyObject* obj, const char* name, Buffer& b) {
    if (!PyObject_CheckBuffer(obj)) {
        PyErr_Format(PyExc_TypeError, "sort: %s must be an int32 array, not %s", name,
                     Py_TYPE(obj)->tp_name);
        return false;
    }
    // Strides and format, read-only allowed: the checks below say what is wrong.
    if (PyObject_GetBuffer(obj, &b.view, PyBUF_RECORDS_RO) != 0) return false;
    b.held = true;
    Py_buffer& v = b.view;  // not const: PyPy declares PyBuffer_IsContiguous without it
    // No format means bytes; NumPy gives an unaligned int32 array as "=i".
    const char* format = v.format ? v.format : "B";
    const char* type = format[0] == '@' || format[0] == '=' ? format + 1 : format;
    if (v.itemsize != sizeof(int) || std::strcmp(type, "i") != 0) {
        PyErr_Format(PyExc_TypeError, "sort: %s must hold int32 (format 'i'), not format '%s'",
                     name, format);
    } else if (v.ndim != 1) {
        PyErr_Format(PyExc_ValueError, "sort: %s must be one-dimensional, not %d-dimensional",
                     name, v.ndim);
    } else if (!PyBuffer_IsContiguous(&v, 'C')) {
        PyErr_Format(PyExc_ValueError, "sort: %s must be C-contiguous, not a strided view", name);
    } else if (reinterpret_cast<std::uintptr_t>(v.buf) % alignof(int) != 0) {
        // A view at an odd offset of a byte buffer, say: int* must not point there.
        PyErr_Format(PyExc_ValueError, "sort: %s is not aligned to %d bytes", name,
                     static_cast<int>(alignof(int)));
    } else if (v.readonly) {
        PyErr_Format(PyExc_ValueError, "sort: %s is read-only; it is sorted in place", name);
    } else if (v.shape[0] > INT_MAX) {
        PyErr_Format(PyExc_ValueError, "sort: %s has %zd elements, more than an int counts", name,
                     v.shape[0]);
    } else {
        return true;
    }
    return false;
}

// sort(keys, values) -> None: sorts keys ascending in place and moves the
// elements of values with them (reorder, with no data array).
PyObject* py_sort(PyObject*, PyObject* args) {
    PyObject *keys_obj, *values_obj;
    if (!PyArg_ParseTuple(args, "OO:sort", &keys_obj, &values_obj)) return nullptr;
    Buffer keys, values;
    if (!take_int32(keys_obj, "keys", keys) || !take_int32(values_obj, "values", values)) {
        return nullptr;
    }
    const Py_ssize_t n = keys.view.shape[0];
    if (values.view.shape[0] != n) {
        PyErr_Format(PyExc_ValueError, "sort: keys has %zd elements and values %zd; pass as many",
                     n, values.view.shape[0]);
        return nullptr;
    }
    // reorder gathers each array from its own old contents: arrays that
    // overlap would be read after being written.
    const auto k = reinterpret_cast<std::uintptr_t>(keys.view.buf);
    const auto v = reinterpret_cast<std::uintptr_t>(values.view.buf);
    const auto bytes = static_cast<std::uintptr_t>(n) * sizeof(int);
    if (n > 0 && k < v + bytes && v < k + bytes) {
        PyErr_SetString(PyExc_ValueError, "sort: keys and values share memory; pass separate arrays");
        return nullptr;
    }
    try {
        reorder(static_cast<int*>(keys.view.buf), static_cast<int*>(values.view.buf),
                static_cast<int>(n), nullptr);
    } catch (const std::bad_alloc&) {
        // Its scratch of 2n ints; nothing else can fail with n checked.
        return PyErr_NoMemory();
    }
    Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"unary_index", py_unary_index, METH_VARARGS,
     "unary_index(i, j, n) -> int: the condensed index of items i and j among n."},
    {"sort", py_sort, METH_VARARGS,
     "sort(keys, values) -> None: sorts the int32 array keys in place, values with it."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module = {PyModuleDef_HEAD_INIT, "myext", "Kernels of utils, from an extension.", -1,
                      methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_myext() { return PyModule_Create(&module); }
