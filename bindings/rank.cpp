// condensed_utils._rank: rank_rows for Python. It checks and converts the
// arguments, then ranks blocks of rows that the threads of a kept team share
// out. float32 ordinal ranks come from the _rank_data that the `utils`
// module exports, taken from the object that `import utils` loaded, so that
// they are that kernel's, ties in its order. The module exports no kernel
// for float64 or integer values, nor for the other methods, and its symbols
// are fixed: those rows are ranked by core/rank_methods.hpp, compiled here
// with hidden visibility.
#include <dlfcn.h>
#include <unistd.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <condensed_utils/utils.hpp>

#include "rank_methods.hpp"
#include "team.hpp"
#include "thread_count.hpp"

namespace py = pybind11;

using utils_bindings::fail;
using utils_bindings::requested_threads;
using utils_bindings::str;


namespace {

// _rank_data of the object that `import utils` loaded, looked up once, at
// import, through that object's own handle. _rank names no dependency on
// the module for the dynamic loader to find by file name: such a search
// tries LD_LIBRARY_PATH before a RUNPATH, so a file of the module's name
// there (another venv's, a build tree's) would be mapped beside the module
// and rank_rows would run its kernels. A DT_RPATH, searched first, still
// finds only the file in one fixed directory, whatever `import utils`
// found, and repair tools (auditwheel, patchelf) rewrite it; a SONAME would
// let the loader match the loaded module, but would also change what every
// consumer that links the module by its path records as its dependency.
// The handle names the very file, so no search happens at all.
decltype(&_rank_data) rank_kernel = nullptr;

// An address inside this file, for dladdr to name the file.
void rank_rows_kernel_anchor() {}

// The module installed beside this package: one directory up from this
// file, under the name the interpreter gives extension modules. Empty when
// there is none.
std::string installed_module() {
    Dl_info self{};
    if (dladdr(reinterpret_cast<void*>(&rank_rows_kernel_anchor), &self) == 0 ||
        self.dli_fname == nullptr) {
        return "";
    }
    std::string site = self.dli_fname;
    for (int up = 0; up < 2; ++up) {
        const std::size_t slash = site.rfind('/');
        if (slash == std::string::npos) return "";
        site.erase(slash);
    }
    const py::list suffixes = py::module_::import("importlib.machinery").attr("EXTENSION_SUFFIXES");
    for (const py::handle suffix : suffixes) {
        const std::string path = site + "/utils" + py::str(suffix).cast<std::string>();
        if (access(path.c_str(), F_OK) == 0) return path;
    }
    return "";
}

// RTLD_NOLOAD: only an object already in the process, which dlopen matches
// by path or by file identity. Where `import utils` gave no extension
// module (a utils.py of the caller's own first on the path), the module
// installed beside the package is loaded by its full path instead, which
// no library path can redirect either. The reference is never dropped; the
// module stays loaded for the life of the process anyway.
void bind_rank_kernel() {
    const std::string imported = py::str(py::module_::import("utils").attr("__file__"));
    void* handle = dlopen(imported.c_str(), RTLD_NOW | RTLD_NOLOAD);
    std::string path = imported;
    if (handle == nullptr) {
        path = installed_module();
        handle = path.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    // The mangled name of _rank_data is part of the module's fixed
    // interface (bindings/exports.map).
    void* symbol = handle != nullptr ? dlsym(handle, "_Z10_rank_dataPfS_iiiPii") : nullptr;
    if (symbol == nullptr) {
        const char* why = dlerror();
        throw std::runtime_error("condensed_utils._rank: no _rank_data in the module that "
                                 "`import utils` gave (" + imported +
                                 ") nor in one beside the package (" +
                                 (path.empty() ? std::string("none found") : path) + "): " +
                                 (why != nullptr ? why : "no such symbol"));
    }
    rank_kernel = reinterpret_cast<decltype(&_rank_data)>(symbol);
}

// Cells a member ranks at least: about 0.1 ms of work, below which a
// member costs more to wake than it saves.
constexpr long long kMemberCells = 1 << 15;

// Members for nrows rows of nranked cells: as many as asked, but none
// without a row, nor more than the cells repay.
int ranking_members(long long requested, long long nrows, long long nranked) {
    const long long by_work = std::max(1LL, nrows * nranked / kMemberCells);
    return static_cast<int>(std::max(1LL, std::min({requested, nrows, by_work})));
}

// float32 holds every integer up to 2^24 exactly, so ranks 0 .. 2^24 - 1 of
// up to this many ranked columns come out exact; an average rank needs a bit
// for its half as well.
constexpr long long kMaxRankedColumns = 1LL << 24;
constexpr long long kMaxAveragedColumns = 1LL << 23;

std::string shape_of(const py::array& a) { return py::str(a.attr("shape")); }

// NumPy's own conversion, with its exception (type and text) kept and the
// argument named. dtype null keeps the input's dtype.
py::array convert(const py::handle& obj, PyObject* dtype, int flags, const char* name) {
    PyObject* p = py::detail::npy_api::get().PyArray_FromAny_(
        obj.ptr(), dtype, 0, 0, py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_ | flags, nullptr);
    if (!p) {
        py::error_already_set e;
        const py::object type = e.type();
        fail(type.ptr(), std::string("rank_rows: ") + name + ": " + std::string(py::str(e.value())));
    }
    return py::reinterpret_steal<py::array>(p);
}

// The value types that rows are ranked in. float32 ranks are float32, all
// others float64.
enum class Values { f32, f64, i32, u32, i64, u64 };

struct Matrix {
    py::array array;  // aligned, C-contiguous, native byte order
    Values values;
};

// The matrix as an array of one of the ranked value types. An object that is
// not an array becomes one as numpy.asarray makes it (a list of floats is
// float64, of ints int64). Then, by dtype:
// - float32 and float64 are ranked as they are; an aligned C-contiguous
//   array is used where it is, not copied;
// - int32, uint32, int64 and uint64 are ranked as integers, exactly (a
//   float64 copy would tie the int64 values beyond 2^53 that it rounds);
// - what NumPy casts to float32 under its "safe" rule (bool, float16, int8,
//   int16, uint8, uint16) becomes float32, as the `utils` module converts
//   its arrays;
// - anything else (complex, float128, strings, objects, dates) is refused.
Matrix as_matrix(const py::handle& obj) {
    const py::array given = convert(obj, nullptr, 0, "matrix");
    if (given.ndim() != 2) {
        fail(PyExc_ValueError,
             "rank_rows: matrix must be two-dimensional, not of shape " + shape_of(given));
    }
    const py::dtype dtype = given.dtype();
    const char kind = dtype.kind();
    const py::ssize_t size = dtype.itemsize();
    Values values;
    py::dtype target = py::dtype::of<float>();
    if (kind == 'f' && size == 8) {
        values = Values::f64;
        target = py::dtype::of<double>();
    } else if (kind == 'f' && size == 4) {
        values = Values::f32;
    } else if ((kind == 'i' || kind == 'u') && (size == 4 || size == 8)) {
        const bool wide = size == 8;
        if (kind == 'i') {
            values = wide ? Values::i64 : Values::i32;
            target = wide ? py::dtype::of<std::int64_t>() : py::dtype::of<std::int32_t>();
        } else {
            values = wide ? Values::u64 : Values::u32;
            target = wide ? py::dtype::of<std::uint64_t>() : py::dtype::of<std::uint32_t>();
        }
    } else if (py::module_::import("numpy").attr("can_cast")(dtype, target).cast<bool>()) {
        values = Values::f32;
    } else {
        fail(PyExc_TypeError,
             "rank_rows: matrix has dtype " + std::string(py::str(py::object(dtype))) +
                 ", which has no rank order here; pass real numbers as float32 or float64 "
                 "(for instance matrix.astype(numpy.float64))");
    }
    py::array a = convert(given, target.release().ptr(),
                          py::array::c_style | utils_bindings::kAligned, "matrix");
    return {std::move(a), values};
}

using utils_rank_methods::Method;

Method method_of(const py::object& arg) {
    static const char* const kAllowed = "'ordinal', 'average', 'min', 'max' or 'dense'";
    if (!py::isinstance<py::str>(arg)) {
        fail(PyExc_TypeError, std::string("rank_rows: method must be a str, ") + kAllowed +
                                  ", not " + std::string(py::str(arg.get_type().attr("__name__"))));
    }
    const std::string name = arg.cast<std::string>();
    if (name == "ordinal") return Method::ordinal;
    if (name == "average") return Method::average;
    if (name == "min") return Method::min;
    if (name == "max") return Method::max;
    if (name == "dense") return Method::dense;
    fail(PyExc_ValueError, std::string("rank_rows: method must be ") + kAllowed + ", not " +
                               std::string(py::repr(arg)));
}

// The column numbers as a private list of ints, checked against ncols. The
// gather below indexes the matrix by this copy only: an array of the
// caller's that another thread rewrites meanwhile cannot move a read outside
// the matrix.
std::vector<int> private_columns(const py::handle& obj, long long ncols) {
    py::array a = convert(obj, nullptr, 0, "columns");
    if (a.ndim() != 1) {
        fail(PyExc_ValueError,
             "rank_rows: columns must be one-dimensional, not of shape " + shape_of(a));
    }
    const char kind = a.dtype().kind();
    // An empty list arrives as float64 and lists nothing, which is fine. A
    // bool array would be read as the columns 0 and 1, not as a mask. Ints
    // beyond int64 arrive as an object array, checked item by item below.
    if (a.size() > 0 && kind != 'i' && kind != 'u' && kind != 'O') {
        fail(PyExc_TypeError, "rank_rows: columns must hold integers, not " +
                                  std::string(py::str(a.dtype())));
    }
    const py::list values = a.attr("tolist")();
    // A bool is not a column number, though Python counts True as 1. NumPy
    // makes the list [True, 2] the int array [1, 2], so the items of a list
    // or a tuple are looked at as given; an object array's are its objects.
    const bool sequence = PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr());
    const py::list given = sequence ? py::list(py::reinterpret_borrow<py::object>(obj)) : values;
    const py::object numpy_bool = py::module_::import("numpy").attr("bool_");
    std::vector<int> columns;
    columns.reserve(values.size());
    for (std::size_t p = 0; p < values.size(); ++p) {
        const std::string at = "rank_rows: columns[" + str(static_cast<long long>(p)) + "] = ";
        if (PyBool_Check(given[p].ptr()) || py::isinstance(given[p], numpy_bool)) {
            fail(PyExc_TypeError,
                 at + std::string(py::repr(given[p])) + " is a bool, not a column number");
        }
        const std::string place = at + std::string(py::repr(values[p]));
        if (!PyLong_Check(values[p].ptr())) fail(PyExc_TypeError, place + " is not an integer");
        int overflow = 0;
        const long long c = PyLong_AsLongLongAndOverflow(values[p].ptr(), &overflow);
        if (overflow != 0 || c < 0 || c >= ncols) {
            const std::string range =
                ncols > 0 ? "0 .. " + str(ncols - 1) : "the matrix has no columns";
            fail(PyExc_ValueError, place + " is not a column of the matrix (" + range + ")");
        }
        columns.push_back(static_cast<int>(c));
    }
    // A column listed twice would be ranked twice against itself, so it
    // is refused, naming both places.
    std::vector<std::pair<int, int>> sorted;
    sorted.reserve(columns.size());
    for (std::size_t p = 0; p < columns.size(); ++p) {
        sorted.emplace_back(columns[p], static_cast<int>(p));
    }
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t q = 1; q < sorted.size(); ++q) {
        if (sorted[q].first == sorted[q - 1].first) {
            fail(PyExc_ValueError, "rank_rows: column " + str(sorted[q].first) +
                                       " is listed twice, as columns[" + str(sorted[q - 1].second) +
                                       "] and columns[" + str(sorted[q].second) + "]");
        }
    }
    return columns;
}

