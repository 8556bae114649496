// Argument checks shared by the `utils` module and the threaded functions of
// condensed_utils, which take the same arguments under other names: each
// message begins with the name of the function the caller called.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

namespace utils_bindings {

namespace py = pybind11;

using IndexArray = py::array_t<int, py::array::c_style>;
using DataArray = py::array_t<float, py::array::c_style>;

// Arrays that are only read also ask NumPy for an aligned array: the kernels
// read them as int* and float*, and a view of a byte buffer at an odd offset
// (np.frombuffer with an offset, a slice of a uint8 array viewed as int32)
// is C-contiguous int32 all the same. NumPy copies such an array, as it
// copies a strided one. The in-place parameters cannot take this flag: their
// noconvert check looks at contiguity only, so a misaligned array would be
// copied, sorted and dropped; check_in_place refuses it instead.
constexpr int kAligned = py::detail::npy_api::NPY_ARRAY_ALIGNED_;
using ReadIndexArray = py::array_t<int, py::array::c_style | kAligned>;
using ReadDataArray = py::array_t<float, py::array::c_style | kAligned>;

constexpr py::ssize_t kIntMax = std::numeric_limits<int>::max();

// Raises a Python exception of the given type from a binding-side function.
[[noreturn]] inline void fail(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

inline std::string str(long long v) { return std::to_string(v); }

// Length of an array that must be one-dimensional: a 0-d array has no
// length, and of a wider one only the first row would be read.
inline py::ssize_t length_of(const py::array& a, const std::string& func, const char* name) {
    if (a.ndim() != 1) {
        const std::string shape = py::str(a.attr("shape"));
        fail(PyExc_ValueError,
             func + ": " + name + " must be a one-dimensional array, not one of shape " + shape);
    }
    return a.shape(0);
}

// A result of m x n elements of item_size bytes fits the address space: m
// and n are ints, so m*n cannot wrap in 64 bits, but its byte count can
// exceed what NumPy can address.
inline void check_result_size(long long m, long long n, const std::string& func,
                              std::size_t item_size) {
    const unsigned long long cells = static_cast<unsigned long long>(m) * n;
    if (cells > static_cast<unsigned long long>(PY_SSIZE_T_MAX) / item_size) {
        fail(PyExc_MemoryError, func + ": a result of " + str(m) + " x " + str(n) +
                                    " elements is larger than the address space");
    }
}

// Checks shared by both expansions; returns m, the number of result rows.
inline int checked_rows(const ReadIndexArray& rows, int n, const std::string& func,
                        std::size_t item_size) {
    const py::ssize_t length = length_of(rows, func, "rows");
    if (n < 0) fail(PyExc_ValueError, func + ": n must not be negative, got " + str(n));
    if (length > kIntMax) {
        fail(PyExc_ValueError, func + ": rows has " + str(length) +
                                   " elements, more than the 2147483647 that an int counts");
    }
    check_result_size(length, n, func, item_size);
    return static_cast<int>(length);
}

// The items of rows, read once. rows may be the caller's own array, which
// another thread can write while we run (NumPy's ufuncs release the
// interpreter lock): checking the items in rows and then handing rows to the
// kernel would let it compute offsets into cond and out from values that
// were never checked. Only this copy is checked and given to the kernel; it
// is m ints beside the m x n result (the callers need none when n is 0).
inline std::vector<int> private_items(const ReadIndexArray& rows, int m) {
    const int* shared = rows.data();
    return m > 0 ? std::vector<int>(shared, shared + m) : std::vector<int>();
}

// cond, of `values` values, holds the n(n - 1)/2 pairs of n items.
inline void check_cond_length(py::ssize_t values, int n, const std::string& func) {
    const long long pairs = static_cast<long long>(n) * (n - 1) / 2;
    if (values < pairs) {
        fail(PyExc_ValueError, func + ": cond has " + str(values) + " values, fewer than the " +
                                   str(pairs) + " pairs of n = " + str(n) + " items");
    }
}

// The private copy of the m items of rows, each checked to be an item of n
// (none is read when n is 0, and then none is kept).
inline std::vector<int> checked_items(const ReadIndexArray& rows, int m, int n,
                                      const std::string& func) {
    std::vector<int> copy = n == 0 ? std::vector<int>() : private_items(rows, m);
    for (int r = 0; r < static_cast<int>(copy.size()); ++r) {
        if (copy[r] < 0 || copy[r] >= n) {
            fail(PyExc_IndexError, func + ": rows[" + str(r) + "] = " + str(copy[r]) +
                                       " is not an item of n = " + str(n) + " (0 .. " +
                                       str(n - 1) + ")");
        }
    }
    return copy;
}

// The checks of _quadrate(cond, rows, n) before the result is allocated or
// cond is read; returns the private copy of the items, each checked, which
// is all that the expansion may read them from (m is its size).
inline std::vector<int> checked_quadrate_items(const ReadDataArray& cond,
                                               const ReadIndexArray& rows, int n,
                                               const std::string& func) {
    const py::ssize_t values = length_of(cond, func, "cond");
    const int m = checked_rows(rows, n, func, sizeof(float));
    check_cond_length(values, n, func);
    return checked_items(rows, m, n, func);
}

// ---- The package's condensed vectors and items ------------------------------
// condensed_utils' functions take the float64 vectors that pdist gives as
// well as float32 ones, and items of any integer dtype, as NumPy users hold
// them; the `utils` module keeps its fixed float32/int32 interface.

using WideArray = py::array_t<double, py::array::c_style>;
using ReadWideArray = py::array_t<double, py::array::c_style | kAligned>;

inline std::string dtype_name(const py::array& a) { return py::str(a.dtype()); }

// NumPy's own conversion of obj to an aligned C-contiguous array of T,
// under its "safe" casting for arrays; null, with NumPy's error set, where
// NumPy refuses.
template <typename T>
py::object as_read_array(const py::handle& obj) {
    PyObject* p = py::detail::npy_api::get().PyArray_FromAny_(
        obj.ptr(), py::dtype::of<T>().release().ptr(), 0, 0,
        py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_ | py::array::c_style | kAligned, nullptr);
    return py::reinterpret_steal<py::object>(p);
}

// A condensed vector: float32 or float64 values where they lie when the
// array is C-contiguous and aligned (a np.memmap too), else an aligned
// copy of the same dtype. Other arrays are cast as NumPy casts safely: to
// float32 where that holds their values (float16, int8, int16, uint8,
// bool), else to float64 (int32, uint32); anything else is refused. A list
// or tuple becomes float64, as numpy.asarray makes it.
struct Condensed {
    py::array values;
    bool wide;  // float64
};

inline Condensed condensed_values(const py::handle& obj, const std::string& func,
                                  const char* name = "cond") {
    const std::string fix = std::string("; convert it with numpy.asarray(") + name +
                            ", dtype=numpy.float64)";
    if (!py::isinstance<py::array>(obj)) {
        py::object a = as_read_array<double>(obj);
        if (!a) {
            py::error_already_set e;
            fail(PyExc_TypeError, func + ": " + name + " must be a float32 or float64 array, "
                                  "and NumPy cannot make one of it (" +
                                      std::string(py::str(e.value())) + ")");
        }
        return {py::reinterpret_borrow<py::array>(a), true};
    }
    const py::array given = py::reinterpret_borrow<py::array>(obj);
    const py::dtype dt = given.dtype();
    const py::object can_cast = py::module_::import("numpy").attr("can_cast");
    bool wide;
    if (dt.kind() == 'f' && dt.itemsize() == 8) {
        wide = true;
    } else if (dt.kind() == 'f' && dt.itemsize() == 4) {
        wide = false;
    } else if (can_cast(dt, py::dtype::of<float>()).cast<bool>()) {
        wide = false;
    } else if (can_cast(dt, py::dtype::of<double>()).cast<bool>()) {
        wide = true;
    } else {
        fail(PyExc_TypeError, func + ": " + name + " must be a float32 or float64 array, not " +
                                  dtype_name(given) + fix);
    }
    py::object a = wide ? as_read_array<double>(given) : as_read_array<float>(given);
    if (!a) {
        py::error_already_set e;
        fail(PyExc_TypeError, func + ": " + name + ": " + std::string(py::str(e.value())) + fix);
    }
    return {py::reinterpret_borrow<py::array>(a), wide};
}

// ---- In-place reorder -----------------------------------------------------
// The arrays are rearranged where they are, so each parameter is bound with
// noconvert: a list, another dtype or a strided view would otherwise become
// a temporary copy that is sorted and dropped, silently splitting keys from
// their values. Everything below is checked before the kernel writes.

// A one-dimensional, writable, aligned array with at most INT_MAX elements.
inline void check_in_place(const char* func, const char* name, const py::array& a) {
    length_of(a, func, name);
    if (!a.writeable()) {
        fail(PyExc_ValueError, std::string(func) + ": " + name +
             " is read-only; it is rearranged in place");
    }
    // The kernel addresses the elements as int or float, whose alignment is
    // their size; a copy that is aligned would be sorted and dropped.
    const auto itemsize = static_cast<std::uintptr_t>(a.itemsize());
    if (reinterpret_cast<std::uintptr_t>(a.data()) % itemsize != 0) {
        fail(PyExc_ValueError, std::string(func) + ": " + name + " is not aligned to " +
             std::to_string(itemsize) + " bytes; it is rearranged in place, so sort an "
             "aligned copy (numpy.array(" + name + ")) instead");
    }
    if (a.shape(0) > kIntMax) {
        fail(PyExc_ValueError, std::string(func) + ": " + name + " has " +
             std::to_string(a.shape(0)) + " elements, more than " +
             std::to_string(kIntMax));
    }
}

// A companion must hold the n elements that move with the keys.
inline void check_length(const char* func, const char* name, const py::array& a, int n,
                  const char* count_name) {
    if (a.shape(0) < n) {
        fail(PyExc_ValueError, std::string(func) + ": " + name + " has " +
             std::to_string(a.shape(0)) + " elements, fewer than the " +
             std::to_string(n) + " of " + count_name);
    }
}

// The kernel gathers each array from its own old contents, so arrays whose
// first n elements overlap (the same array twice, or views of one buffer)
// would be rearranged twice or read after being written.
inline void check_disjoint(const char* func, const char* name_a, const py::array& a,
                    const char* name_b, const py::array& b, int n) {
    auto begin_a = reinterpret_cast<std::uintptr_t>(a.data());
    auto begin_b = reinterpret_cast<std::uintptr_t>(b.data());
    std::uintptr_t end_a = begin_a + static_cast<std::uintptr_t>(n) * a.itemsize();
    std::uintptr_t end_b = begin_b + static_cast<std::uintptr_t>(n) * b.itemsize();
    if (n > 0 && begin_a < end_b && begin_b < end_a) {
        fail(PyExc_ValueError, std::string(func) + ": " + name_a + " and " + name_b +
             " share memory; pass separate arrays");
    }
}


// The checks of _reorder(keys, values); returns n, the number of keys.
inline int checked_reorder(const char* func, const py::array& keys, const py::array& values) {
    check_in_place(func, "keys", keys);
    check_in_place(func, "values", values);
    const int n = static_cast<int>(keys.shape(0));
    check_length(func, "values", values, n, "keys");
    check_disjoint(func, "keys", keys, "values", values, n);
    return n;
}

// The checks of _reorder_data(keys, values, data); returns n, the length of
// data.
inline int checked_reorder_data(const char* func, const py::array& keys, const py::array& values,
                                const py::array& data) {
    check_in_place(func, "keys", keys);
    check_in_place(func, "values", values);
    check_in_place(func, "data", data);
    const int n = static_cast<int>(data.shape(0));
    check_length(func, "keys", keys, n, "data");
    check_length(func, "values", values, n, "data");
    check_disjoint(func, "keys", keys, "values", values, n);
    check_disjoint(func, "keys", keys, "data", data, n);
    check_disjoint(func, "values", values, "data", data, n);
    return n;
}


// ---- Arrays of items ----------------------------------------------------------
// Item numbers as callers hold them: int32 or int64 arrays (np.arange and
// rng.permutation give int64), any other integer dtype, lists, tuples and
// ranges of ints, lists of such arrays. They are read once into a private
// int copy, which alone is checked and handed to the kernels: another
// thread that rewrites the caller's array meanwhile cannot move a read
// outside the arrays that were checked. Refused with a TypeError: bools
// (True would be item 1, and a mask is no list of items), floats (0.9
// would become item 0), and anything else that is not an integer.
namespace item_detail {

inline std::string type_name(const py::handle& obj) {
    return py::str(py::type::handle_of(obj).attr("__name__"));
}

inline bool is_bool(const py::handle& v) {
    if (PyBool_Check(v.ptr())) return true;
    const char* name = Py_TYPE(v.ptr())->tp_name;
    return std::strcmp(name, "numpy.bool") == 0 || std::strcmp(name, "numpy.bool_") == 0;
}

// "items[3]" or "permutations[2, 5]" for element `flat` of an array of
// `columns` columns (0 for one dimension).
inline std::string place(const char* name, long long flat, long long columns) {
    if (columns <= 0) return std::string(name) + "[" + str(flat) + "]";
    return std::string(name) + "[" + str(flat / columns) + ", " + str(flat % columns) + "]";
}

// A bool where an item belongs: True would be item 1, and a mask is no
// list of items.
[[noreturn]] inline void refuse_bool(const std::string& func, const std::string& at,
                                     const py::handle& v) {
    const bool array = py::isinstance<py::array>(v);
    const std::string what = array ? " is a bool array, not items" :
                                     " = " + std::string(py::repr(v)) + " is a bool, not an item";
    fail(PyExc_TypeError, func + ": " + at + what + "; for the items of a mask pass numpy.flatnonzero(mask)");
}

// NumPy turns [1, True] into the int array [1, 1]: the bools of a list or
// tuple (nested, or inside arrays it holds) are looked for as given. at is
// the place of obj, "rows" or "permutations[0][3]".
inline void refuse_bools_in(const py::handle& obj, const std::string& func, const std::string& at,
                            int depth) {
    if (is_bool(obj)) refuse_bool(func, at, obj);
    if (py::isinstance<py::array>(obj)) {
        if (py::reinterpret_borrow<py::array>(obj).dtype().kind() == 'b') refuse_bool(func, at, obj);
        return;
    }
    if (depth == 0 || !(PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr()))) return;
    const py::sequence seq = py::reinterpret_borrow<py::sequence>(obj);
    for (std::size_t p = 0; p < seq.size(); ++p) {
        refuse_bools_in(seq[p], func, at + "[" + str(static_cast<long long>(p)) + "]", depth - 1);
    }
}

[[noreturn]] inline void out_of_range(const std::string& func, const std::string& at,
                                      const std::string& value, int n) {
    const std::string items = n > 0 ? " (0 .. " + str(n - 1) + ")" : " (there are none)";
    fail(PyExc_IndexError, func + ": " + at + " = " + value + " is not an item of n = " + str(n) + items);
}

}  // namespace item_detail

// ---- Scalar arguments of condensed_utils ------------------------------------
// Taken as objects and checked here, so that a refusal names the function,
// the argument and what it got, where pybind11 would list its overloads.

// An integer argument (n, k): a Python int or anything with __index__,
// but not a bool, which would count as 1 or 0. text is its value as
// Python prints it; value saturates at the ends of long long.
struct WholeNumber {
    long long value;
    std::string text;
};

inline WholeNumber whole_number(const py::handle& obj, const std::string& func, const char* name) {
    const std::string type_name = item_detail::type_name(obj);
    if (item_detail::is_bool(obj)) fail(PyExc_TypeError, func + ": " + name + " must be an int, not bool");
    const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
    if (!index) {
        PyErr_Clear();
        // n computed from the length of cond, say, is a float of a whole number.
        const bool real = PyFloat_Check(obj.ptr()) || py::hasattr(obj, "__float__");
        fail(PyExc_TypeError, func + ": " + name + " must be an int, not " + type_name +
                                  (real ? "; pass int(" + std::string(name) + ")" : ""));
    }
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow != 0) value = overflow > 0 ? LLONG_MAX : LLONG_MIN;
    return {value, py::str(index)};
}

