// A team of threads for one call of a threaded kernel. Internal to the
// kernels.
//
// The calling thread is a member of the team. The call hands out rounds of
// work: for_each(items, body) runs body(0) .. body(items - 1), each item on
// whichever member takes it first, and returns when every item has
// finished. Completion is a count of finished items, not a barrier that
// every member must reach: a worker that the system has not scheduled yet
// delays nothing, since the others, the caller included, take its share. No
// item is taken twice, and a worker that wakes up late cannot take an item
// of a later round with the body of an earlier one; it does take part in
// every round of its call that still has items, those published while it
// was waking included, since a call of one round would otherwise run on
// the caller alone.
//
// The workers are kept between calls by a crew of the process's own, since
// starting a dozen threads costs about as much as sorting a million keys on
// them. Between calls they sleep; within a call they spin, and then yield
// their cores, between rounds. A call that finds the crew in use by another
// thread, or wants more workers than it keeps, gets a crew of its own,
// started and joined within the call.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <new>
#include <mutex>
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

// body(item, member) when body takes the member too, else body(item).
template <typename Body>
inline void invoke(Body& body, int item, int member) {
    if constexpr (std::is_invocable_v<Body&, int, int>) {
        body(item, member);
    } else {
        body(item);
    }
}

class Crew {
public:
    Crew() = default;
    // Stops and joins every worker; only between calls.
    ~Crew() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_.store(true, std::memory_order_release);
        }
        wake_.notify_all();
        for (std::thread& t : workers_) {
            if (t.joinable()) t.join();
        }
    }
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;

    // Starts workers until there are at least `count`; only between calls.
    // When one cannot be started, the thread library's std::system_error
    // leaves, and the workers that this call started are stopped and joined
    // first: a failure that came from the address space (the stacks) must
    // not keep it taken, or a retry on fewer threads would fail too.
    void hire(int count) {
        const std::size_t before = workers_.size();
        try {
            workers_.reserve(static_cast<std::size_t>(count));
            while (static_cast<int>(workers_.size()) < count) {
                const int index = static_cast<int>(workers_.size());
                workers_.emplace_back([this, index] { work(index); });
            }
        } catch (...) {
            retire_from(before);
            throw;
        }
    }

    // A call with `members` members, the caller among them, begins: the
    // workers it needs are woken, and join as soon as they run.
    void begin_call(int members) {
        std::lock_guard<std::mutex> lock(mutex_);
        // The workers of the last call may still be on their way out of it.
        // They leave without the lock, and none can join this call before
        // it is published, since joining takes the lock.
        while (active_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
        ++epoch_;
        members_ = members;
        // Every round of this call has a later generation than this one:
        // a worker that wakes after the first rounds were published still
        // takes what is left of them.
        call_start_generation_ = generation_;
        in_call_.store(true, std::memory_order_release);
        if (members > 1) wake_.notify_all();
    }

    // Only after the call's last round has finished.
    void end_call() { in_call_.store(false, std::memory_order_release); }

    int members() const { return members_; }

    // Runs body(i) for 0 <= i < items on the members, the caller among
    // them, and returns when all have finished; body(i, member) is also
    // told which member runs it (0 .. members() - 1, the caller last), for
    // scratch of its own. body must not throw, and items must be below
    // kMaxItems.
    template <typename Body>
    void for_each(int items, Body&& body) {
        if (items <= 0) return;
        using Callable = std::remove_reference_t<Body>;
        if (members_ <= 1) {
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
        take_items(generation_, members_ - 1);
        // The last items may be on a worker that the system has descheduled.
        for (int spin = 0; done_.load(std::memory_order_acquire) < items; ++spin) {
            if (spin < kSpins) cpu_relax();
            else std::this_thread::yield();
        }
    }

    static constexpr int kMaxItems = 1 << 20;

private:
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

    // A worker: sleeps until a call needs it, then takes part in the call's
    // rounds until the call ends. Within a call it never sleeps on a lock:
    // waking sleepers would cost a system call per round, and a woken
    // thread can preempt the caller that woke it. After a short spin it
    // yields its core instead, to any other thread that needs it.
    void work(int index) {
        std::uint64_t seen_epoch = 0;
        while (true) {
            std::uint32_t seen;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                const auto leaving = [&] {
                    return stopping_.load(std::memory_order_relaxed) || index >= kept_;
                };
                const auto needed = [&] {
                    return leaving() ||
                           (in_call_.load(std::memory_order_relaxed) && epoch_ != seen_epoch);
                };
                // wait_for rather than wait: libstdc++ 12 gives the library
                // function wait() the symbol version GLIBCXX_3.4.30, which
                // would keep the wheels off systems with glibc 2.34 (RHEL 9);
                // wait_for is inline, over pthread_cond_clockwait. The time
                // out only means another look at needed().
                while (!needed()) wake_.wait_for(lock, std::chrono::hours(1));
                if (leaving()) return;
                seen_epoch = epoch_;
                if (index >= members_ - 1) continue;  // not needed in this call
                active_.fetch_add(1, std::memory_order_relaxed);
                // Not the cursor's generation now: the caller may have
                // published the call's first rounds while this worker woke.
                seen = call_start_generation_;
            }
            for (int spin = 0; in_call_.load(std::memory_order_acquire); ++spin) {
                const std::uint32_t generation =
                    generation_of(cursor_.load(std::memory_order_acquire));
                if (generation != seen) {
                    seen = generation;
                    take_items(generation, index);
                    spin = 0;
                } else if (spin < kSpins) {
                    cpu_relax();
                } else {
                    std::this_thread::yield();
                }
            }
            // A round published just before the call ended has been
            // finished by the others: the caller ends a call only after
            // its last round.
            active_.fetch_sub(1, std::memory_order_release);
        }
    }

    // Stops and joins the workers from `first` on; only between calls.
    void retire_from(std::size_t first) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            kept_ = static_cast<int>(first);
        }
        wake_.notify_all();
        for (std::size_t i = first; i < workers_.size(); ++i) {
            if (workers_[i].joinable()) workers_[i].join();
        }
        workers_.erase(workers_.begin() + static_cast<std::ptrdiff_t>(first), workers_.end());
        std::lock_guard<std::mutex> lock(mutex_);
        kept_ = kNoLimit;
    }

    static constexpr int kSpins = 2000;

    std::vector<std::thread> workers_;
    // Each on a cache line of its own: the idle members read the cursor
    // while the busy ones count finished items.
    alignas(64) std::atomic<std::uint64_t> cursor_{0};
    alignas(64) std::atomic<int> done_{0};
    alignas(64) std::atomic<bool> in_call_{false};
    std::atomic<int> active_{0};  // workers inside a call's rounds
    std::atomic<bool> stopping_{false};
    void (*call_)(void*, int, int) = nullptr;
    void* context_ = nullptr;
    std::uint32_t generation_ = 0;  // the caller's own count of rounds
    std::mutex mutex_;
    std::condition_variable wake_;
    std::uint64_t epoch_ = 0;  // calls begun, under mutex_
    int members_ = 1;          // set under mutex_ before a call's first round
    std::uint32_t call_start_generation_ = 0;  // generation_ when the call began, under mutex_
    static constexpr int kNoLimit = 1 << 30;
    int kept_ = kNoLimit;  // workers from this index on leave, under mutex_
};