// Runs rank_block(begin, rows, member) on the blocks of nrows rows, on
// `members` threads, without the interpreter lock; the first exception of a
// block leaves the call.
template <typename RankBlock>
void on_team(long long nrows, int members, RankBlock&& rank_block) {
    utils_bindings::without_lock("rank_rows", "the ranking's scratch", [&] {
        utils_threads::Team team(members);
        const utils_threads::Split blocks(static_cast<int>(nrows), 4 * team.size(), 1);
        std::mutex failure_lock;
        std::exception_ptr failure;
        team.for_each(blocks.count, [&](int b) {
            const long long begin = blocks.begin(b), rows = blocks.end(b) - begin;
            try {
                rank_block(begin, rows);
            } catch (...) {
                std::lock_guard<std::mutex> lock(failure_lock);
                if (!failure) failure = std::current_exception();
            }
        });
        if (failure) std::rethrow_exception(failure);
    });
}

// float32 ordinal ranks: the exported _rank_data's, ties in its order.
void rank_by_module(const float* in, float* result, long long nrows, long long ncols,
                    const std::vector<int>& columns, long long nranked, int members) {
    const bool all_columns = columns.empty();
    // The workers read the caller's matrix where it is; a thread that
    // writes it meanwhile can change the ranks, not where they go.
    on_team(nrows, members, [&](long long begin, long long rows) {
        float* dst = result + begin * nranked;
        float* src = const_cast<float*>(in) + begin * ncols;
        if (!all_columns) {
            // The listed columns, in their order, become the block's
            // cells, which are then ranked in place (_rank_data reads
            // a whole row before writing it). Ties keep the order of
            // positions within the list, as with _rank_data's own
            // subset.
            for (long long r = 0; r < rows; ++r) {
                const float* row = src + r * ncols;
                float* cells = dst + r * nranked;
                for (long long a = 0; a < nranked; ++a) cells[a] = row[columns[a]];
            }
            src = dst;
        }
        // Each block from its own first row, so that no element index
        // of the kernel's int arithmetic passes a block.
        rank_kernel(src, dst, static_cast<int>(nranked), 0, static_cast<int>(rows), nullptr, 0);
    });
}

