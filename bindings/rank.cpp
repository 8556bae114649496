// condensed_utils._rank: rank_rows for Python. It checks and converts the
// arguments, then calls the _rank_data that the `utils` module exports,
// taken from the object that `import utils` loaded, on blocks of rows that
// the threads of a kept team share out; it compiles no kernel of its own.
#include <dlfcn.h>
#include <unistd.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <climits>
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

#include "team.hpp"
#include "thread_count.hpp"

namespace py = pybind11;

using utils_bindings::fail;
using utils_bindings::requested_threads;
using utils_bindings::str;

using utils_bindings::DataArray;
using utils_bindings::ReadDataArray;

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
// up to this many ranked columns come out exact.
constexpr long long kMaxRankedColumns = 1LL << 24;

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

// The matrix as the `utils` module's converting parameters take theirs
// (pybind11's caster of their ReadDataArray makes exactly this call): an
// aligned C-contiguous float32 array, converted without NPY_ARRAY_FORCECAST,
// so NumPy casts arrays only under the "safe" rule (float16, int8, int16 and
// uint8 become float32; float64, int32 and int64 are refused), while the
// values of a list are converted as NumPy converts them. An aligned float32
// C-contiguous array is used where it is, not copied.
ReadDataArray as_matrix(const py::handle& obj) {
    py::array a = convert(obj, py::dtype::of<float>().release().ptr(),
                          py::array::c_style | utils_bindings::kAligned, "matrix");
    if (a.ndim() != 2) {
        fail(PyExc_ValueError,
             "rank_rows: matrix must be two-dimensional, not of shape " + shape_of(a));
    }
    return py::reinterpret_borrow<ReadDataArray>(a);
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

DataArray rank_rows(const py::object& matrix_arg, const py::object& columns_arg,
                    const py::object& threads_arg) {
    const ReadDataArray matrix = as_matrix(matrix_arg);
    const long long nrows = matrix.shape(0);
    const long long ncols = matrix.shape(1);
    const bool all_columns = columns_arg.is_none();
    const std::vector<int> columns =
        all_columns ? std::vector<int>() : private_columns(columns_arg, ncols);
    const long long nranked = all_columns ? ncols : static_cast<long long>(columns.size());
    const long long requested = requested_threads(threads_arg, "rank_rows");
    // Empty in, empty out: with no cell to rank, neither the kernel's int
    // counts nor the exactness of float32 ranks limit the shape.
    const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(nrows),
                                         static_cast<py::ssize_t>(nranked)};
    if (nrows == 0 || nranked == 0) return DataArray(shape);
    if (nrows > INT_MAX || ncols > INT_MAX) {
        fail(PyExc_ValueError, "rank_rows: matrix of shape " + shape_of(matrix) +
                                   " has more than 2147483647 rows or columns");
    }
    if (nranked > kMaxRankedColumns) {
        fail(PyExc_ValueError, "rank_rows: " + str(nranked) +
                                   " ranked columns; float32 ranks are exact for at most " +
                                   str(kMaxRankedColumns));
    }
    DataArray out(shape);
    const float* in = matrix.data();
    float* result = out.mutable_data();
    const int members = ranking_members(requested, nrows, nranked);

    // The workers read the caller's matrix where it is; a thread that
    // writes it meanwhile can change the ranks, not where they go.
    utils_bindings::without_lock("rank_rows", "the ranking's scratch", [&] {
        utils_threads::Team team(members);
        const utils_threads::Split blocks(static_cast<int>(nrows), 4 * team.size(), 1);
        std::mutex failure_lock;
        std::exception_ptr failure;
        team.for_each(blocks.count, [&](int b) {
            const long long begin = blocks.begin(b), rows = blocks.end(b) - begin;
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
            try {
                rank_kernel(src, dst, static_cast<int>(nranked), 0, static_cast<int>(rows), nullptr, 0);
            } catch (...) {
                std::lock_guard<std::mutex> lock(failure_lock);
                if (!failure) failure = std::current_exception();
            }
        });
        if (failure) std::rethrow_exception(failure);
    });
    return out;
}

}  // namespace

PYBIND11_MODULE(_rank, m) {
    bind_rank_kernel();
    m.def("rank_rows", &rank_rows, py::arg("matrix"), py::arg("columns") = py::none(),
          py::kw_only(), py::arg("threads") = py::none(),
          R"(Ordinal ranks along the rows of a two-dimensional matrix.

matrix is converted to a C-contiguous float32 array as the `utils` module
converts its arrays: NumPy's "safe" casting, so float64, int32 and int64
arrays are a TypeError (convert with matrix.astype(numpy.float32)), while
lists are converted as NumPy converts them. The result is a new float32
array of shape (rows, ranked columns): the 0-based rank of each value within
its row, over all columns or the columns listed, in the order listed.
Numbers rank ascending (-0.0 ties +0.0), NaN above every number; ties get
consecutive ranks in the kernel's fixed order (the columns' order for up to
16 ranked columns). float32 ranks are exact, so at most 2**24 columns are
ranked; a matrix without rows or ranked columns, of any size, gives an
empty result of that shape. columns are integers (a bool is a TypeError).
threads (keyword only, at least 1) defaults to the cores available, or
to OMP_NUM_THREADS when that is a smaller positive int; no more threads
are started than the rows and their cells repay. The matrix is never
written.)");
}
