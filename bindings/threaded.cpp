// condensed_utils._threaded: the key sort and the row expansion of the
// `utils` module on several threads, with the interpreter lock released.
// The arguments are those of _reorder, _reorder_data and _quadrate, checked
// by the same code (reorder also takes int64 values and float64 data, and
// says how to fix what it refuses); the results are theirs, bit for bit.
// Beside them, nearest: the k best items of rows of a condensed vector,
// selected where the rows lie in it.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "checks.hpp"
#include "simd/dispatch.hpp"
#include "permute_threaded.hpp"
#include "thread_count.hpp"
#include "threaded.hpp"

namespace py = pybind11;

using namespace utils_bindings;

namespace {

// An int parameter that refuses a bool, Python's or NumPy's, which would
// otherwise count as 1 or 0; anything else converts as pybind11's int.
struct StrictInt {
    int value;
};

}  // namespace

namespace pybind11::detail {
template <>
struct type_caster<StrictInt> {
    PYBIND11_TYPE_CASTER(StrictInt, const_name("int"));
    bool load(handle src, bool convert) {
        if (!src) return false;
        const char* type_name = Py_TYPE(src.ptr())->tp_name;
        if (PyBool_Check(src.ptr()) || std::strcmp(type_name, "numpy.bool") == 0 ||
            std::strcmp(type_name, "numpy.bool_") == 0) {
            return false;
        }
        make_caster<int> inner;
        if (!inner.load(src, convert)) return false;
        value.value = cast_op<int>(inner);
        return true;
    }
};
}  // namespace pybind11::detail