// Every other case: the stable ranking of core/rank_methods.hpp, compiled
// here, since the module exports no kernel for float64, integers or the
// methods other than ordinal.
template <typename T, typename R>
void rank_by_method(const T* in, R* result, long long nrows, long long ncols,
                    const std::vector<int>& columns, long long nranked, Method method,
                    int members) {
    const int* listed = columns.empty() ? nullptr : columns.data();
    on_team(nrows, members, [&](long long begin, long long rows) {
        auto scratch = std::make_unique<utils_rank_methods::Scratch<T>>(static_cast<int>(nranked));
        utils_rank_methods::rank_rows(in + begin * ncols, result + begin * nranked, ncols, rows,
                                      listed, static_cast<int>(nranked), method, *scratch);
    });
}

py::array rank_rows(const py::object& matrix_arg, const py::object& columns_arg,
                    const py::object& method_arg, const py::object& threads_arg) {
    const Matrix matrix = as_matrix(matrix_arg);
    const long long nrows = matrix.array.shape(0);
    const long long ncols = matrix.array.shape(1);
    const bool all_columns = columns_arg.is_none();
    const std::vector<int> columns =
        all_columns ? std::vector<int>() : private_columns(columns_arg, ncols);
    const long long nranked = all_columns ? ncols : static_cast<long long>(columns.size());
    const Method method = method_of(method_arg);
    const long long requested = requested_threads(threads_arg, "rank_rows");
    const bool single = matrix.values == Values::f32;
    // Empty in, empty out: with no cell to rank, neither the kernel's int
    // counts nor the exactness of float32 ranks limit the shape.
    const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(nrows),
                                         static_cast<py::ssize_t>(nranked)};
    if (nrows == 0 || nranked == 0) {
        return single ? py::array(py::array_t<float>(shape)) : py::array(py::array_t<double>(shape));
    }
    if (nrows > INT_MAX || ncols > INT_MAX) {
        fail(PyExc_ValueError, "rank_rows: matrix of shape " + shape_of(matrix.array) +
                                   " has more than 2147483647 rows or columns");
    }
    const bool average = method == Method::average;
    const long long most = average ? kMaxAveragedColumns : kMaxRankedColumns;
    if (single && nranked > most) {
        fail(PyExc_ValueError,
             "rank_rows: " + str(nranked) + " ranked columns; float32 ranks" +
                 (average ? " of method 'average'" : "") + " are exact for at most " + str(most) +
                 "; pass the matrix as float64 (matrix.astype(numpy.float64)) for float64 ranks");
    }
    const int members = ranking_members(requested, nrows, nranked);
    const void* in = matrix.array.data();
    if (single) {
        py::array_t<float> out(shape);
        const float* values = static_cast<const float*>(in);
        if (method == Method::ordinal) {
            rank_by_module(values, out.mutable_data(), nrows, ncols, columns, nranked, members);
        } else {
            rank_by_method(values, out.mutable_data(), nrows, ncols, columns, nranked, method,
                           members);
        }
        return std::move(out);
    }
    py::array_t<double> out(shape);
    double* result = out.mutable_data();
    auto run = [&](auto* values) {
        rank_by_method(values, result, nrows, ncols, columns, nranked, method, members);
    };
    switch (matrix.values) {
        case Values::f64: run(static_cast<const double*>(in)); break;
        case Values::i32: run(static_cast<const std::int32_t*>(in)); break;
        case Values::u32: run(static_cast<const std::uint32_t*>(in)); break;
        case Values::i64: run(static_cast<const std::int64_t*>(in)); break;
        default: run(static_cast<const std::uint64_t*>(in)); break;
    }
    return std::move(out);
}

}  // namespace

PYBIND11_MODULE(_rank, m) {
    bind_rank_kernel();
    m.def("rank_rows", &rank_rows, py::arg("matrix"), py::arg("columns"), py::arg("method"),
          py::arg("threads"),
          "condensed_utils.rank_rows' conversions, checks and ranking; its arguments, all given.");
}
