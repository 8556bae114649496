// Helpers of the native tests that run in a child process and count its
// threads: the row ranking's threaded driver (test_rank_data.cpp) and the
// threaded kernels (test_threaded.cpp), whose workers must all be joined,
// kept as promised, or never started when the process may start no more.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

// Builds under AddressSanitizer or ThreadSanitizer, whose own threads and
// reserved address space some of these tests cannot count around.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define UTILS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define UTILS_SANITIZED 1
#endif
#endif

// The threads of this process as /proc lists them; -1 without /proc.
inline int live_threads() {
    int count = 0;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return -1;
    while (dirent* e = readdir(dir)) count += e->d_name[0] != '.';
    closedir(dir);
    return count;
}

// Joined threads leave /proc a moment after join returns.
inline bool threads_settle_to(int expected) {
    for (int i = 0; i < 2000; ++i) {
        if (live_threads() == expected) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// The thread count once it has not changed for 20 ms, after a first
// thread has let the runtime start any helper thread of its own
// (ThreadSanitizer does), so that the count is the steady one.
inline int steady_thread_count() {
    std::thread([] {}).join();
    int count = live_threads(), same = 0;
    for (int i = 0; i < 2000 && same < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const int now = live_threads();
        same = (now == count) ? same + 1 : 0;
        count = now;
    }
    return count;
}

// Runs body in a fresh process (a re-executed copy of this test, which has
// no threads of the kernels yet) and expects it to return the empty string;
// anything else is reported as the failure.
inline void expect_in_child(const std::function<std::string()>& body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string failure = body();
            if (!failure.empty()) std::fprintf(stderr, "%s\n", failure.c_str());
            std::fflush(stderr);
            _exit(failure.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// In the child: becomes a user that runs nothing else, so that the limit on
// its threads counts this process alone, then lets it start `allowed` more
// threads than the `*baseline` it has. The user is 200000 + the process id,
// so that no two children at once are the same user. Returns an error text
// or "".
inline std::string allow_new_threads(int allowed, int* baseline) {
    const uid_t uid = 200000 + static_cast<uid_t>(getpid());
    if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) {
        return std::string("cannot become a fresh user: ") + std::strerror(errno);
    }
    *baseline = steady_thread_count();
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(*baseline + allowed);
    if (setrlimit(RLIMIT_NPROC, &limit) != 0) {
        return std::string("setrlimit(RLIMIT_NPROC): ") + std::strerror(errno);
    }
    return "";
}

// In a body for expect_in_child: returns the failure, with its line, the
// condition and `what` (anything that streams), unless cond holds.
#define CHILD_CHECK(cond, what)                                                   \
    do {                                                                          \
        if (!(cond)) {                                                            \
            std::ostringstream child_check_text;                                  \
            child_check_text << __LINE__ << ": " << #cond << ": " << what;        \
            return child_check_text.str();                                        \
        }                                                                         \
    } while (0)