namespace {

int as_int_threads(long long threads) {
    return static_cast<int>(std::min<long long>(threads, std::numeric_limits<int>::max()));
}

// ---- reorder: the caller's arrays, sorted where they lie -----------------------
// Its arguments are taken as objects and checked here, so that each refusal
// names the argument, what it got and the fix, instead of pybind11's list of
// accepted types. Nothing is converted: the arrays are rearranged in place,
// and a converted copy would be sorted and dropped, splitting the keys from
// their companions.

// An in-place argument, as its messages name it.
struct InPlace {
    const char* name;
    const char* article;    // of dtypes
    const char* dtypes;     // what it may be
    const char* convert;    // the dtype of the fix's conversion
    const char* moved;      // "sorted" for the keys, "moved" for a companion
    const char* action;     // "sort" the keys, "pass" a companion
    const char* copy;       // the name of a copy in the fixes
    const char* call;       // a call of reorder on that copy
    char kind;              // 'i' or 'f'
    bool wide;              // 8-byte elements too
};

constexpr InPlace kKeys{"keys", "an", "int32", "int32", "sorted", "sort", "k",
                        "reorder(k, values)", 'i', false};
constexpr InPlace kValues{"values", "an", "int32 or int64", "int64", "moved", "pass", "v",
                          "reorder(keys, v)", 'i', true};
constexpr InPlace kData{"data", "a", "float32 or float64", "float64", "moved", "pass", "d",
                        "reorder(keys, values, d)", 'f', true};

// "a list", "an int", "None": what was passed instead of an array.
std::string described(const py::handle& obj) {
    if (obj.is_none()) return "None";
    const std::string name = item_detail::type_name(obj);
    return (std::strchr("aeiou", name[0]) ? "an " : "a ") + name;
}

// The caller's array itself, once its type, dtype, dimensions, byte order
// and layout allow the sort to rearrange it where it lies; the checks of
// its contents (writable, aligned, lengths, overlaps) follow in
// checked_reorder().
py::array in_place_argument(const py::handle& obj, const InPlace& arg) {
    const std::string at = std::string("reorder: ") + arg.name;
    const std::string in_place = std::string("; it is ") + arg.moved + " in place, ";
    if (!py::isinstance<py::array>(obj)) {
        const std::string wanted = at + " must be a one-dimensional C-contiguous " + arg.dtypes +
                                   " NumPy array, not " + described(obj);
        if (obj.is_none()) fail(PyExc_TypeError, wanted);
        fail(PyExc_TypeError, wanted + in_place + "so convert it first and " + arg.action +
                                  " what you keep: " + arg.name + " = numpy.asarray(" + arg.name +
                                  ", dtype=numpy." + arg.convert + ")");
    }
    const py::array a = py::reinterpret_borrow<py::array>(obj);
    const py::dtype dt = a.dtype();
    const py::ssize_t size = dt.itemsize();
    if (dt.kind() != arg.kind || !(size == 4 || (arg.wide && size == 8))) {
        const char* fits = arg.wide ? "" : " (if every key fits an int32)";
        fail(PyExc_TypeError, at + " must be " + arg.article + " " + arg.dtypes + " array, not " +
                                  dtype_name(a) + in_place + "never converted (a converted copy "
                                  "would be sorted and thrown away), so convert it first and " +
                                  arg.action + " what you keep: " + arg.name + " = " + arg.name +
                                  ".astype(numpy." + arg.convert + ")" + fits);
    }
    length_of(a, "reorder", arg.name);
    // Sort a copy, then write it back: the fix of a layout the sort cannot
    // rearrange where it lies.
    const auto round_trip = [&](const std::string& copy_of) {
        return std::string(arg.copy) + " = " + copy_of + "; " + arg.call + "; " + arg.name +
               "[:] = " + arg.copy;
    };
    if (!dt.attr("isnative").cast<bool>()) {
        const char* order = dt.byteorder() == '>' ? " is big-endian (" : " is little-endian (";
        const std::string native = std::string(arg.kind == 'i' ? "int" : "float") +
                                   (size == 4 ? "32" : "64");
        fail(PyExc_TypeError,
             at + order + dtype_name(a) + "), not in the machine's byte order" + in_place +
                 "so sort a copy in that order and copy it back: " +
                 round_trip(std::string(arg.name) + ".astype(numpy." + native + ")"));
    }
    if (!(a.flags() & py::array::c_style)) {
        fail(PyExc_TypeError,
             at + " is a strided view (a step of " + str(a.strides(0)) + " bytes, not " +
                 str(size) + ")" + in_place + "so sort a contiguous copy and copy it back: " +
                 round_trip(std::string("numpy.ascontiguousarray(") + arg.name + ")"));
    }
    return a;
}

// The sort with companions of 8-byte elements, V and D as the arrays hold.
template <typename V, typename D>
void reorder_wide(int* keys, py::array& values, std::optional<py::array>& data, int n,
                  bool stable, int threads) {
    V* v = static_cast<V*>(values.mutable_data());
    D* d = data ? static_cast<D*>(data->mutable_data()) : nullptr;
    // The positions (n ints) and the gather buffer (n elements of 8 bytes),
    // then the sort's own scratch of its positions.
    const long long own = 3LL * n;
    const std::string scratch =
        "the positions and gather buffer of " + str(own) + " ints and " +
        (stable ? "the stable sort's scratch of up to " + str(4LL * n) + " ints"
                : "the sort's scratch of " + str(2LL * n) + " ints");
    without_lock("reorder", scratch,
                 [=] { reorder_wide_threaded(keys, v, n, d, stable, threads); });
}

void reorder_arrays(const py::object& keys_arg, const py::object& values_arg,
                    const py::object& data_arg, const py::object& stable_arg,
                    const py::object& threads_arg) {
    const char* func = "reorder";
    py::array keys = in_place_argument(keys_arg, kKeys);
    py::array values = in_place_argument(values_arg, kValues);
    std::optional<py::array> data;
    if (!data_arg.is_none()) data = in_place_argument(data_arg, kData);
    if (!item_detail::is_bool(stable_arg)) {
        fail(PyExc_TypeError, std::string(func) + ": stable must be a bool, not " +
                                  item_detail::type_name(stable_arg));
    }
    const bool stable = PyObject_IsTrue(stable_arg.ptr()) == 1;
    const int n = data ? checked_reorder_data(func, keys, values, *data)
                       : checked_reorder(func, keys, values);
    const int threads = as_int_threads(requested_threads(threads_arg, func));
    int* k = static_cast<int*>(keys.mutable_data());
    const bool wide_values = values.itemsize() == 8, wide_data = data && data->itemsize() == 8;
    // The arrays stay referenced by the caller's frame while the lock is
    // released. A thread of the caller's that writes them meanwhile can
    // scramble the result, not move an access outside their first n
    // elements: the sort addresses them only through positions it makes.
    if (wide_values && wide_data) {
        return reorder_wide<std::int64_t, double>(k, values, data, n, stable, threads);
    }
    if (wide_values) return reorder_wide<std::int64_t, float>(k, values, data, n, stable, threads);
    if (wide_data) return reorder_wide<int, double>(k, values, data, n, stable, threads);
    int* v = static_cast<int*>(values.mutable_data());
    float* d = data ? static_cast<float*>(data->mutable_data()) : nullptr;
    if (stable) {
        // At most two buffers of n elements, of two ints, or three with data.
        const long long most = (d ? 6LL : 4LL) * n;
        without_lock(func, "the stable sort's scratch of up to " + str(most) + " ints",
                     [=] { stable_reorder_threaded(k, v, n, d, threads); });
        return;
    }
    without_lock(func, "the sort's scratch of " + str(2LL * n) + " ints",
                 [=] { reorder_threaded(k, v, n, d, threads); });
}

// d as numpy.float32(d) rounds it: to nearest, a NaN kept a NaN, and from
// half an ulp above the largest float on to an infinity, which the
// conversion alone would leave undefined in C++.
float as_float32(double d) {
    const double overflow = static_cast<double>(FLT_MAX) + 0x1p103;
    if (std::fabs(d) >= overflow) return d > 0 ? HUGE_VALF : -HUGE_VALF;
    return static_cast<float>(d);
}

// The diagonal cells' value in the result's dtype.
float diagonal_value(double d, float) { return as_float32(d); }
double diagonal_value(double d, double) { return d; }

// The expansion of checked items, in cond's value type T.
template <typename T>
py::array expand_rows(const py::array& cond, const std::vector<int>& items, int m, int n,
                      double diagonal_arg, int threads) {
    py::array_t<T, py::array::c_style> result({static_cast<py::ssize_t>(m), static_cast<py::ssize_t>(n)});
    if (n == 0 || m == 0) return std::move(result);
    const T* c = static_cast<const T*>(cond.data());
    T* out = result.mutable_data();
    const int* i = items.data();
    const T diagonal = diagonal_value(diagonal_arg, T());
    without_lock("quadrate", "the expansion's scratch", [=] {
        fill_quadrate_threaded(c, i, m, n, out, threads);
        const std::size_t width = static_cast<std::size_t>(n);
        for (int r = 0; r < m; ++r) out[r * width + static_cast<std::size_t>(i[r])] = diagonal;
    });
    return std::move(result);
}

py::array quadrate_rows(const py::object& cond_arg, const py::object& rows_arg, int n,
                        double diagonal_arg, const py::object& threads_arg) {
    const char* func = "quadrate";
    const Condensed cond = condensed_values(cond_arg, func);
    const py::ssize_t values = length_of(cond.values, func, "cond");
    const Items rows = item_values(rows_arg, func, "rows");
    if (n < 0) fail(PyExc_ValueError, std::string(func) + ": n must not be negative, got " + str(n));
    check_result_size(rows.count, n, func, cond.wide ? sizeof(double) : sizeof(float));
    check_cond_length(values, n, func);
    const std::vector<int> items = checked_items(rows, n, func, "rows");
    const int threads = as_int_threads(requested_threads(threads_arg, func));
    return cond.wide ? expand_rows<double>(cond.values, items, rows.count, n, diagonal_arg, threads)
                     : expand_rows<float>(cond.values, items, rows.count, n, diagonal_arg, threads);
}

// The checks of quadrate, in its order, with k after n; returns the
// private copy of the items (every item in order when rows is None) and
// the number of result rows (the items given, which n = 0 does not read).
struct Requested {
    std::vector<int> items;
    int m;
};

Requested checked_nearest_items(const Condensed& cond, int n, int k, const py::object& rows_arg,
                                const std::string& func) {
    const py::ssize_t values = length_of(cond.values, func, "cond");
    std::optional<Items> rows;
    if (!rows_arg.is_none()) rows = item_values(rows_arg, func, "rows");
    const long long length = rows ? rows->count : std::max(n, 0);
    if (n < 0) fail(PyExc_ValueError, func + ": n must not be negative, got " + str(n));
    // With n = 0 or 1 there is no other item: k = 0 alone.
    const int most = std::max(n - 1, 0);
    if (k < 0 || k > most) {
        fail(PyExc_ValueError, func + ": k must be in 0 .. " + str(most) + " (the other items of n = " +
                                   str(n) + "), got " + str(k));
    }
    check_result_size(length, k, func, cond.wide ? sizeof(double) : sizeof(int));
    check_cond_length(values, n, func);
    const int m = static_cast<int>(length);
    if (rows) return {checked_items(*rows, n, func, "rows"), m};
    std::vector<int> every(static_cast<std::size_t>(m));
    for (int r = 0; r < m; ++r) every[r] = r;
    return {every, m};
}

// The selection of checked items in cond's value type V: the items, and
// their values in V.
template <typename V>
py::tuple nearest_of(const py::array& cond, const std::vector<int>& items, int m, int n, int k,
                     bool largest, int threads) {
    const std::vector<py::ssize_t> shape{m, k};
    IndexArray chosen(shape);
    py::array_t<V, py::array::c_style> chosen_values(shape);
    if (m == 0 || k == 0) return py::make_tuple(chosen, chosen_values);
    const V* c = static_cast<const V*>(cond.data());
    const int* i = items.data();
    int* out_items = chosen.mutable_data();
    V* out_values = chosen_values.mutable_data();
    without_lock("nearest", "the selection's scratch", [=] {
        nearest_threaded(c, i, m, n, k, largest, out_items, out_values, threads);
    });
    return py::make_tuple(chosen, chosen_values);
}

py::tuple nearest_rows(const py::object& cond_arg, StrictInt n_arg, StrictInt k_arg,
                       const py::object& rows_arg, bool largest, const py::object& threads_arg) {
    const char* func = "nearest";
    const int n = n_arg.value, k = k_arg.value;
    const Condensed cond = condensed_values(cond_arg, func);
    const Requested rows = checked_nearest_items(cond, n, k, rows_arg, func);
    const int threads = as_int_threads(requested_threads(threads_arg, func));
    return cond.wide ? nearest_of<double>(cond.values, rows.items, rows.m, n, k, largest, threads)
                     : nearest_of<float>(cond.values, rows.items, rows.m, n, k, largest, threads);
}

// What condensed_utils.show_runtime() reports: the vector level the kernels
// chose, from what, and the threads a call takes by default.
py::dict runtime() {
    namespace simd = utils_simd;
    py::dict info;
    info["level"] = simd::level_name(simd::level());
    info["cpu_level"] = simd::level_name(simd::cpu_level());
    const char* cap = std::getenv("UTILS_SIMD_MAX");
    info["cap"] = cap && *cap ? py::object(py::str(cap)) : py::object(py::none());
    info["cap_known"] = simd::known_cap(cap);
    info["cpu_features"] = py::str(simd::cpu_features()).attr("split")();
    info["cores"] = available_cores();
    const long long omp = omp_num_threads();
    info["omp_num_threads"] = omp > 0 ? py::object(py::int_(omp)) : py::object(py::none());
    info["default_threads"] = default_threads();
    return info;
}

}  // namespace

