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

py::array quadrate_rows(const py::object& cond_arg, const py::object& rows_arg, const py::object& n_arg,
                        const py::object& diagonal_arg, const py::object& threads_arg) {
    const char* func = "quadrate";
    const WholeNumber n_given = whole_number(n_arg, func, "n");
    const double diagonal = real_number(diagonal_arg, func, "diagonal");
    const Condensed cond = condensed_values(cond_arg, func);
    const py::ssize_t values = length_of(cond.values, func, "cond");
    const Items rows = item_values(rows_arg, func, "rows");
    const int n = item_count(n_given, func);
    check_result_size(rows.count, n, func, cond.wide ? sizeof(double) : sizeof(float));
    check_cond_length(values, n, func);
    // With n = 0 the rows are empty whatever their items, as _quadrate's are.
    const std::vector<int> items = n == 0 ? std::vector<int>() : checked_items(rows, n, func, "rows");
    const int threads = as_int_threads(requested_threads(threads_arg, func));
    return cond.wide ? expand_rows<double>(cond.values, items, static_cast<int>(rows.count), n, diagonal, threads)
                     : expand_rows<float>(cond.values, items, static_cast<int>(rows.count), n, diagonal, threads);
}

// The checks of quadrate, in its order, with k after n; returns the
// private copy of the items (every item in order when rows is None) and
// the number of result rows (the items given, which n = 0 does not read).
struct Requested {
    std::vector<int> items;
    int m;
};

