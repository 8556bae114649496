// Fuzz target of _rank_data and rank_data. A matrix of up to 64 x 300
// floats made from the input (NaNs of either sign, signed zeros, infinities,
// ties, sorted and adversarial rows, distinct values with one NaN or one
// tie), an optional column list with repeats, a row range or a thread
// count of 1 to 8: the kernel's ranks must equal
// those of the plain method of plain_rank.hpp bit for bit, cells outside the
// ranked rows and columns and the canaries after the matrix must stay as
// they were, and matrix and column list must not change. A few inputs ask
// for a negative count, which must raise the vector's length error with out
// unchanged, or for no worker at all, which must write nothing.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "plain_rank.hpp"
#include "utils.hpp"

namespace {

constexpr int kMaxRows = 64;
constexpr int kMaxCols = 300;

int pick_cols(ByteSource& in) {
    switch (in.byte() % 8) {
        case 0: case 1: case 2: case 3: return in.in_range_int(0, 20);  // the short rows
        case 4: case 5: return in.in_range_int(0, 100);  // around the radix threshold
        default: return in.in_range_int(0, kMaxCols);
    }
}

// The column list L of the ranked positions.
std::vector<int> make_subset(ByteSource& in, int ncols) {
    std::vector<int> cols(static_cast<std::size_t>(ncols));
    for (int c = 0; c < ncols; ++c) cols[c] = c;
    if (ncols == 0) return {};
    switch (in.byte() % 5) {
        case 0:  // a permutation
            shuffle_with(in, cols);
            return cols;
        case 1:  // some columns, each once
            shuffle_with(in, cols);
            cols.resize(static_cast<std::size_t>(in.in_range(0, ncols)));
            return cols;
        case 2: {  // columns picked at random, repeats included
            std::vector<int> picks(static_cast<std::size_t>(in.in_range(0, 2 * ncols)));
            for (int& c : picks) c = in.in_range_int(0, ncols - 1);
            return picks;
        }
        case 3:  // one column, listed again and again
            return std::vector<int>(static_cast<std::size_t>(in.in_range(1, ncols + 1)),
                                    in.in_range_int(0, ncols - 1));
        default:
            return {};
    }
}

float not_nan(float v) { return v != v ? 0.0f : v; }

// One row of ncols cells; `ranked` lists the columns in ranked order.
void make_row(ByteSource& in, float* row, int ncols, const std::vector<int>& ranked, int kind) {
    switch (kind) {
        case 0:
            for (int c = 0; c < ncols; ++c) row[c] = any_float(in);
            break;
        case 1: {  // a small palette: ties everywhere
            float palette[8];
            const int size = in.in_range_int(1, 8);
            for (int k = 0; k < size; ++k) palette[k] = any_float(in);
            for (int c = 0; c < ncols; ++c) row[c] = palette[in.byte() % size];
            break;
        }
        case 2: {  // distinct values in an order of the input's choosing
            std::vector<float> v(static_cast<std::size_t>(ncols));
            const float scale = (in.byte() & 1) ? -0.5f : 3.0f;
            for (int c = 0; c < ncols; ++c) v[c] = scale * static_cast<float>(c - ncols / 2);
            shuffle_with(in, v);
            std::copy(v.begin(), v.end(), row);
            break;
        }
        case 3:
        case 4: {  // sorted either way (NaN would leave the order undefined)
            for (int c = 0; c < ncols; ++c) row[c] = not_nan(any_float(in));
            if (kind == 3) {
                std::sort(row, row + ncols);
            } else {
                std::sort(row, row + ncols, [](float a, float b) { return b < a; });
            }
            break;
        }
        case 5: {  // many NaNs among few values
            const int percent = in.in_range_int(0, 100);
            for (int c = 0; c < ncols; ++c) {
                row[c] = in.in_range_int(0, 99) < percent ? any_nan(in)
                                                         : static_cast<float>(in.byte() % 5);
            }
            break;
        }
        case 6: {  // the adversary of std::sort over the ranked positions, halved
            for (int c = 0; c < ncols; ++c) row[c] = static_cast<float>(ncols);
            const std::vector<int> keys = tied_adversary_keys(static_cast<int>(ranked.size()));
            for (std::size_t a = 0; a < ranked.size(); ++a) {
                row[ranked[a]] = static_cast<float>(keys[a]);
            }
            if (ncols > 0 && (in.byte() & 1)) {
                for (int k = in.in_range_int(1, 1 + ncols / 8); k > 0; --k) {
                    row[in.in_range(0, ncols - 1)] = any_nan(in);
                }
            }
            break;
        }
        case 7:
            std::fill(row, row + ncols, any_float(in));
            break;
        case 8: {  // distinct values, at most one NaN and one tie, where the input says
            for (int c = 0; c < ncols; ++c) row[c] = static_cast<float>(2 * c - ncols);
            std::vector<float> v(row, row + ncols);
            shuffle_with(in, v);
            std::copy(v.begin(), v.end(), row);
            if (ncols > 1 && (in.byte() & 1)) {
                row[in.in_range(0, ncols - 1)] = row[in.in_range(0, ncols - 1)];
            }
            if (ncols > 0 && (in.byte() & 1)) row[in.in_range(0, ncols - 1)] = any_nan(in);
            break;
        }
        default: {
            const float zeros_and_infs[] = {0.0f, -0.0f, float_from_bits(0x7f800000u),
                                            float_from_bits(0xff800000u)};
            for (int c = 0; c < ncols; ++c) row[c] = zeros_and_infs[in.byte() % 4];
            break;
        }
    }
    // A few cells set one by one.
    if (ncols > 0) {
        for (int e = in.byte() % 4; e > 0; --e) row[in.in_range(0, ncols - 1)] = any_float(in);
    }
}

void check_negative_count(ByteSource& in) {
    const bool threaded = in.byte() & 1;
    const bool with_subset = in.byte() & 1;
    const int negative = (in.byte() & 1) ? INT_MIN : -in.in_range_int(1, 1 << 20);
    const int ncols = with_subset ? 3 : negative;
    const int nsubset = with_subset ? negative : in.in_range_int(0, 3);
    float matrix[6], out[6];
    for (int i = 0; i < 6; ++i) {
        matrix[i] = any_float(in);
        out[i] = float_from_bits(kCanaryBits);
    }
    int subset[3] = {0, 1, 2};
    bool raised = false;
    try {
        if (threaded) {
            rank_data(matrix, out, ncols, in.in_range_int(-2, 2), with_subset ? subset : nullptr,
                      nsubset, in.in_range_int(1, 8));
        } else {
            // The count fails before the row range is looked at.
            const int begin = in.in_range_int(0, 2), end = in.in_range_int(0, 2);
            _rank_data(matrix, out, ncols, begin, end, with_subset ? subset : nullptr, nsubset);
        }
    } catch (const std::length_error& e) {
        raised = true;
        FUZZ_CHECK(std::strcmp(e.what(), kNegativeCount) == 0, "message \"%s\"", e.what());
    }
    FUZZ_CHECK(raised, "ncols=%d nsubset=%d subset=%d threaded=%d: no length error", ncols,
               nsubset, with_subset, threaded);
    for (int i = 0; i < 6; ++i) {
        FUZZ_CHECK(bits_of(out[i]) == kCanaryBits, "out[%d] written before the length error", i);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    ByteSource in(bytes, size);
    const std::uint8_t flags = in.byte();
    if (flags >= 0xf8) {
        check_negative_count(in);
        return 0;
    }
    const bool threaded = flags & 1;
    const bool with_subset = flags & 2;
    const bool in_place = flags & 4;
    const int slack = (flags >> 3) & 3;  // canaries after the matrix
    const bool one_kind = flags & 0x20;

    const int ncols = pick_cols(in);
    const int nrows = (in.byte() & 1) ? in.in_range_int(0, 4) : in.in_range_int(0, kMaxRows);
    std::vector<int> subset = with_subset ? make_subset(in, ncols) : std::vector<int>();
    subset.reserve(1);  // a valid pointer even for an empty list: "empty" is not "null"
    const std::vector<int> subset0 = subset;
    // Ignored without a list: any count will do.
    const int nsubset = with_subset ? static_cast<int>(subset.size()) : static_cast<int>(in.u32());
    std::vector<int> ranked;  // L
    if (with_subset) {
        ranked = subset;
    } else {
        for (int c = 0; c < ncols; ++c) ranked.push_back(c);
    }

    const std::size_t cells = static_cast<std::size_t>(nrows) * ncols;
    std::vector<float> matrix(cells + (in_place ? slack : 0), float_from_bits(kCanaryBits));
    int kind = in.byte() % 10;
    for (int r = 0; r < nrows; ++r) {
        if (!one_kind) kind = in.byte() % 10;
        make_row(in, matrix.data() + r * ncols, ncols, ranked, kind);
    }
    const std::vector<float> matrix0 = matrix;

    int row_begin = 0, row_end = nrows, nthreads = 1, nrows_arg = nrows;
    if (threaded) {
        // Now and then no worker, or a negative row count: nothing may be
        // written either way.
        nthreads = (in.byte() % 16 == 0) ? in.in_range_int(-2, 0) : in.in_range_int(1, 8);
        if (in.byte() % 16 == 0) nrows_arg = row_end = -in.in_range_int(1, 5);
    } else {
        row_begin = in.in_range_int(0, nrows);
        row_end = in.in_range_int(row_begin, nrows);
        if (in.byte() % 16 == 0) std::swap(row_begin, row_end);  // empty when begin > end
    }

    // Without slack out has exactly the matrix's size, so that
    // AddressSanitizer sees any step past it.
    std::vector<float> out_buffer(cells + slack, float_from_bits(kCanaryBits));
    std::vector<float>& out = in_place ? matrix : out_buffer;
    const std::vector<float> out0 = out;
    int* const subset_ptr = with_subset ? subset.data() : nullptr;

    const int rc = threaded ? rank_data(matrix.data(), out.data(), ncols, nrows_arg, subset_ptr,
                                        nsubset, nthreads)
                            : _rank_data(matrix.data(), out.data(), ncols, row_begin, row_end,
                                         subset_ptr, nsubset);
    FUZZ_CHECK(rc == 0, "returned %d", rc);

    // The plain method on copies of the inputs as they were.
    std::vector<float> want = out0, plain_matrix = matrix0;
    std::vector<int> plain_subset = subset0;
    plain_subset.reserve(1);
    const int plain_end = (threaded && nthreads < 1) ? 0 : row_end;  // the rows to be ranked
    try {
        plain_rank(in_place ? want.data() : plain_matrix.data(), want.data(), ncols, row_begin,
                   plain_end, with_subset ? plain_subset.data() : nullptr, nsubset);
    } catch (const OutsideOrder& e) {
        FUZZ_CHECK(false, "the plain sort itself stepped to order[%ld]", e.index);
    }

    // The call, for the reports below (only made when one fails).
    auto call = [&] {
        return std::to_string(nrows) + "x" + std::to_string(ncols) +
               (threaded ? " rank_data nrows=" + std::to_string(nrows_arg) +
                               " nthreads=" + std::to_string(nthreads)
                         : " _rank_data rows [" + std::to_string(row_begin) + ", " +
                               std::to_string(row_end) + ")") +
               (with_subset ? " subset of " + std::to_string(subset.size())
                            : std::string(" all columns")) +
               (in_place ? " in place" : "") + " slack=" + std::to_string(slack);
    };
    long at = first_difference(out, want);
    FUZZ_CHECK(at < 0, "%s: out[%ld] bits %08x, plain method %08x%s", call().c_str(), at,
               bits_of(out[at]), bits_of(want[at]),
               static_cast<std::size_t>(at) >= cells ? " (past the matrix)" : "");

    // Independently of the reference: only ranked rows and listed columns
    // may differ from what out held before.
    std::vector<char> listed(static_cast<std::size_t>(ncols), 0);
    for (int c : ranked) listed[c] = 1;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const long r = static_cast<long>(i / (ncols ? ncols : 1));
        const bool may_write = i < cells && r >= row_begin && r < plain_end && listed[i % ncols];
        FUZZ_CHECK(may_write || bits_of(out[i]) == bits_of(out0[i]),
                   "%s: cell %zu (row %ld) outside the ranked cells was written", call().c_str(), i,
                   r);
    }
    if (!in_place) {
        at = first_difference(matrix, matrix0);
        FUZZ_CHECK(at < 0, "%s: matrix[%ld] changed", call().c_str(), at);
    }
    FUZZ_CHECK(subset == subset0, "%s: the column list changed", call().c_str());
    return 0;
}