// ---- take and permuted_dots: condensed vectors with their items permuted ----
// Their arguments are taken as objects and converted here, so that every
// refusal names the function, the argument, what it got and the fix,
// instead of pybind11's list of accepted types.
namespace {

// A condensed vector: a NumPy array of float32 or float64 values, used
// where it lies (np.memmap too) when it is C-contiguous, aligned and of the
// machine's byte order, else copied into such an array of its own dtype;
// never converted to another dtype.
py::array condensed_argument(const py::handle& obj, const std::string& func, const char* name) {
    if (!py::isinstance<py::array>(obj)) {
        fail(PyExc_TypeError, func + ": " + name + " must be a NumPy array of float32 or float64 "
                                   "values, not " + item_detail::type_name(obj) +
                                   "; pass numpy.asarray(" + name + ", dtype=numpy.float64)");
    }
    const py::array a = py::reinterpret_borrow<py::array>(obj);
    const char kind = a.dtype().kind();
    const py::ssize_t size = a.itemsize();
    if (kind != 'f' || (size != 4 && size != 8)) {
        fail(PyExc_TypeError, func + ": " + name + " must be float32 or float64, not " +
                                  std::string(py::str(a.dtype())) + "; convert it once, e.g. " +
                                  name + ".astype(numpy.float64)");
    }
    length_of(a, func, name);
    py::array native = size == 4 ? py::array(py::array_t<float, py::array::c_style | kAligned>::ensure(a))
                                 : py::array(py::array_t<double, py::array::c_style | kAligned>::ensure(a));
    if (!native) throw py::error_already_set();
    return native;
}

// n, a count of items: an integer (not a bool) in 0 .. 2^31 - 1.
int item_count(const py::handle& obj, const std::string& func) {
    const std::string type_name = item_detail::type_name(obj);
    if (item_detail::is_bool(obj)) {
        fail(PyExc_TypeError, func + ": n must be an int, not " + type_name);
    }
    const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
    if (!index) {
        PyErr_Clear();
        fail(PyExc_TypeError, func + ": n must be an int, not " + type_name);
    }
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow != 0 || n < 0 || n > kIntMax) {
        fail(PyExc_ValueError, func + ": n must be in 0 .. 2147483647, got " + std::string(py::str(index)));
    }
    return static_cast<int>(n);
}

