// Exceptions of the pair-index kernels, which a ctypes caller cannot observe.
#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <string>

#include "utils.hpp"

// Calls the pair-index conversions at the edges of their domains, expecting a particular exception
// where no int answer exists and exact results just inside the limits.
TEST(UnaryVector, NegativeCountRaisesLengthError) {
    try {
        unary_vector(0, -1);
        FAIL() << "no exception";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "cannot create std::vector larger than max_size()");
    }
}

TEST(UnaryIndex, ResultBeyondIntRaisesOverflowError) {
    EXPECT_THROW(unary_index(65535, 65536, 65537), std::overflow_error);
    EXPECT_THROW(unary_index(INT_MIN, INT_MAX, INT_MAX), std::overflow_error);
    // The last pair of 65536 items has index 65536 * 65535 / 2 - 1 = 2147450879; with one item
    // more the last index passes INT_MAX.
    EXPECT_EQ(unary_index(65534, 65535, 65536), INT_MAX - 32768);
}

TEST(PairedIndex, OutsideDomainRaisesOutOfRange) {
    struct Case { int k, n; };
    // Four items make 4 * 3 / 2 = 6 pairs, so k = 6 is the first index too large.
    for (Case c : {Case{0, 0}, Case{0, 1}, Case{0, -1}, Case{INT_MIN, INT_MIN}, Case{-1, 4},
                   Case{6, 4}, Case{INT_MAX, 4}}) {
        EXPECT_THROW(paired_index(c.k, c.n), std::out_of_range) << "k=" << c.k << " n=" << c.n;
    }
}

TEST(PairedIndex, LargestCounts) {
    EXPECT_EQ(paired_index(0, INT_MAX), std::make_pair(0, 1));
    // Row 0 holds n - 1 pairs, so k = n - 2 is its last.
    EXPECT_EQ(paired_index(INT_MAX - 2, INT_MAX), std::make_pair(0, INT_MAX - 1));
    EXPECT_EQ(paired_index(INT_MAX - 1, INT_MAX), std::make_pair(1, 2));
    EXPECT_EQ(paired_index(INT_MAX, INT_MAX), std::make_pair(1, 3));
}
