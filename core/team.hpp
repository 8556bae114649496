// A team of threads for one call of a threaded kernel. Internal to the
// kernels.
//
// The workers are started when the team is made and joined when it ends,
// within the call. The calling thread is a member too. The call hands out
// rounds of work: for_each(items, body) runs body(0) .. body(items - 1),
// each item on whichever member takes it first, and returns when every
// item has finished. Completion is a count of finished items, not a
// barrier that every member must reach: a worker that the system has not
// scheduled yet delays nothing, since the others, the caller included,
// take its share. No item is taken twice, and a worker that wakes up late
// cannot take an item of a later round with the body of an earlier one.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <type_traits>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace utils_threads {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

class Team {
public:
    // Starts threads - 1 workers. When one cannot be started, those already
    // running are stopped and joined, and the std::system_error of the
    // thread library leaves the constructor.
    explicit Team(int threads) {
        const int workers = threads > 1 ? threads - 1 : 0;
        workers_.reserve(static_cast<std::size_t>(workers));
        try {
            for (int t = 0; t < workers; ++t) workers_.emplace_back([this, t] { work(t); });
        } catch (...) {
            stop();
            throw;
        }
    }
    ~Team() { stop(); }
    Team(const Team&) = delete;
    Team& operator=(const Team&) = delete;

    int size() const { return static_cast<int>(workers_.size()) + 1; }

    // Runs body(i) for 0 <= i < items on the members, the caller among
    // them, and returns when all have finished; body(i, member) is also
    // told which member runs it (0 .. size() - 1, the caller last), for
    // scratch of its own. body must not throw, and items must be below
    // kMaxItems.
    template <typename Body>
    void for_each(int items, Body&& body) {
        if (items <= 0) return;
        using Callable = std::remove_reference_t<Body>;
        if (workers_.empty()) {
            for (int i = 0; i < items; ++i) invoke(body, i, 0);
            return;
        }
        call_ = [](void* context, int item, int member) {
            invoke(*static_cast<Callable*>(context), item, member);
        };
        context_ = const_cast<void*>(static_cast<const void*>(&body));
        done_.store(0, std::memory_order_relaxed);
        generation_ = (generation_ + 1) & kGenerationMask;
        // The release store publishes body and the reset count with the
        // round; a worker reads them only after it has taken an item.
        cursor_.store(pack(generation_, static_cast<std::uint32_t>(items), 0),
                      std::memory_order_release);
        take_items(generation_, size() - 1);
        // The last items may be on a worker that the system has descheduled.
        for (int spin = 0; done_.load(std::memory_order_acquire) < items; ++spin) {
            if (spin < kSpins) cpu_relax();
            else std::this_thread::yield();
        }
    }

    static constexpr int kMaxItems = 1 << 20;

private:
    template <typename Body>
    static void invoke(Body& body, int item, int member) {
        if constexpr (std::is_invocable_v<Body&, int, int>) {
            body(item, member);
        } else {
            body(item);
        }
    }

    // The cursor packs the round's generation (24 bits), its item count and
    // the next item to take (20 bits each), so that one compare-and-swap
    // both checks that the round is still the one a member saw and takes
    // an item of it.
    static constexpr std::uint32_t kGenerationMask = (1u << 24) - 1;
    static constexpr std::uint64_t kItemMask = (1u << 20) - 1;
    static std::uint64_t pack(std::uint32_t generation, std::uint32_t items, std::uint32_t next) {
        return (std::uint64_t{generation} << 40) | (std::uint64_t{items} << 20) | next;
    }
    static std::uint32_t generation_of(std::uint64_t c) {
        return static_cast<std::uint32_t>(c >> 40);
    }

    // Takes and runs items of round generation until none is left.
    void take_items(std::uint32_t generation, int member) {
        std::uint64_t c = cursor_.load(std::memory_order_acquire);
        while (true) {
            if (generation_of(c) != generation) return;
            const std::uint64_t items = (c >> 20) & kItemMask, next = c & kItemMask;
            if (next >= items) return;
            if (!cursor_.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel,
                                               std::memory_order_acquire)) {
                continue;
            }
            // The caller writes call_ and context_ for the next round only
            // after this item has been counted as done, so they are this
            // round's.
            call_(context_, static_cast<int>(next), member);
            done_.fetch_add(1, std::memory_order_release);
            c = cursor_.load(std::memory_order_acquire);
        }
    }

    // A worker: waits for a new round, works on it, and so on until
    // stopped. It never sleeps on a lock: a team lives for one call, whose
    // rounds follow each other closely, and waking sleepers would cost a
    // system call per round, while a woken thread can preempt the caller
    // that woke it. After a short spin it yields its core instead, to any
    // other thread that needs it (the caller, when the system has put it
    // aside).
    void work(int member) {
        std::uint32_t seen = 0;
        for (int spin = 0;; ++spin) {
            if (stopping_.load(std::memory_order_acquire)) return;
            const std::uint32_t generation =
                generation_of(cursor_.load(std::memory_order_acquire));
            if (generation != seen) {
                seen = generation;
                take_items(generation, member);
                spin = 0;
            } else if (spin < kSpins) {
                cpu_relax();
            } else {
                std::this_thread::yield();
            }
        }
    }

    void stop() {
        stopping_.store(true, std::memory_order_release);
        for (std::thread& t : workers_) {
            if (t.joinable()) t.join();
        }
        workers_.clear();
    }

    static constexpr int kSpins = 2000;

    std::vector<std::thread> workers_;
    // Each on a cache line of its own: the idle members read the cursor
    // while the busy ones count finished items.
    alignas(64) std::atomic<std::uint64_t> cursor_{0};
    alignas(64) std::atomic<int> done_{0};
    alignas(64) std::atomic<bool> stopping_{false};
    void (*call_)(void*, int, int) = nullptr;
    void* context_ = nullptr;
    std::uint32_t generation_ = 0;  // the caller's own count of rounds
};

// Splits [0, n) into about `pieces` ranges of at least `grain` elements:
// range i is [begin(i), begin(i + 1)).
struct Split {
    int n, count;
    Split(int n_, int pieces, int grain) : n(n_) {
        long long c = grain > 0 ? (static_cast<long long>(n_) + grain - 1) / grain : 1;
        if (c > pieces) c = pieces;
        if (c < 1) c = 1;
        count = static_cast<int>(c);
    }
    int begin(int i) const {
        return static_cast<int>(static_cast<long long>(n) * i / count);
    }
    int end(int i) const { return begin(i + 1); }
};

}  // namespace utils_threads