// A vector of `values` values must hold the n(n - 1)/2 pairs of n items.
void check_pairs(py::ssize_t values, int n, const std::string& func, const char* name) {
    const long long pairs = static_cast<long long>(n) * (n - 1) / 2;
    if (values < pairs) {
        fail(PyExc_ValueError, func + ": " + name + " has " + str(values) + " values, fewer than the " +
                                   str(pairs) + " pairs of n = " + str(n) + " items");
    }
}

// An item listed twice in a row of `columns` items: its pair would be the
// diagonal, which a condensed vector does not hold. seen is n ints of -1,
// left so.
void check_distinct(const int* items, long long columns, std::vector<int>& seen,
                    const std::string& func, const std::string& where, const char* what) {
    long long c = 0;
    for (; c < columns; ++c) {
        int& first = seen[items[c]];
        if (first >= 0) break;
        first = static_cast<int>(c);
    }
    const bool repeated = c < columns;
    const long long last = c;
    std::string message;
    if (repeated) {
        message = func + ": " + where + " lists item " + str(items[last]) + " twice, at positions " +
                  str(seen[items[last]]) + " and " + str(last) + "; " + what;
    }
    for (long long d = 0; d < last; ++d) seen[items[d]] = -1;
    if (repeated) fail(PyExc_ValueError, message);
}