// A count of items, n: a whole number in 0 .. 2^31 - 1.
inline int item_count(const WholeNumber& n, const std::string& func) {
    if (n.value < 0) fail(PyExc_ValueError, func + ": n must not be negative, got " + n.text);
    if (n.value > kIntMax) {
        fail(PyExc_ValueError, func + ": n must be at most 2147483647 (items are ints), got " + n.text);
    }
    return static_cast<int>(n.value);
}

// A flag (largest, stable): Python's bool or NumPy's, nothing that merely
// has a truth value.
inline bool flag(const py::handle& obj, const std::string& func, const char* name) {
    if (!item_detail::is_bool(obj)) {
        fail(PyExc_TypeError, func + ": " + name + " must be a bool (True or False), not " +
                                  item_detail::type_name(obj));
    }
    return PyObject_IsTrue(obj.ptr()) == 1;
}

// A real number (quadrate's diagonal): a float, an int or a NumPy number
// that is not complex.
inline double real_number(const py::handle& obj, const std::string& func, const char* name) {
    const bool complex = PyComplex_Check(obj.ptr()) ||
                         (py::hasattr(obj, "dtype") && py::str(obj.attr("dtype").attr("kind")).cast<std::string>() == "c");
    const bool number = PyFloat_Check(obj.ptr()) || PyLong_Check(obj.ptr()) ||
                        (!PyUnicode_Check(obj.ptr()) && !complex &&
                         (py::hasattr(obj, "__float__") || py::hasattr(obj, "__index__")));
    if (complex || !number) {
        fail(PyExc_TypeError, func + ": " + name + " must be a real number, not " +
                                  item_detail::type_name(obj) + "; pass a float, e.g. " + name + "=0.0");
    }
    const double d = PyFloat_AsDouble(obj.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

// Items as NumPy holds them: an array of items, or a list, tuple or range
// of ints, of ndim dimensions (1 for rows and items, 2 for permutations).
// The conversion and the checks that need no value come first: dtype,
// dimensions, bools. An array's values are read later, once, by
// checked_items(), after the checks of the result's size, so that a huge
// array is never copied to be refused.
constexpr long long kUnfit = std::numeric_limits<long long>::min();

struct Items {
    py::array array;                 // the caller's array, or NumPy's conversion of a list
    std::vector<py::ssize_t> shape;  // ndim entries
    long long count;                 // all elements
    bool objects;                    // an object array (ints beyond int64, mixed lists): read holds its values
    std::vector<long long> read;     // those values, kUnfit beyond int64
    std::vector<std::string> unfit;  // the values that are kUnfit, as Python prints them
};

inline Items item_values(const py::handle& obj, const std::string& func, const char* name,
                         int ndim = 1) {
    using namespace item_detail;
    const char* dims = ndim == 1 ? "one-dimensional" : "two-dimensional";
    const bool given_array = py::isinstance<py::array>(obj);
    // NumPy turns [1, True] into the ints [1, 1]: the bools of a list or
    // tuple are looked for as given.
    if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) refuse_bools_in(obj, func, name, ndim);
    PyObject* converted = py::detail::npy_api::get().PyArray_FromAny_(
        obj.ptr(), nullptr, 0, 0, py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_, nullptr);
    if (!converted) {
        py::error_already_set e;
        // NumPy's ValueError is a ragged list; anything else is no array at all.
        const bool ragged = e.matches(PyExc_ValueError);
        fail(ragged ? PyExc_ValueError : PyExc_TypeError,
             func + ": " + name + " must be a " + dims + " integer array or list of ints" +
                 (ragged ? " of equal lengths" : "") + " (" + std::string(py::str(e.value())) + ")");
    }
    const py::array a = py::reinterpret_steal<py::array>(converted);
    const char kind = a.dtype().kind();
    if (!given_array && a.ndim() == 0) {
        // A set, a generator or a lone int: NumPy makes a 0-d array of it.
        fail(PyExc_TypeError, func + ": " + name + " must be an integer array or a " +
                                  (ndim == 1 ? "list of ints" : "list of lists of ints") + ", not " +
                                  type_name(obj));
    }
    if (a.ndim() != ndim) {
        fail(PyExc_ValueError, func + ": " + name + " must be a " + dims + " array, not one of shape " +
                                   std::string(py::str(a.attr("shape"))));
    }
    Items items{a, {}, a.size(), kind == 'O', {}, {}};
    for (int d = 0; d < ndim; ++d) items.shape.push_back(a.shape(d));
    if (ndim == 1 && items.count > kIntMax) {
        fail(PyExc_ValueError, func + ": " + name + " has " + str(items.count) +
                                   " elements, more than the 2147483647 that an int counts");
    }
    // An empty list arrives as float64 and names no item, which is fine.
    if (items.count == 0) return items;
    if (kind == 'b') refuse_bool(func, name, a);
    if (kind != 'i' && kind != 'u' && kind != 'O') {
        fail(PyExc_TypeError, func + ": " + name + " must hold integers (items), not " +
                                  dtype_name(a) + "; convert exact values with " + name +
                                  ".astype(numpy.int64)");
    }
    if (!items.objects) return items;
    const long long columns = ndim == 2 ? a.shape(1) : 0;
    const py::list flat = a.attr("ravel")().attr("tolist")();
    items.read.resize(static_cast<std::size_t>(items.count));
    for (long long f = 0; f < items.count; ++f) {
        const py::handle v = flat[static_cast<std::size_t>(f)];
        const std::string at = func + ": " + place(name, f, columns) + " = " + std::string(py::repr(v));
        if (is_bool(v)) refuse_bool(func, place(name, f, columns), v);
        const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
        if (!index) {
            PyErr_Clear();
            fail(PyExc_TypeError, at + " is not an integer");
        }
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
        items.read[f] = overflow != 0 ? kUnfit : value;
        if (overflow != 0) items.unfit.push_back(py::str(index));
    }
    return items;
}

// The items as ints, row by row, each read once and checked to be an item
// of n (IndexError naming the first that is not). The kernels use this
// private copy alone: another thread of the caller's that rewrites the
// array meanwhile cannot move a read outside cond. int32 and int64 arrays
// are read where they are, other integer dtypes through an int64 (or
// uint64) copy. No dtype needs a safe cast to int: a value that int cannot
// hold is out of range.
inline std::vector<int> checked_items(const Items& items, int n, const std::string& func,
                                      const char* name) {
    if (items.count == 0) return {};
    const long long columns = items.shape.size() == 2 ? items.shape[1] : 0;
    std::vector<int> values(static_cast<std::size_t>(items.count));
    std::size_t unfit = 0;
    auto check = [&](long long f, long long v, const std::string& beyond) {
        if (v < 0 || v >= n) {
            item_detail::out_of_range(func, item_detail::place(name, f, columns),
                                      v == kUnfit ? beyond : str(v), n);
        }
        values[f] = static_cast<int>(v);
    };
    if (items.objects) {
        for (long long f = 0; f < items.count; ++f) {
            check(f, items.read[f], items.read[f] == kUnfit ? items.unfit[unfit++] : "");
        }
        return values;
    }
    const py::array& a = items.array;
    const bool in_place = (a.flags() & py::array::c_style) && (a.flags() & kAligned) &&
                          a.dtype().byteorder() != '>';
    if (in_place && a.dtype().is(py::dtype::of<int>())) {
        const int* v = static_cast<const int*>(a.data());
        for (long long f = 0; f < items.count; ++f) check(f, v[f], "");
        return values;
    }
    if (in_place && a.dtype().is(py::dtype::of<long long>())) {
        const long long* v = static_cast<const long long*>(a.data());
        for (long long f = 0; f < items.count; ++f) check(f, v[f], "");
        return values;
    }
    // An aligned C-contiguous copy in the machine's order: numpy's
    // ascontiguousarray would hand back a misaligned array as it is.
    if (a.dtype().kind() == 'u' && a.itemsize() == 8) {
        const auto wide = py::array_t<unsigned long long, py::array::c_style | kAligned>::ensure(a);
        if (!wide) throw py::error_already_set();
        const unsigned long long* u = wide.data();
        for (long long f = 0; f < items.count; ++f) {
            const bool fits = u[f] <= static_cast<unsigned long long>(LLONG_MAX);
            check(f, fits ? static_cast<long long>(u[f]) : kUnfit, fits ? "" : std::to_string(u[f]));
        }
        return values;
    }
    const auto wide = py::array_t<long long, py::array::c_style | kAligned>::ensure(a);
    if (!wide) throw py::error_already_set();
    const long long* v = wide.data();
    for (long long f = 0; f < items.count; ++f) check(f, v[f], "");
    return values;
}

}  // namespace utils_bindings
