// Row ranking by SciPy's rank methods (ordinal, average, min, max, dense),
// for float32, float64 and 32- and 64-bit integers. Internal to
// condensed_utils._rank: compiled into it with hidden visibility, never
// exported. The float32 ordinal ranks do not come from here; they are the
// exported _rank_data's, with its own order of ties.
//
// Every row is sorted stably: ties keep the order of their cells (the
// columns' order, or the order listed), which is SciPy's ordinal order, and
// the other methods take each run of equal values from that order. Numbers
// rank ascending, -0.0 tied with +0.0; each NaN takes a rank of its own
// above every number, the NaNs in the order of their cells (for "dense",
// the ranks right after the last number's).
//
// Two sorts, by row length:
// - rows of up to 16 cells count, for each cell, the cells below it and the
//   equal ones before it: comparisons of the values themselves, with no
//   data-dependent branch;
// - longer rows go to buckets, about as many as cells, in one stable
//   counting pass: for floats spread linearly over the row's range of
//   values (data of one scale fills them evenly), otherwise (integers, or an
//   infinity in the row) by the leading bits of an unsigned key whose order
//   is the ranking's, over the row's range of keys. When no bucket holds
//   more than 16 cells, one insertion pass over the whole row finishes the
//   sort; otherwise each bucket is sorted on its own, a crowded one
//   (clustered values, many ties) by LSD radix on the key, one byte a pass,
//   skipping the bytes that every key of the bucket shares. Every step
//   keeps ties in order, and random rows cost a few linear passes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