Requested checked_nearest_items(const Condensed& cond, const WholeNumber& n_given,
                                const WholeNumber& k_given, const py::object& rows_arg,
                                const std::string& func) {
    const py::ssize_t values = length_of(cond.values, func, "cond");
    std::optional<Items> rows;
    if (!rows_arg.is_none()) rows = item_values(rows_arg, func, "rows");
    const int n = item_count(n_given, func);
    const long long length = rows ? rows->count : n;
    // With n = 0 or 1 there is no other item: k = 0 alone.
    const int most = std::max(n - 1, 0);
    if (k_given.value < 0 || k_given.value > most) {
        fail(PyExc_ValueError, func + ": k must be in 0 .. " + str(most) + " (the other items of n = " +
                                   str(n) + "), got " + k_given.text);
    }
    const int k = static_cast<int>(k_given.value);
    check_result_size(length, k, func, cond.wide ? sizeof(double) : sizeof(int));
    check_cond_length(values, n, func);
    const int m = static_cast<int>(length);
    if (rows) return {n == 0 ? std::vector<int>() : checked_items(*rows, n, func, "rows"), m};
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

py::tuple nearest_rows(const py::object& cond_arg, const py::object& n_arg, const py::object& k_arg,
                       const py::object& rows_arg, const py::object& largest_arg,
                       const py::object& threads_arg) {
    const char* func = "nearest";
    const WholeNumber n_given = whole_number(n_arg, func, "n");
    const WholeNumber k_given = whole_number(k_arg, func, "k");
    const bool largest = flag(largest_arg, func, "largest");
    const Condensed cond = condensed_values(cond_arg, func);
    const Requested rows = checked_nearest_items(cond, n_given, k_given, rows_arg, func);
    const int n = static_cast<int>(n_given.value), k = static_cast<int>(k_given.value);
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
    const int n = item_count(whole_number(n_arg, func, "n"), func);
    check_pairs(cond.shape(0), n, func, "cond");
    const std::vector<int> items = checked_items(item_values(items_arg, func, "items"), n, func, "items");
    std::vector<int> seen(static_cast<std::size_t>(n), -1);
    check_distinct(items.data(), static_cast<long long>(items.size()), seen, func, "items",
                   "each item may be listed once (its pair with itself is no pair)");
    const int threads = as_int_threads(requested_threads(threads_arg, func));
    const long long m = static_cast<long long>(items.size());
    const long long values = m * (m - 1) / 2;
    if (values > PY_SSIZE_T_MAX / cond.itemsize()) {
        fail(PyExc_MemoryError, func + ": a result of " + str(values) + " values is larger than the address space");
    }
    py::array out(cond.dtype(), std::vector<py::ssize_t>{static_cast<py::ssize_t>(values)});
    if (values == 0) return out;
    if (cond.itemsize() == 4) {
        take_into<float>(cond, n, items, out, threads);
    } else {
        take_into<double>(cond, n, items, out, threads);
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
    const int n = item_count(whole_number(n_arg, func, "n"), func);
    check_pairs(x.shape(0), n, func, "x");
    check_pairs(y.shape(0), n, func, "y");
    if (py::isinstance<py::array>(perms_arg) && py::reinterpret_borrow<py::array>(perms_arg).ndim() == 1) {
        fail(PyExc_ValueError, func + ": permutations must be two-dimensional, one permutation per "
                                   "row, not of shape " + std::string(py::str(perms_arg.attr("shape"))) +
                                   "; pass one permutation p as [p] or p[None]");
    }
    const Items given = item_values(perms_arg, func, "permutations", 2);
    const long long r = given.shape[0], columns = given.shape[1];
    if (columns != n) {
        fail(PyExc_ValueError, func + ": permutations must have n = " + str(n) +
                                   " columns, one permutation of the items per row, not shape (" +
                                   str(r) + ", " + str(columns) + ")");
    }
    const std::vector<int> perms = checked_items(given, n, func, "permutations");
    std::vector<int> seen(static_cast<std::size_t>(n), -1);
    for (long long k = 0; k < r; ++k) {
        check_distinct(perms.data() + k * n, n, seen, func, "permutations[" + str(k) + "]",
                       "each row must be a permutation of 0 .. n - 1");
    }
    const int threads = as_int_threads(requested_threads(threads_arg, func));
    py::array_t<double> out(static_cast<py::ssize_t>(r));
    if (r == 0) return out;
    double* o = out.mutable_data();
    const bool x32 = x.itemsize() == 4, y32 = y.itemsize() == 4;
    if (x32 && y32) dots_into<float, float>(x, y, n, perms, r, o, threads);
    if (x32 && !y32) dots_into<float, double>(x, y, n, perms, r, o, threads);
    if (!x32 && y32) dots_into<double, float>(x, y, n, perms, r, o, threads);
    if (!x32 && !y32) dots_into<double, double>(x, y, n, perms, r, o, threads);
    return out;
}

}  // namespace

PYBIND11_MODULE(_threaded, m) {
    m.def("_runtime", &runtime, "The vector level, CPU features and default thread count, "
                                "as a dict (condensed_utils.show_runtime prints it).");
    m.def("reorder", &reorder_arrays, py::arg("keys"), py::arg("values"), py::arg("data"),
          py::arg("stable"), py::arg("threads"),
          "condensed_utils.reorder's checks and sort; its arguments, all given.");
    m.def("quadrate", &quadrate_rows, py::arg("cond"), py::arg("rows"), py::arg("n"),
          py::arg("diagonal"), py::arg("threads"),
          "condensed_utils.quadrate's conversions, checks and expansion; its arguments, all given.");
    m.def("nearest", &nearest_rows, py::arg("cond"), py::arg("n"), py::arg("k"), py::arg("rows"),
          py::arg("largest"), py::arg("threads"),
          "condensed_utils.nearest's conversions, checks and selection; its arguments, all given.");
    m.def("take", &take_items, py::arg("cond"), py::arg("n"), py::arg("items"), py::arg("threads"),
          "condensed_utils.take's conversions, checks and gather; its arguments, all given.");
    m.def("permuted_dots", &permuted_dot_products, py::arg("x"), py::arg("y"), py::arg("n"),
          py::arg("permutations"), py::arg("threads"),
          "condensed_utils.permuted_dots' conversions, checks and sums; its arguments, all given.");
}
