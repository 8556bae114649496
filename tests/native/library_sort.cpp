// libstdc++'s sorts for native tests built against another standard library
// (library_sort.hpp): compiled with -stdlib=libstdc++, and sharing nothing
// but ints and a function pointer with the rest of the test binary, whose
// std types are the other library's.
#include <algorithm>

#ifdef _LIBCPP_VERSION
#error "library_sort.cpp must be compiled against libstdc++"
#endif

using PositionLess = bool (*)(const void* context, int a, int b);

void libstdcxx_sort_positions(int* first, int* last, PositionLess less, const void* context,
                              bool heap) {
    auto by_element = [less, context](int a, int b) { return less(context, a, b); };
    if (heap) {
        std::partial_sort(first, last, last, by_element);
    } else {
        std::sort(first, last, by_element);
    }
}
