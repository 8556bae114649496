#include "permute_threaded.hpp"

#include <algorithm>
#include <atomic>
#include <type_traits>
#include <cstddef>
#include <vector>

#include "permute.hpp"
#include "row_expansion.hpp"
#include "team.hpp"

namespace {

using utils_expand::Request;
using utils_expand::row_start;
using utils_expand::sort_requests;
using utils_threads::Split;
using utils_threads::Team;
using namespace utils_permute;

// Values a member copies or sums at least: about a tenth of a millisecond
// of work, below which waking it costs more than it saves. Below the least
// total the calling thread does the whole job: a team first gained at
// 2^18 values copied by take (0.34 ms on one thread, 0.25 on three) and
// at 2^20 terms summed by permuted_dots (below that, no gain).
constexpr long long kMemberValues = 1 << 16;
constexpr long long kTakeTeamMinValues = 1 << 18;
constexpr long long kDotsTeamMinTerms = 1 << 20;

int useful_members(int threads, long long values, long long least) {
    if (threads <= 1 || values < least) return 1;
    return static_cast<int>(std::max<long long>(1, std::min<long long>(threads, values / kMemberValues)));
}

// Cuts `order` into `bands` runs of about equal cost, band b being
// [cut[b], cut[b + 1]); cost(p) is that of order[p].
template <typename Cost>
std::vector<std::size_t> bands_of(std::size_t count, int bands, Cost cost) {
    std::vector<std::size_t> cut(static_cast<std::size_t>(bands) + 1, count);
    cut[0] = 0;
    double total = 0;
    for (std::size_t p = 0; p < count; ++p) total += cost(p);
    double sum = 0;
    for (std::size_t p = 0, b = 1; p < count && b < static_cast<std::size_t>(bands); ++p) {
        sum += cost(p);
        while (b < static_cast<std::size_t>(bands) && sum * bands >= total * static_cast<double>(b)) {
            cut[b++] = p + 1;
        }
    }
    return cut;
}

// Permutations summed together over each row of y that is expanded: enough
// that the expansion (n values) is shared, few enough that their ints stay
// in a core's second-level cache beside the row.
long long batch_of(long long n) { return std::max(4LL, std::min(16LL, (1LL << 16) / std::max(n, 1LL))); }

// Runs body(item[, member]) for item in [0, count) on the team, in rounds
// of at most the team's item limit.
template <typename Body>
void for_each_of(Team& team, long long count, Body&& body) {
    constexpr long long most = utils_threads::Crew::kMaxItems - 1;
    for (long long first = 0; first < count; first += most) {
        const int items = static_cast<int>(std::min(most, count - first));
        team.for_each(items, [&](int i, int member) {
            if constexpr (std::is_invocable_v<Body&, long long, int>) {
                body(first + i, member);
            } else {
                body(first + i);
            }
        });
    }
}

// Part `piece` of `pieces` equal parts of [0, count) begins here.
long long part_begin(long long count, long long pieces, long long piece) {
    return (count / pieces) * piece + std::min(piece, count % pieces);
}

// The row i of n items whose run holds pair number t (n - 1 for t at the
// end), so that parts of equal pair counts become ranges of rows.
long long row_of_pair(long long t, long long n) {
    long long lo = 0, hi = n - 1;  // row_start(lo) <= t holds throughout
    while (lo < hi) {
        const long long mid = lo + (hi - lo + 1) / 2;
        if (row_start(mid, n) <= t) lo = mid; else hi = mid - 1;
    }
    return t >= n * (n - 1) / 2 ? n - 1 : lo;
}

}  // namespace

// The result's rows in item order (see core/permute.hpp), cut into bands of
// about equal work, a row costing its values and, when it is expanded, the
// n values of its row of the full matrix.
template <typename T>
int take_threaded(const T* cond, long long n, const int* items, long long m, T* out, int threads) {
    if (m < 2) return 0;
    std::vector<Request> order(static_cast<std::size_t>(m));
    sort_requests(items, static_cast<int>(m), order.data());
    const long long values = m * (m - 1) / 2;
    const int members = useful_members(threads, values, kTakeTeamMinValues);
    const std::size_t scratch = static_cast<std::size_t>(kTakeTile) * static_cast<std::size_t>(n);
    std::vector<T> rows(static_cast<std::size_t>(members) * scratch);
    auto band = [&](std::size_t first, std::size_t last, int member) {
        T* tile = rows.data() + static_cast<std::size_t>(member) * scratch;
        for (std::size_t p = first; p < last; p += kTakeTile) {
            const int count = static_cast<int>(std::min<std::size_t>(kTakeTile, last - p));
            take_tile(cond, n, items, m, order.data() + p, count, out, tile);
        }
    };
    if (members == 1) {
        band(0, order.size(), 0);
        return 0;
    }
    Team team(members);
    const int count = Split(static_cast<int>(m), 4 * team.size(), 1).count;
    const std::vector<std::size_t> cut = bands_of(order.size(), count, [&](std::size_t p) {
        const double row = static_cast<double>(m - order[p].row - 1);
        return expands_for(m - order[p].row - 1, n) ? row + n : 2 * row;
    });
    team.for_each(count, [&](int b, int member) { band(cut[b], cut[b + 1], member); });
    return 0;
}

