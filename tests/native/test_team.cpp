// The team of threads that the threaded kernels share (core/team.hpp), on
// its own: which members take part in which rounds, and what a worker that
// cannot be started leaves behind.
//
// ThreadSanitizer runs this suite too (tools/run-tests).
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "team.hpp"
#include "threaded.hpp"
#include "utils.hpp"

namespace {

using utils_threads::Team;
using Clock = std::chrono::steady_clock;

// Long enough for a worker that the system is slow to schedule (under a
// sanitizer, on a loaded machine); a correct team needs a fraction of a
// millisecond.
constexpr auto kJoinLimit = std::chrono::seconds(10);

// One round of `items` items on the team, whose item 0 waits until a member
// other than its own has taken an item of the round (or the time limit has
// passed). Returns what went wrong, or "".
std::string round_needing_two_members(Team& team, int items) {
    std::vector<std::atomic<int>> taken(static_cast<std::size_t>(items));
    std::vector<std::atomic<int>> by_member(static_cast<std::size_t>(team.size()));
    for (auto& t : taken) t.store(0);
    for (auto& b : by_member) b.store(0);
    std::atomic<int> first_member{-1};
    team.for_each(items, [&](int item, int member) {
        taken[item].fetch_add(1);
        if (item != 0) {
            by_member[member].fetch_add(1);
            return;
        }
        first_member.store(member);
        const auto deadline = Clock::now() + kJoinLimit;
        while (Clock::now() < deadline) {
            for (int m = 0; m < team.size(); ++m) {
                if (m != member && by_member[m].load() > 0) return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    for (int i = 0; i < items; ++i) {
        if (taken[i].load() != 1) {
            return "item " + std::to_string(i) + " ran " + std::to_string(taken[i].load()) + " times";
        }
    }
    for (int m = 0; m < team.size(); ++m) {
        if (m != first_member.load() && by_member[m].load() > 0) return "";
    }
    return "no member but item 0's (member " + std::to_string(first_member.load()) +
           ") took an item of the round";
}

}  // namespace

// A call's rounds are published right after the team is formed, while its
// workers are still waking from their sleep between calls: every worker
// that wakes must still find the rounds of the call that have items left,
// the first one included. The pause before each call lets the workers fall
// asleep, as between a user's calls.
TEST(Team, WorkersThatWakeLateJoinTheCallsFirstRound) {
    for (int threads : {2, 4, 8}) {
        for (int rounds : {1, 3}) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            Team team(threads);
            ASSERT_EQ(team.size(), threads);
            EXPECT_EQ(round_needing_two_members(team, 2 * threads), "")
                << threads << " threads, the first of " << rounds << " rounds";
            // The later rounds: every item once, whoever takes it.
            for (int r = 1; r < rounds; ++r) {
                std::vector<std::atomic<int>> taken(static_cast<std::size_t>(4 * threads));
                for (auto& t : taken) t.store(0);
                team.for_each(4 * threads, [&](int item) { taken[item].fetch_add(1); });
                for (std::size_t i = 0; i < taken.size(); ++i) {
                    EXPECT_EQ(taken[i].load(), 1) << "item " << i << " of round " << r;
                }
            }
        }
    }
}

// Back to back, the second call's first round also needs its workers: they
// left the first call only a moment ago.
TEST(Team, WorkersJoinTheFirstRoundOfCallsBackToBack) {
    for (int call = 0; call < 20; ++call) {
        const int threads = 2 + call % 3;
        Team team(threads);
        EXPECT_EQ(round_needing_two_members(team, 2 * threads), "") << "call " << call;
    }
}

#ifndef UTILS_SANITIZED
namespace {

// The address space this process has mapped, from /proc; 0 without it.
std::size_t mapped_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
    }
    return 0;
}

// Keys over the whole int range take the exact sort, which the team runs
// on every member it has.
std::vector<int> full_range(int n, unsigned seed) {
    std::mt19937 g(seed);
    std::uniform_int_distribution<int> pick(INT_MIN, INT_MAX);
    std::vector<int> k(static_cast<std::size_t>(n));
    for (int& x : k) x = pick(g);
    return k;
}

}  // namespace

// Under a limit of the address space, a call on fifteen threads fails when
// its workers' stacks no longer fit; the retry on one thread, which needs
// scratch of its own, must then succeed as it did before the failed call:
// the workers started for the failed call are gone with their stacks (of
// which the thread library keeps a few for reuse). (The sanitizers reserve
// address space of their own that no limit can be fitted around.)
TEST(Team, AWorkerThatCannotStartLeavesNoWorkersBehind) {
    expect_in_child([]() -> std::string {
        // A stack per worker is what the thread library gives a thread
        // without attributes: the soft stack limit.
        rlimit stack{};
        getrlimit(RLIMIT_STACK, &stack);
        const std::size_t stack_bytes =
            stack.rlim_cur == RLIM_INFINITY ? std::size_t{8} << 20 : stack.rlim_cur;
        const int n = 2 << 20;  // 16 MiB of scratch for one thread
        const std::vector<int> keys = full_range(n, 3), values = full_range(n, 4);
        std::vector<int> k = keys, v = values;
        // Once on one thread before the limit, so that the allocator has
        // its arenas, and what is measured next is the steady state.
        reorder(k.data(), v.data(), n, nullptr);
        const std::vector<int> sorted_keys = k;
        k = keys, v = values;
        // Room for the one-thread sort's scratch and eight stacks beyond
        // it: about ten workers start, fourteen cannot, and those ten would
        // leave no room for the scratch. The stacks that the thread library
        // keeps for reuse (40 MiB at most) leave room for it.
        const std::size_t scratch = 2 * static_cast<std::size_t>(n) * sizeof(int);
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = mapped_bytes() + scratch + 8 * stack_bytes;
        CHILD_CHECK(setrlimit(RLIMIT_AS, &limit) == 0, std::strerror(errno));

        CHILD_CHECK(reorder_threaded(k.data(), v.data(), n, nullptr, 1) == 0, "");
        CHILD_CHECK(k == sorted_keys, "one thread, before the failed call");
        k = keys, v = values;
        try {
            reorder_threaded(k.data(), v.data(), n, nullptr, 15);
            return std::string("fifteen threads started within the limit");
        } catch (const std::system_error&) {
        } catch (const std::bad_alloc&) {
            return std::string("the scratch failed, not a worker: the limit is too low");
        }
        CHILD_CHECK(k == keys && v == values, "the failed call wrote the arrays");
        try {
            CHILD_CHECK(reorder_threaded(k.data(), v.data(), n, nullptr, 1) == 0, "");
        } catch (const std::bad_alloc&) {
            return "no room for the one-thread retry's scratch: " +
                   std::to_string(mapped_bytes() >> 20) + " MiB mapped, the limit " +
                   std::to_string(limit.rlim_cur >> 20) + " MiB";
        }
        CHILD_CHECK(k == sorted_keys, "one thread, after the failed call");
        // And the team as a whole still forms where its stacks fit.
        k = keys, v = values;
        CHILD_CHECK(reorder_threaded(k.data(), v.data(), n, nullptr, 4) == 0, "");
        CHILD_CHECK(k == sorted_keys, "four threads, after the failed call");
        return "";
    });
}
#endif