template <typename T>
void take_into(const py::array& cond, int n, const std::vector<int>& items, py::array& out, int threads) {
    const T* c = static_cast<const T*>(cond.data());
    T* o = static_cast<T*>(out.mutable_data());
    const int* i = items.data();
    const long long m = static_cast<long long>(items.size());
    without_lock("take", "the gather's scratch", [=] { take_threaded(c, n, i, m, o, threads); });
}

py::array take_items(const py::object& cond_arg, const py::object& n_arg, const py::object& items_arg,
                     const py::object& threads_arg) {
    const std::string func = "take";
    const py::array cond = condensed_argument(cond_arg, func, "cond");
    const int n = item_count(n_arg, func);
    check_pairs(cond.shape(0), n, func, "cond");
    const ItemArray items = item_array(items_arg, n, 1, func, "items");
    std::vector<int> seen(static_cast<std::size_t>(n), -1);
    check_distinct(items.values.data(), static_cast<long long>(items.values.size()), seen, func, "items",
                   "each item may be listed once (its pair with itself is no pair)");
    const int threads = as_int_threads(requested_threads(threads_arg, func));
    const long long m = static_cast<long long>(items.values.size());
    const long long values = m * (m - 1) / 2;
    if (values > PY_SSIZE_T_MAX / cond.itemsize()) {
        fail(PyExc_MemoryError, func + ": a result of " + str(values) + " values is larger than the address space");
    }
    py::array out(cond.dtype(), std::vector<py::ssize_t>{static_cast<py::ssize_t>(values)});
    if (values == 0) return out;
    if (cond.itemsize() == 4) {
        take_into<float>(cond, n, items.values, out, threads);
    } else {
        take_into<double>(cond, n, items.values, out, threads);
    }
    return out;
}

