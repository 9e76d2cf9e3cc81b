// The in-process locks and their order, for every file of the layer that
// takes one (handles.cpp, in_flight.cpp, walk.cpp).
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <pthread.h>

// What each lock guards, and which functions need it held, said so that
// clang proves it (-Wthread-safety, an error in the native-clang build):
// GUARDED_BY a datum only touched with the lock held; REQUIRES a function
// called with it held; ACQUIRE and RELEASE what takes and lets go of it.
// Other compilers read them as nothing.
#if defined(__clang__)
#define LAYER_THREADS(x) __attribute__((x))
#else
#define LAYER_THREADS(x)
#endif
#define CAPABILITY(x) LAYER_THREADS(capability(x))
#define SCOPED_CAPABILITY LAYER_THREADS(scoped_lockable)
#define GUARDED_BY(x) LAYER_THREADS(guarded_by(x))
#define REQUIRES(...) LAYER_THREADS(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) LAYER_THREADS(acquire_capability(__VA_ARGS__))
#define RELEASE(...) LAYER_THREADS(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) LAYER_THREADS(try_acquire_capability(__VA_ARGS__))
// Where a lock is taken in one function and let go in another (the fork
// handlers, across a fork), which the analysis cannot follow.
#define NO_THREAD_SAFETY_ANALYSIS LAYER_THREADS(no_thread_safety_analysis)

namespace layer {

// THE LOCK ORDER. A process's threads share three kinds of lock, always
// taken in this order: a thread that holds one takes only a later one (or,
// for the walks, another walk's), so no two threads ever wait for each
// other in a circle:
//   1  tables     the handle and view tables (handles.cpp, T1 to T4)
//   2  in_flight  the descriptors in flight (in_flight.cpp)
//   3  walk       one place's walk (walk.cpp, W3)
// A call holds at most the tables' lock and the in-flight lock at once; the
// fork handlers take all three, in this order, across a fork. None is ever
// held across a call that waits for another process. Debug builds assert
// the order on every lock taken.
enum class LockRank { tables = 0, in_flight = 1, walk = 2 };
inline constexpr std::size_t lock_ranks = 3;

// A mutex of one rank of the order, a pthread mutex (the library links no
// C++ runtime).
class CAPABILITY("mutex") RankedMutex {
public:
    explicit constexpr RankedMutex(LockRank rank) noexcept : rank_(rank) {}
    RankedMutex(const RankedMutex&) = delete;
    RankedMutex& operator=(const RankedMutex&) = delete;
    void lock() ACQUIRE() {
        taking();
        [[maybe_unused]] const int rc = pthread_mutex_lock(&mutex_);
        assert(rc == 0);  // a default mutex, taken once by this thread
        taken();
    }
    bool try_lock() TRY_ACQUIRE(true) {
        taking();
        if (pthread_mutex_trylock(&mutex_) != 0) return false;
        taken();
        return true;
    }
    void unlock() RELEASE() {
        pthread_mutex_unlock(&mutex_);
#ifndef NDEBUG
        --held()[index(rank_)];
#endif
    }

private:
    static constexpr std::size_t index(LockRank rank) { return static_cast<std::size_t>(rank); }
#ifndef NDEBUG
    // How many locks of each rank the calling thread holds.
    static std::array<int, lock_ranks>& held() {
        static thread_local std::array<int, lock_ranks> counts{};
        return counts;
    }
    void taking() const {
        for (std::size_t later = index(rank_) + 1; later < lock_ranks; ++later) {
            assert(held()[later] == 0 && "lock order: a later lock is held");
        }
        assert((rank_ == LockRank::walk || held()[index(rank_)] == 0) && "lock order: this lock is held");
    }
    void taken() const { ++held()[index(rank_)]; }
#else
    void taking() const {}
    void taken() const {}
#endif
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
    [[maybe_unused]] LockRank rank_;
};

// Holds a RankedMutex from its construction to the end of its scope (as
// std::lock_guard does, said so that the analysis follows it); with
// `adopt`, one the thread has just taken (try_lock).
class SCOPED_CAPABILITY Holding {
public:
    enum Adopt { adopt };
    explicit Holding(RankedMutex& mutex) noexcept ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    Holding(RankedMutex& mutex, Adopt) noexcept REQUIRES(mutex) : mutex_(mutex) {}
    ~Holding() RELEASE() { mutex_.unlock(); }
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;

private:
    RankedMutex& mutex_;
};

}  // namespace layer