// ---- The process's crew ---------------------------------------------------

constexpr int kMostKeptWorkers = 256;

struct KeptCrew {
    std::mutex mutex;
    Crew* crew = nullptr;       // made on first use and never destroyed
    Crew* abandoned = nullptr;  // a forked child's copy, whose threads are gone
    bool busy = false;
    bool fork_handler = false;
};
inline KeptCrew kept_crew;

// In a child made by fork(), only the forking thread exists: the kept
// crew's workers are gone, so the child starts a crew of its own.
inline void forget_crew_after_fork() {
    new (&kept_crew.mutex) std::mutex();
    kept_crew.abandoned = kept_crew.crew;
    kept_crew.crew = nullptr;
    kept_crew.busy = false;
}

class Team {
public:
    // A team of `threads` members, the caller among them. A worker that
    // cannot be started leaves std::system_error, after the workers started
    // for this team have been joined: the kept crew is as it was before.
    explicit Team(int threads) : members_(threads > 1 ? threads : 1) {
        if (members_ == 1) return;
        const int workers = members_ - 1;
        if (workers <= kMostKeptWorkers) crew_ = take_kept_crew();
        if (crew_) {
            try {
                crew_->hire(workers);
            } catch (...) {
                release_kept_crew();
                throw;
            }
        } else {
            own_ = std::make_unique<Crew>();
            own_->hire(workers);
            crew_ = own_.get();
        }
        crew_->begin_call(members_);
    }
    ~Team() {
        if (!crew_) return;
        crew_->end_call();
        if (!own_) release_kept_crew();
    }
    Team(const Team&) = delete;
    Team& operator=(const Team&) = delete;

    int size() const { return members_; }

    template <typename Body>
    void for_each(int items, Body&& body) {
        if (!crew_) {
            for (int i = 0; i < items; ++i) invoke(body, i, 0);
            return;
        }
        crew_->for_each(items, std::forward<Body>(body));
    }

private:
    static Crew* take_kept_crew() {
        std::lock_guard<std::mutex> lock(kept_crew.mutex);
        if (kept_crew.busy) return nullptr;
        if (!kept_crew.crew) {
            if (!kept_crew.fork_handler) {
                pthread_atfork(nullptr, nullptr, forget_crew_after_fork);
                kept_crew.fork_handler = true;
            }
            kept_crew.crew = new Crew();
        }
        kept_crew.busy = true;
        return kept_crew.crew;
    }
    void release_kept_crew() {
        std::lock_guard<std::mutex> lock(kept_crew.mutex);
        if (kept_crew.crew == crew_) kept_crew.busy = false;
    }

    int members_;
    Crew* crew_ = nullptr;
    std::unique_ptr<Crew> own_;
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