template <typename X, typename Y>
void dots_into(const py::array& x, const py::array& y, int n, const std::vector<int>& perms, long long r,
               double* out, int threads) {
    const X* xs = static_cast<const X*>(x.data());
    const Y* ys = static_cast<const Y*>(y.data());
    const int* p = perms.data();
    without_lock("permuted_dots", "the sums' scratch",
                 [=] { permuted_dots_threaded(xs, ys, n, p, r, out, threads); });
}

py::array_t<double> permuted_dot_products(const py::object& x_arg, const py::object& y_arg,
                                          const py::object& n_arg, const py::object& perms_arg,
                                          const py::object& threads_arg) {
    const std::string func = "permuted_dots";
    const py::array x = condensed_argument(x_arg, func, "x");
    const py::array y = condensed_argument(y_arg, func, "y");
    const int n = item_count(n_arg, func);
    check_pairs(x.shape(0), n, func, "x");
    check_pairs(y.shape(0), n, func, "y");
    if (py::isinstance<py::array>(perms_arg) && py::reinterpret_borrow<py::array>(perms_arg).ndim() == 1) {
        fail(PyExc_ValueError, func + ": permutations must be two-dimensional, one permutation per "
                                   "row, not of shape " + std::string(py::str(perms_arg.attr("shape"))) +
                                   "; pass one permutation p as [p] or p[None]");
    }
    const ItemArray perms = item_array(perms_arg, n, 2, func, "permutations");
    const long long r = perms.shape[0], columns = perms.shape[1];
    if (columns != n) {
        fail(PyExc_ValueError, func + ": permutations must have n = " + str(n) +
                                   " columns, one permutation of the items per row, not shape (" +
                                   str(r) + ", " + str(columns) + ")");
    }
    std::vector<int> seen(static_cast<std::size_t>(n), -1);
    for (long long k = 0; k < r; ++k) {
        check_distinct(perms.values.data() + k * n, n, seen, func, "permutations[" + str(k) + "]",
                       "each row must be a permutation of 0 .. n - 1");
    }
    const int threads = as_int_threads(requested_threads(threads_arg, func));
    py::array_t<double> out(static_cast<py::ssize_t>(r));
    if (r == 0) return out;
    double* o = out.mutable_data();
    const bool x32 = x.itemsize() == 4, y32 = y.itemsize() == 4;
    if (x32 && y32) dots_into<float, float>(x, y, n, perms.values, r, o, threads);
    if (x32 && !y32) dots_into<float, double>(x, y, n, perms.values, r, o, threads);
    if (!x32 && y32) dots_into<double, float>(x, y, n, perms.values, r, o, threads);
    if (!x32 && !y32) dots_into<double, double>(x, y, n, perms.values, r, o, threads);
    return out;
}

}  // namespace