// The blocks of rows u (kDotBlockRows each) times batches of permutations
// are the items of the team; each block's sum of each permutation is kept
// and the blocks are added in order at the end, so the thread count never
// shows in the result.
template <typename X, typename Y>
int permuted_dots_threaded(const X* x, const Y* y, long long n, const int* perms, long long r,
                           double* out, int threads) {
    if (r <= 0) return 0;
    const long long pairs = n * (n - 1) / 2;
    if (pairs == 0) {
        for (long long k = 0; k < r; ++k) out[k] = 0.0;
        return 0;
    }
    const double work = static_cast<double>(r) * static_cast<double>(pairs);
    const int members = useful_members(
        threads, work > 1e18 ? (1LL << 60) : static_cast<long long>(work), kDotsTeamMinTerms);
    const long long blocks = dot_blocks(n);
    const long long batch = batch_of(n);
    const long long batches = (r + batch - 1) / batch;
    std::vector<int> inverses(static_cast<std::size_t>(r) * static_cast<std::size_t>(n));
    std::vector<double> sums(static_cast<std::size_t>(r) * static_cast<std::size_t>(blocks));
    std::vector<double> rows(static_cast<std::size_t>(members) * static_cast<std::size_t>(n));
    // The spans pay once they are used by a few permutations (a pass over x
    // and one over y each).
    std::vector<Span> spans(r >= 4 ? static_cast<std::size_t>(n) : 0);
    Team team(members);
    const int pieces = 4 * team.size();

    for_each_of(team, r, [&](long long k) {
        const int* p = perms + k * n;
        int* q = inverses.data() + k * n;
        for (long long j = 0; j < n; ++j) q[p[j]] = static_cast<int>(j);
    });
    bool trim = !spans.empty();
    if (trim) {
        std::atomic<bool> finite{true};
        for_each_of(team, pieces, [&](long long piece) {
            const long long first = part_begin(pairs, pieces, piece);
            const long long last = part_begin(pairs, pieces, piece + 1);
            if (!all_finite(y + first, last - first)) finite.store(false, std::memory_order_relaxed);
        });
        trim = finite.load();
    }
    if (trim) {
        for_each_of(team, pieces, [&](long long piece) {
            const long long last = piece + 1 == pieces
                                       ? n
                                       : row_of_pair(part_begin(pairs, pieces, piece + 1), n);
            nonzero_spans(x, n, row_of_pair(part_begin(pairs, pieces, piece), n), last,
                          spans.data());
        });
    }
    const Span* bounds = trim ? spans.data() : nullptr;
    for_each_of(team, batches * blocks, [&](long long item, int member) {
        const long long k0 = item / blocks * batch, block = item % blocks;
        double* row = rows.data() + static_cast<std::size_t>(member) * static_cast<std::size_t>(n);
        dot_block(x, y, n, perms, inverses.data(), bounds, k0, std::min(r, k0 + batch), block, row,
                  sums.data() + block, blocks);
    });
    for_each_of(team, r, [&](long long k) {
        double total = 0.0;
        for (long long b = 0; b < blocks; ++b) total += sums[k * blocks + b];
        out[k] = total;
    });
    return 0;
}

template int take_threaded<float>(const float*, long long, const int*, long long, float*, int);
template int take_threaded<double>(const double*, long long, const int*, long long, double*, int);
template int permuted_dots_threaded<float, float>(const float*, const float*, long long,
                                                  const int*, long long, double*, int);
template int permuted_dots_threaded<float, double>(const float*, const double*, long long,
                                                   const int*, long long, double*, int);
template int permuted_dots_threaded<double, float>(const double*, const float*, long long,
                                                   const int*, long long, double*, int);
template int permuted_dots_threaded<double, double>(const double*, const double*, long long,
                                                    const int*, long long, double*, int);