namespace utils_rank_methods {

enum class Method { ordinal, average, min, max, dense };

template <typename T>
using KeyOf = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;

template <typename T>
inline bool is_nan(T v) noexcept {
    if constexpr (std::is_floating_point_v<T>) {
        return v != v;
    } else {
        (void)v;
        return false;
    }
}

// An unsigned key in the ranking's order of numbers (no NaN): for floats
// the order of `<`, -0.0 and +0.0 one key. Without branches: v + 0 makes
// -0.0 +0.0, and the sign's mask flips every bit of a negative value (whose
// magnitude order is reversed) and the sign bit alone of a positive one.
template <typename T>
inline KeyOf<T> number_key(T v) noexcept {
    using Key = KeyOf<T>;
    static_assert(sizeof(Key) == sizeof(T), "one key per value, of its width");
    constexpr int kTop = 8 * sizeof(Key) - 1;
    constexpr Key sign = Key(1) << kTop;
    if constexpr (std::is_floating_point_v<T>) {
        v = v + T(0);
        Key bits;
        std::memcpy(&bits, &v, sizeof bits);
        const Key mask = static_cast<Key>(Key(0) - (bits >> kTop)) | sign;
        return static_cast<Key>(bits ^ mask);
    } else if constexpr (std::is_signed_v<T>) {
        return static_cast<Key>(static_cast<Key>(v) ^ sign);
    } else {
        return static_cast<Key>(v);
    }
}

// The same with every NaN the largest key, above +inf's.
template <typename T>
inline KeyOf<T> order_key(T v) noexcept {
    return is_nan(v) ? std::numeric_limits<KeyOf<T>>::max() : number_key(v);
}

template <typename Key>
struct Cell {
    Key key;
    std::uint32_t pos;
};

// Rows up to this many cells are ranked by counting, longer ones by the
// buckets, which on Zen 3 (SSE2 code) are ahead already at 50 cells.
template <typename T>
constexpr int kCountMaxCells = 16;

// Buckets of at most this many cells are sorted by insertion.
constexpr int kInsertionMaxCells = 16;

// place[i] = the number of values below c[i] plus the number of values equal
// to it before it: c[i]'s place in the stable order. No NaN among c, so the
// comparisons are a strict weak order and place is a permutation of 0 .. m-1.
template <typename T>
inline void stable_places(const T* c, int m, int* place) {
    // A counter as wide as the comparison's mask, so that the compiler adds
    // masks lane by lane without narrowing them.
    using Count = std::conditional_t<sizeof(T) == 8, std::int64_t, std::int32_t>;
    for (int i = 0; i < m; ++i) {
        const T x = c[i];
        Count below = 0;
        for (int j = 0; j < i; ++j) below += c[j] <= x;
        for (int j = i + 1; j < m; ++j) below += c[j] < x;
        place[i] = static_cast<int>(below);
    }
}

// Stable LSD radix sort of a[0 .. n) by key, one byte a pass; b is scratch
// of n cells. Returns whichever of a and b holds the sorted cells.
template <typename Key>
inline Cell<Key>* radix_sort(Cell<Key>* a, Cell<Key>* b, int n, std::uint32_t (*count)[256]) {
    constexpr int kBytes = static_cast<int>(sizeof(Key));
    std::memset(count, 0, sizeof(std::uint32_t) * 256 * kBytes);
    for (int i = 0; i < n; ++i) {
        const Key k = a[i].key;
        for (int d = 0; d < kBytes; ++d) ++count[d][(k >> (8 * d)) & 0xff];
    }
    Cell<Key>* src = a;
    Cell<Key>* dst = b;
    for (int d = 0; d < kBytes; ++d) {
        std::uint32_t* c = count[d];
        // A byte that every key shares moves nothing.
        if (c[(src[0].key >> (8 * d)) & 0xff] == static_cast<std::uint32_t>(n)) continue;
        std::uint32_t sum = 0;
        for (int v = 0; v < 256; ++v) {
            const std::uint32_t here = c[v];
            c[v] = sum;
            sum += here;
        }
        for (int i = 0; i < n; ++i) {
            const Cell<Key> cell = src[i];
            dst[c[(cell.key >> (8 * d)) & 0xff]++] = cell;
        }
        std::swap(src, dst);
    }
    return src;
}

// Stable insertion sort of a[0 .. n) by key.
template <typename Key>
inline void insertion_sort(Cell<Key>* a, int n) {
    for (int i = 1; i < n; ++i) {
        const Cell<Key> x = a[i];
        int j = i;
        for (; j > 0 && a[j - 1].key > x.key; --j) a[j] = a[j - 1];
        a[j] = x;
    }
}

// Bits of a bucket number for rows of n cells: about as many buckets as cells.
inline int bucket_bits(int n) {
    int bits = 0;
    while (bits < 16 && (1 << bits) < n) ++bits;
    return std::max(bits, 4);
}

// The bucket of each of a[0 .. n) into of[]: the leading bits of key - lo
// over the range [lo, hi] of the keys, at most 2^bucket_bits(n) buckets.
// Returns the number of buckets.
template <typename Key>
inline std::size_t key_buckets(const Cell<Key>* a, int n, std::uint32_t* of) {
    Key lo = a[0].key, hi = a[0].key;
    for (int i = 1; i < n; ++i) {
        lo = std::min(lo, a[i].key);
        hi = std::max(hi, a[i].key);
    }
    const Key range = hi - lo;
    int width = 0;
    while (width < static_cast<int>(8 * sizeof(Key)) && (range >> width) != 0) ++width;
    const int shift = std::max(0, width - bucket_bits(n));
    for (int i = 0; i < n; ++i) of[i] = static_cast<std::uint32_t>((a[i].key - lo) >> shift);
    return static_cast<std::size_t>(range >> shift) + 1;
}

// The same from the values themselves, spread linearly over [lo, hi]: data
// of one scale fills the buckets evenly, where the key's leading bits crowd
// the values of the highest binade into a few buckets. (v - lo) * scale,
// rounded, is non-decreasing in v, so the buckets keep the values' order,
// and equal values (-0.0 and +0.0 too) share one. false when the range or
// the scale is not finite (an infinity in the row, or a range so narrow that
// its reciprocal overflows): the caller takes key_buckets() then.
template <typename T>
inline bool value_buckets(const T* values, int n, T lo, T hi, std::uint32_t* of,
                          std::size_t* buckets) {
    const std::size_t count = std::size_t(1) << bucket_bits(n);
    const T range = hi - lo;
    const T scale = static_cast<T>(count) / range;
    if (!(range > 0) || !(range <= std::numeric_limits<T>::max()) ||
        !(scale <= std::numeric_limits<T>::max())) {
        return false;
    }
    const T last = static_cast<T>(count - 1);
    for (int i = 0; i < n; ++i) {
        const T x = (values[i] - lo) * scale;
        of[i] = static_cast<std::uint32_t>(x < last ? x : last);
    }
    *buckets = count;
    return true;
}

// Whether the n cells from a share one key: a bucket of ties, already in
// order, which the radix sort would only count (a row of few distinct
// values has dozens of them).
template <typename Key>
inline bool one_key(const Cell<Key>* a, int n) {
    for (int i = 1; i < n; ++i) {
        if (a[i].key != a[0].key) return false;
    }
    return true;
}

// Stable sort of a[0 .. n) whose cell i is in bucket of[i] (buckets in the
// keys' order, below `buckets`); b is scratch of n cells, start of
// buckets + 1 counts. Returns whichever of a and b holds the sorted cells.
template <typename Key>
inline Cell<Key>* bucket_sort(Cell<Key>* a, Cell<Key>* b, int n, const std::uint32_t* of,
                              std::size_t buckets, std::uint32_t* start,
                              std::uint32_t (*count)[256]) {
    std::memset(start, 0, sizeof(std::uint32_t) * (buckets + 1));
    for (int i = 0; i < n; ++i) ++start[of[i] + 1];
    std::uint32_t crowded = 0;
    for (std::size_t v = 1; v <= buckets; ++v) {
        crowded = std::max(crowded, start[v]);
        start[v] += start[v - 1];
    }
    for (int i = 0; i < n; ++i) b[start[of[i]]++] = a[i];
    // start[v] is now the end of bucket v.
    if (crowded <= static_cast<std::uint32_t>(kInsertionMaxCells)) {
        // No bucket needs more than insertion: one pass over the whole row,
        // in which no cell passes the end of its bucket (the buckets are in
        // order), costs one comparison per cell beyond the buckets' own.
        insertion_sort(b, n);
        return b;
    }
    std::uint32_t begin = 0;
    for (std::size_t v = 0; v < buckets; ++v) {
        const std::uint32_t end = start[v];
        const int size = static_cast<int>(end - begin);
        if (size > kInsertionMaxCells && !one_key(b + begin, size)) {
            const Cell<Key>* sorted = radix_sort(b + begin, a + begin, size, count);
            if (sorted != b + begin) {
                std::memcpy(b + begin, sorted, sizeof(Cell<Key>) * static_cast<std::size_t>(size));
            }
        } else if (size > 1) {
            insertion_sort(b + begin, size);
        }
        begin = end;
    }
    return b;
}

// The ranks of m numbers given in stable sorted order: the t-th smallest
// goes to out[pos(t)], and same(t) tells whether it equals the (t-1)-th.
// Returns the rank that the first NaN takes.
template <typename R, typename Pos, typename Same>
inline long long rank_sorted(Method method, int m, R* out, Pos pos, Same same) {
    if (method == Method::ordinal) {
        for (int t = 0; t < m; ++t) out[pos(t)] = static_cast<R>(t);
        return m;
    }
    long long groups = 0;
    for (int p = 0; p < m;) {
        int q = p + 1;
        while (q < m && same(q)) ++q;
        R rank;
        switch (method) {
            case Method::min: rank = static_cast<R>(p); break;
            case Method::max: rank = static_cast<R>(q - 1); break;
            // p + q - 1 is below twice the row's length, exact in R (the
            // caller's bound), and its half is exact too.
            case Method::average:
                rank = static_cast<R>(static_cast<long long>(p) + q - 1) * static_cast<R>(0.5);
                break;
            default: rank = static_cast<R>(groups); break;
        }
        for (int t = p; t < q; ++t) out[pos(t)] = rank;
        ++groups;
        p = q;
    }
    return method == Method::dense ? groups : m;
}

// Scratch of one thread for rows of n cells.
template <typename T>
struct Scratch {
    using Key = KeyOf<T>;
    explicit Scratch(int n) {
        const std::size_t size = static_cast<std::size_t>(n);
        if (n <= kCountMaxCells<T>) {
            values.resize(size);
            index.resize(size);
            place.resize(size);
            order.resize(size);
        } else {
            cells.resize(2 * size);
            start.resize((std::size_t(1) << bucket_bits(n)) + 1);
            bucket.resize(size);
            if constexpr (std::is_floating_point_v<T>) values.resize(size);
        }
        nan_pos.resize(size);
    }
    std::vector<T> values;
    std::vector<int> index, place, order, nan_pos;
    std::vector<Cell<Key>> cells;
    std::vector<std::uint32_t> start, bucket;
    std::uint32_t count[sizeof(Key)][256];
};

// Ranks rows [0, rows) of matrix (ncols values a row) into out (n ranks a
// row): over the n columns listed in columns, or over every column (n ==
// ncols) when columns is null. out holds R, in which every rank of a row of
// n cells must be exact. Each value of the matrix is read once, so a thread
// that writes the matrix meanwhile changes ranks, never where they go.
template <typename T, typename R>
void rank_rows(const T* matrix, R* out, long long ncols, long long rows, const int* columns,
               int n, Method method, Scratch<T>& s) {
    using Key = KeyOf<T>;
    for (long long r = 0; r < rows; ++r) {
        const T* row = matrix + r * ncols;
        R* ranks = out + r * n;
        int nans = 0;
        long long next = 0;
        if (n <= kCountMaxCells<T>) {
            T* const c = s.values.data();
            int* const index = s.index.data();
            int m = 0;
            for (int a = 0; a < n; ++a) {
                const T v = columns ? row[columns[a]] : row[a];
                if (is_nan(v)) {
                    s.nan_pos[nans++] = a;
                } else {
                    c[m] = v;
                    index[m++] = a;
                }
            }
            int* const place = s.place.data();
            stable_places(c, m, place);
            if (method == Method::ordinal) {
                for (int i = 0; i < m; ++i) ranks[index[i]] = static_cast<R>(place[i]);
                next = m;
            } else {
                int* const order = s.order.data();
                for (int i = 0; i < m; ++i) order[place[i]] = i;
                next = rank_sorted(
                    method, m, ranks, [&](int t) { return index[order[t]]; },
                    [&](int t) { return c[order[t]] == c[order[t - 1]]; });
            }
        } else {
            // The NaNs are set aside, in their cells' order, so that the
            // buckets span the numbers' range alone.
            Cell<Key>* const cells = s.cells.data();
            // The range of the numbers' values: the values' buckets span
            // it, and a row of one value needs no sort.
            T least = std::numeric_limits<T>::max(), most = std::numeric_limits<T>::lowest();
            int m = 0;
            for (int a = 0; a < n; ++a) {
                const T v = columns ? row[columns[a]] : row[a];
                if (is_nan(v)) {
                    s.nan_pos[nans++] = a;
                    continue;
                }
                least = std::min(least, v);
                most = std::max(most, v);
                if constexpr (std::is_floating_point_v<T>) s.values[m] = v;
                cells[m++] = {number_key(v), static_cast<std::uint32_t>(a)};
            }
            const Cell<Key>* sorted = cells;
            // One value (or none): every order is the cells' order.
            if (m > 1 && least < most) {
                std::size_t buckets = 0;
                bool by_value = false;
                if constexpr (std::is_floating_point_v<T>) {
                    by_value = value_buckets(s.values.data(), m, least, most, s.bucket.data(),
                                             &buckets);
                }
                if (!by_value) buckets = key_buckets(cells, m, s.bucket.data());
                sorted = bucket_sort(cells, cells + n, m, s.bucket.data(), buckets,
                                     s.start.data(), s.count);
            }
            next = rank_sorted(
                method, m, ranks, [&](int t) { return sorted[t].pos; },
                [&](int t) { return sorted[t].key == sorted[t - 1].key; });
        }
        for (int t = 0; t < nans; ++t) ranks[s.nan_pos[t]] = static_cast<R>(next + t);
    }
}

}  // namespace utils_rank_methods