PYBIND11_MODULE(_threaded, m) {
    m.def("_runtime", &runtime, "The vector level, CPU features and default thread count, "
                                "as a dict (condensed_utils.show_runtime prints it).");
    m.def("reorder", &reorder_arrays, py::arg("keys"), py::arg("values"),
          py::arg("data") = py::none(), py::kw_only(), py::arg("stable") = false,
          py::arg("threads") = py::none(),
          R"(Sorts keys in place, moving values (and data) with them, on several threads.

The result is exactly that of utils._reorder(keys, values), or of
utils._reorder_data(keys, values, data) when data is given: the same keys,
companions and order of equal keys, bit for bit, whatever the number of
threads. With stable=True (keyword only, a bool or numpy.bool_) equal keys
keep their input order instead: the arrays end as
numpy.argsort(keys, kind="stable") would leave them, applied to keys and
companions, and that order is often much faster to reach.

keys is a one-dimensional, C-contiguous, writable, aligned int32 NumPy
array in the machine's byte order; values likewise, of int32 or int64; data
(optional) of float32 or float64, any pair of companion dtypes. Int64
values and float64 data end where int32 and float32 ones of the same keys
would, moved bit for bit (NaN payloads, -0.0). With data, its length is
the number of keys sorted; otherwise that of keys. The arrays are
rearranged where they lie and never converted: a converted copy would be
sorted and thrown away, so another dtype, a list, a strided view or a
big-endian array is a TypeError that says how to convert it first, and a
2-D, read-only, misaligned or short array, or arrays that share memory, a
ValueError; nothing is written then.

Scratch: the sort takes 2n ints, or up to 4n for stable=True (6n with
data). With an int64 or float64 companion it sorts the positions
0 .. n - 1 alone (2n or 4n ints) and gathers each companion through them,
with 3n ints more for the positions and a gather buffer; keys already in
order or strictly decreasing need none of it and move the companions
directly. All of it is taken before any array is written.

threads (keyword only, at least 1) defaults to the cores available, or to
OMP_NUM_THREADS when that is a smaller positive int; small inputs, and
keys already in order or in reverse, are sorted on the calling thread.
The interpreter lock is released while the sort runs. Returns None.)");
    m.def("quadrate", &quadrate_rows, py::arg("cond"), py::arg("rows"), py::arg("n"),
          py::kw_only(), py::arg("diagonal") = 1.0, py::arg("threads") = py::none(),
          R"(Rows of the full n x n matrix of a condensed vector, on several threads.

A new array of shape (len(rows), n) of cond's dtype, float32 or float64:
row r holds row rows[r] of the matrix, values copied bit for bit, 1.0 on
the diagonal; for a float32 cond exactly utils._quadrate(cond, rows, n).
cond (the n(n - 1)/2 values of scipy.spatial.distance.pdist's layout, a
numpy.memmap too) is read where it lies when it is a C-contiguous float32
or float64 array; other arrays are cast as NumPy casts safely, to float32
where that keeps their values (float16, int8, int16, uint8), else to
float64 (int32, uint32); a list becomes float64. rows: the items, an array
of any integer dtype, a list or a range of ints; a bool or float array, or
a bool or float in a list, is a TypeError. diagonal (keyword only) is the
value of the diagonal cells instead, in cond's dtype: 0.0 or inf for
distances, say. threads (keyword only, at least 1) defaults to the cores
available, or to OMP_NUM_THREADS when that is a smaller positive int. The
interpreter lock is released while the rows are filled.)");
    m.def("nearest", &nearest_rows, py::arg("cond"), py::arg("n"), py::arg("k"),
          py::arg("rows") = py::none(), py::kw_only(), py::arg("largest").noconvert() = false,
          py::arg("threads") = py::none(),
          R"(The k nearest items of rows of a condensed vector, without expanding the rows.

For each item of rows (every item 0 .. n - 1 in order when rows is None),
the k other items with the smallest values in its row of the full n x n
matrix of cond, or with the largest when largest is True. Returns (items,
values): an int32 array of shape (len(rows), k), row r holding those items
of rows[r], best first, and an array of cond's dtype (float32 or float64)
and the same shape holding their values, copied bit for bit from cond. Within a row the order is by value,
ascending (descending for largest), -0.0 and 0.0 equal, ties by item
ascending, NaN after every number whichever the direction; the row's own
item is never chosen. That is the order of numpy.argsort(row, kind="stable")
over the row without its own item (of -row for largest).

k is 0 .. n - 1; with n = 0 or 1 there is no other item, and k = 0 gives
arrays of shape (len(rows), 0). cond, rows and n are converted and checked
as by quadrate (cond may be a numpy.memmap, float32 or float64, read where
it lies); rows may repeat items. The items stay int32 whatever rows holds:
every item of a condensed vector fits an int, and an int32 array of k
neighbours per row is half the memory of an int64 one. A bool
is refused for n, k and threads, and largest must be a bool. Each row is
read from cond where it lies and only its k best are kept: no
(len(rows), n) block is made. threads (keyword only, at least 1) defaults
to the cores available, or to OMP_NUM_THREADS when that is a smaller
positive int; small inputs run on the calling thread. The
interpreter lock is released while the rows are selected.)");
    m.def("take", &take_items, py::arg("cond"), py::arg("n"), py::arg("items"), py::kw_only(),
          py::arg("threads") = py::none(),
          R"(The condensed vector of the listed items of a condensed vector.

For the m items of items, a new array of m(m - 1)/2 values: the condensed
vector of the m x m matrix full[numpy.ix_(items, items)] of cond's n
items, its pair (a, b), a < b, holding the value of the pair (items[a],
items[b]) of cond, copied bit for bit. No matrix is made. A permutation of
0 .. n - 1 gives cond with its items renumbered; fewer items give the
condensed vector of that subset, in the order listed.

cond is a one-dimensional float32 or float64 NumPy array of at least the
n(n - 1)/2 pairs (a numpy.memmap too, read where it lies), and the result
has its dtype; any other dtype is a TypeError (convert it once:
cond.astype(numpy.float64)). items are distinct ints in 0 .. n - 1: an
int32, int64 or other integer array, or a list, tuple or range of ints. A
bool or float array, or a list holding a bool or a float, is a TypeError;
an item outside 0 .. n - 1 an IndexError; an item listed twice a
ValueError naming it. threads (keyword only, at least 1) defaults to the
cores available, or to OMP_NUM_THREADS when that is a smaller positive
int; results of fewer than 2**18 values are gathered on the calling
thread. Every thread count gives the same values. The interpreter lock is
released while they are gathered.)");
    m.def("permuted_dots", &permuted_dot_products, py::arg("x"), py::arg("y"), py::arg("n"),
          py::arg("permutations"), py::kw_only(), py::arg("threads") = py::none(),
          R"(Dot products of x with y's items permuted, without the permuted vectors.

For each row p of permutations, an int array of shape (r, n) whose rows
are permutations of 0 .. n - 1, the sum over the pairs i < j of the n
items of x[pair(i, j)] * y[pair(p[i], p[j])]: the dot product of x with
take(y, n, p). Returns r float64 values. x and y are one-dimensional
float32 or float64 NumPy arrays (each used in its own dtype, numpy.memmap
too) of at least the n(n - 1)/2 pairs; permutations converts as take's
items do (a list of rows too; one permutation p as [p]), and a row that
is not a permutation is a ValueError naming it.

The products and their sum are float64, added in an order fixed by n and
p alone, so every thread count gives the same bits: the rows u of y's
full matrix in blocks of 256, each block summed from 0.0 over u
ascending, the blocks' sums added in block order; row u adds the terms of
the pairs (i, j), j > i, of the item i with p[i] = u, into four partial
sums by j mod 4, combined as (s0 + s1) + (s2 + s3). One thread sums each
block of each permutation. Where y is finite the zeros of x at the ends
of its rows are skipped, which leaves every bit as it is: a sparse x
(within-group weights in group order, say) costs its nonzero runs only.
threads (keyword only, at least 1) as for take: fewer than 2**20 terms in
all are summed on the calling thread. The interpreter lock is released
while the sums are made.)");
}
