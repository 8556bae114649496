// The plain row ranking that _rank_data and rank_data must match exactly,
// ties included: per row an int order filled by range, sorted by std::sort
// with a comparison object that reads the row's values in place, and
// scattered into ranks by inverse. A row whose ranked cells hold no NaN is
// compared with the float `<`; a row that holds one with "NaN above every
// number, NaNs equal to each other", the strict weak ordering that NumPy's
// sort also uses. It sorts through an iterator that refuses
// to step outside the order vector, so every row it ranks also shows that
// the plain method itself stays inside its bounds. It is the oracle of the
// native tests and of the ranking fuzz target.
#pragma once

#include <algorithm>
#include <cmath>
#include <iterator>
#include <vector>

#include "library_sort.hpp"
#include "utils.hpp"

struct OutsideOrder {
    long index;
};

// Random-access iterator over an int array that throws instead of
// dereferencing outside [0, size).
class CheckedIter {
public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = int;
    using difference_type = long;
    using pointer = int*;
    using reference = int&;

    CheckedIter(int* base, long i, long size) : base_(base), i_(i), size_(size) {}
    int& operator*() const {
        if (i_ < 0 || i_ >= size_) throw OutsideOrder{i_};
        return base_[i_];
    }
    int& operator[](long k) const { return *(*this + k); }
    CheckedIter& operator++() { ++i_; return *this; }
    CheckedIter operator++(int) { CheckedIter t = *this; ++i_; return t; }
    CheckedIter& operator--() { --i_; return *this; }
    CheckedIter operator--(int) { CheckedIter t = *this; --i_; return t; }
    CheckedIter& operator+=(long k) { i_ += k; return *this; }
    CheckedIter& operator-=(long k) { i_ -= k; return *this; }
    CheckedIter operator+(long k) const { return CheckedIter(base_, i_ + k, size_); }
    CheckedIter operator-(long k) const { return CheckedIter(base_, i_ - k, size_); }
    friend CheckedIter operator+(long k, CheckedIter it) { return it + k; }
    long operator-(const CheckedIter& o) const { return i_ - o.i_; }
    bool operator==(const CheckedIter& o) const { return i_ == o.i_; }
    bool operator!=(const CheckedIter& o) const { return i_ != o.i_; }
    bool operator<(const CheckedIter& o) const { return i_ < o.i_; }
    bool operator>(const CheckedIter& o) const { return i_ > o.i_; }
    bool operator<=(const CheckedIter& o) const { return i_ <= o.i_; }
    bool operator>=(const CheckedIter& o) const { return i_ >= o.i_; }

private:
    int* base_;
    long i_;
    long size_;
};

// Compares two positions of the ranked columns of row r by their values,
// read in place: with the float `<`, or, in a row with NaN, with NaN placed
// above every number.
struct RowLess {
    const float* matrix;
    int row;
    int ncols;
    const int* subset;
    bool nan_row;
    float value(int a) const { return matrix[row * ncols + (subset ? subset[a] : a)]; }
    bool operator()(int a, int b) const {
        const float x = value(a), y = value(b);
        if (!nan_row) return x < y;
        return !std::isnan(x) && (std::isnan(y) || x < y);
    }
};

inline void plain_rank(float* matrix, float* out, int ncols, int row_begin, int row_end,
                       int* subset, int nsubset) {
    const int n = subset ? nsubset : ncols;
    std::vector<int> order(n);
    for (int r = row_begin; r < row_end; ++r) {
        range(order.data(), n);
        RowLess less{matrix, r, ncols, subset, false};
        for (int a = 0; a < n; ++a) less.nan_row |= std::isnan(less.value(a));
        library_sort(CheckedIter(order.data(), 0, n), CheckedIter(order.data(), n, n), less);
        inverse(order.data(), out + r * ncols, subset, n);
    }
}
