// Fuzz target of reorder. Keys, values and data made from the input are
// sorted by the kernel and by the literal index sort of literal_reorder.hpp;
// the three arrays must then agree bit for bit, ties and NaN payloads
// included, and the canaries after the first n elements must stay as they
// were. A few inputs instead ask for a negative count, which must raise the
// vector's length error with every array unchanged.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "fuzz_input.hpp"
#include "literal_reorder.hpp"
#include "utils.hpp"

namespace {

constexpr int kExtremes[] = {INT_MIN, INT_MIN + 1, -2, -1, 0, 1, 2, INT_MAX - 1, INT_MAX};

// Mostly short arrays (the insertion sort alone), often past the partition's
// blocks of 128 and the depth limit, sometimes a few thousand elements.
int pick_count(ByteSource& in) {
    switch (in.byte() % 8) {
        case 0: case 1: case 2: case 3: return in.in_range_int(0, 20);
        case 4: case 5: return in.in_range_int(0, 300);
        case 6: return in.in_range_int(0, 2000);
        default: return in.in_range_int(0, 5000);
    }
}

// Keys in a narrow band somewhere in the int range, so that ties abound.
std::vector<int> band_keys(ByteSource& in, int n) {
    const long long span = (in.byte() & 1) ? 1 + in.byte() % 16 : 1 + in.in_range(0, 5000);
    long long lo;
    switch (in.byte() % 4) {
        case 0: lo = INT_MIN; break;
        case 1: lo = INT_MAX - span + 1; break;
        case 2: lo = -span / 2; break;
        default: lo = in.in_range(INT_MIN, INT_MAX - span + 1); break;
    }
    std::vector<int> keys(static_cast<std::size_t>(n));
    for (int& k : keys) k = static_cast<int>(lo + in.in_range(0, span - 1));
    return keys;
}

std::vector<int> make_keys(ByteSource& in, int n) {
    std::vector<int> keys(static_cast<std::size_t>(n));
    const int shape = in.byte() % 14;
    bool edits = true;
    switch (shape) {
        case 0:  // anything
            for (int& k : keys) k = static_cast<int>(in.u32());
            break;
        case 1:
            keys = band_keys(in, n);
            break;
        case 2:
            for (int& k : keys) k = kExtremes[in.byte() % 9];
            break;
        case 3:  // sorted, and with the edits below nearly sorted
            keys = band_keys(in, n);
            std::sort(keys.begin(), keys.end());
            break;
        case 4:
            keys = band_keys(in, n);
            std::sort(keys.rbegin(), keys.rend());
            break;
        case 5: {  // sawtooth
            const int period = in.in_range_int(1, n + 1);
            const int base = static_cast<int>(in.u32() % 1000) - 500;
            for (int i = 0; i < n; ++i) keys[i] = base + i % period;
            break;
        }
        case 6:  // organ pipe
            for (int i = 0; i < n; ++i) keys[i] = std::min(i, n - 1 - i);
            break;
        case 7:  // into the depth limit and the heap sort
            keys = tied_adversary_keys(n);
            if (in.byte() & 1) {  // or the distinct keys, past the table's span
                keys = adversary_keys(n);
                for (int& k : keys) k *= 3;
            }
            break;
        case 8:
            std::fill(keys.begin(), keys.end(), static_cast<int>(in.u32()));
            break;
        case 9: {  // distinct keys, spread over 1 to 3 times n values: the table
            const long long spread = 1 + in.byte() % 3;
            const long long lo = in.in_range(INT_MIN, INT_MAX - spread * n);
            for (int i = 0; i < n; ++i) keys[i] = static_cast<int>(lo + spread * i + in.in_range(0, spread - 1));
            for (int i = n - 1; i > 0; --i) std::swap(keys[i], keys[in.in_range(0, i)]);
            break;
        }
        case 10:  // strictly increasing, anywhere in the int range
        case 11: {  // strictly decreasing
            const long long step = 1 + in.byte() % 4;
            const long long lo = in.in_range(INT_MIN, INT_MAX - step * n);
            for (int i = 0; i < n; ++i) keys[i] = static_cast<int>(lo + step * i);
            if (shape == 11) std::reverse(keys.begin(), keys.end());
            break;
        }
        case 12: {  // in order, in runs of one key: the searched scans
            const int longest = (in.byte() & 1) ? 1 + in.byte() % 12 : in.in_range_int(1, 600);
            int k = static_cast<int>(in.in_range(INT_MIN, 0));
            for (int i = 0; i < n; k += 1 + in.byte() % 3) {
                for (int run = in.in_range_int(1, longest); run > 0 && i < n; --run) keys[i++] = k;
            }
            edits = (in.byte() & 3) == 0;
            break;
        }
        default:  // two values only
            for (int& k : keys) k = (in.byte() & 1) ? INT_MAX : INT_MIN;
            break;
    }
    // A few keys set one by one: lone outliers in an ordered array, or a
    // copy of another key (a single tie among distinct keys).
    if (n > 0 && edits) {
        for (int e = in.byte() % 3; e > 0; --e) keys[in.in_range(0, n - 1)] = keys[in.in_range(0, n - 1)];
        for (int e = in.byte() % 4; e > 0; --e) {
            keys[in.in_range(0, n - 1)] =
                (in.byte() & 1) ? kExtremes[in.byte() % 9] : static_cast<int>(in.u32());
        }
    }
    return keys;
}

std::vector<int> make_values(ByteSource& in, int n) {
    std::vector<int> values(static_cast<std::size_t>(n));
    switch (in.byte() % 3) {
        case 0: {  // distinct, so that every misplaced tie shows
            const std::uint32_t mul = in.u32() | 1u, add = in.u32();
            for (int i = 0; i < n; ++i) values[i] = static_cast<int>(static_cast<std::uint32_t>(i) * mul + add);
            break;
        }
        case 1:
            for (int& v : values) v = static_cast<int>(in.u32());
            break;
        default:
            for (int& v : values) v = in.in_range_int(-2, 2);
            break;
    }
    return values;
}

template <typename T>
std::vector<T> with_canaries(const std::vector<T>& v, int slack, T canary) {
    std::vector<T> out(v);
    out.insert(out.end(), static_cast<std::size_t>(slack), canary);
    return out;
}

void check_negative_count(ByteSource& in) {
    const int counts[] = {-1, INT_MIN, -in.in_range_int(1, 1 << 20)};
    const int n = counts[in.byte() % 3];
    std::vector<int> keys(4), values(4);
    std::vector<float> data(4);
    for (int i = 0; i < 4; ++i) {
        keys[i] = static_cast<int>(in.u32());
        values[i] = static_cast<int>(in.u32());
        data[i] = any_float(in);
    }
    const std::vector<int> keys0 = keys, values0 = values;
    const std::vector<float> data0 = data;
    const bool with_data = in.byte() & 1;
    bool raised = false;
    try {
        reorder(keys.data(), values.data(), n, with_data ? data.data() : nullptr);
    } catch (const std::length_error& e) {
        raised = true;
        FUZZ_CHECK(std::strcmp(e.what(), kNegativeCount) == 0, "n=%d: message \"%s\"", n, e.what());
    }
    FUZZ_CHECK(raised, "n=%d returned without the length error", n);
    FUZZ_CHECK(first_difference(keys, keys0) < 0 && first_difference(values, values0) < 0 &&
                   first_difference(data, data0) < 0,
               "n=%d: an array changed before the length error", n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    ByteSource in(bytes, size);
    const std::uint8_t flags = in.byte();
    if (flags >= 0xf8) {
        check_negative_count(in);
        return 0;
    }
    const bool with_data = flags & 1;
    const int slack = (flags >> 1) & 3;  // canaries after the n elements
    const int n = pick_count(in);
    const std::vector<int> keys0 = make_keys(in, n), values0 = make_values(in, n);
    std::vector<float> data0(static_cast<std::size_t>(n));
    for (float& d : data0) d = any_float(in);

    // Exactly n elements when there is no slack, so that AddressSanitizer
    // sees any step past them.
    const float canary = float_from_bits(kCanaryBits);
    std::vector<int> keys = with_canaries(keys0, slack, static_cast<int>(kCanaryInt));
    std::vector<int> values = with_canaries(values0, slack, static_cast<int>(~kCanaryInt));
    std::vector<float> data = with_canaries(data0, slack, canary);
    std::vector<int> want_keys = keys, want_values = values;
    std::vector<float> want_data = data;

    const int rc = reorder(keys.data(), values.data(), n, with_data ? data.data() : nullptr);
    literal_reorder(want_keys.data(), want_values.data(), n, with_data ? want_data.data() : nullptr);

    FUZZ_CHECK(rc == 0, "reorder returned %d", rc);
    long at = first_difference(keys, want_keys);
    FUZZ_CHECK(at < 0, "n=%d slack=%d data=%d: keys[%ld] = %d, literal sort %d%s", n, slack,
               with_data, at, keys[at], want_keys[at], at >= n ? " (past n)" : "");
    at = first_difference(values, want_values);
    FUZZ_CHECK(at < 0, "n=%d slack=%d data=%d: values[%ld] = %d, literal sort %d%s", n, slack,
               with_data, at, values[at], want_values[at], at >= n ? " (past n)" : "");
    at = first_difference(data, want_data);
    FUZZ_CHECK(at < 0, "n=%d slack=%d data=%d: data[%ld] bits %08x, literal sort %08x%s", n,
               slack, with_data, at, bits_of(data[at]), bits_of(want_data[at]),
               at >= n ? " (past n)" : "");
    return 0;
}
