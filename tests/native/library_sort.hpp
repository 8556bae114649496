// The std::sort and std::partial_sort that the references and the tests
// compare with: libstdc++'s, whatever standard library the tests are built
// with. The order of ties that reorder() and the ranking promise is the one
// libstdc++ leaves; libc++ (macOS's library) leaves others. A build against
// libc++ reaches libstdc++'s sorts through library_sort.cpp, compiled
// against libstdc++. Their moves depend only on the results of their
// comparisons, so sorting the positions 0 .. n-1 there, compared through
// the elements, and gathering the elements by the sorted positions gives
// what the sort of the elements themselves gives.
#pragma once

#include <algorithm>
#include <iterator>
#include <numeric>
#include <vector>

#ifdef _LIBCPP_VERSION
using PositionLess = bool (*)(const void* context, int a, int b);
// libstdc++'s std::sort of [first, last), or with heap set its
// std::partial_sort(first, last, last), compared through less.
void libstdcxx_sort_positions(int* first, int* last, PositionLess less, const void* context,
                              bool heap);

template <typename It, typename Less>
void libstdcxx_sort(It first, It last, Less& less, bool heap) {
    using T = typename std::iterator_traits<It>::value_type;
    std::vector<int> order(static_cast<std::size_t>(last - first));
    std::iota(order.begin(), order.end(), 0);
    struct Context {
        It first;
        Less* less;
    } context{first, &less};
    libstdcxx_sort_positions(
        order.data(), order.data() + order.size(),
        [](const void* c, int a, int b) {
            const Context& at = *static_cast<const Context*>(c);
            return static_cast<bool>((*at.less)(at.first[a], at.first[b]));
        },
        &context, heap);
    std::vector<T> sorted;
    sorted.reserve(order.size());
    for (int p : order) sorted.push_back(first[p]);
    std::copy(sorted.begin(), sorted.end(), first);
}
#endif

// Both always inline, so that GCC 12 sees what a direct call of std::sort
// is: as a call of its own, it made GCC report a false
// -Wfree-nonheap-object on the vectors of literal_reorder().
template <typename It, typename Less>
inline __attribute__((always_inline)) void library_sort(It first, It last, Less less) {
#ifdef _LIBCPP_VERSION
    libstdcxx_sort(first, last, less, false);
#else
    std::sort(first, last, less);
#endif
}

// std::partial_sort(first, last, last): the heap sort std::sort falls back on.
template <typename It, typename Less>
inline __attribute__((always_inline)) void library_heap_sort(It first, It last, Less less) {
#ifdef _LIBCPP_VERSION
    libstdcxx_sort(first, last, less, true);
#else
    std::partial_sort(first, last, last, less);
#endif
}
