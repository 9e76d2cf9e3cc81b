// The in-process locks and their order, for every file of the layer that
// takes one (handles.cpp, in_flight.cpp, walk.cpp).
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <mutex>
#include <pthread.h>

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
// C++ runtime), for std::lock_guard.
class RankedMutex {
public:
    explicit constexpr RankedMutex(LockRank rank) noexcept : rank_(rank) {}
    RankedMutex(const RankedMutex&) = delete;
    RankedMutex& operator=(const RankedMutex&) = delete;
    void lock() {
        taking();
        [[maybe_unused]] const int rc = pthread_mutex_lock(&mutex_);
        assert(rc == 0);  // a default mutex, taken once by this thread
        taken();
    }
    bool try_lock() {
        taking();
        if (pthread_mutex_trylock(&mutex_) != 0) return false;
        taken();
        return true;
    }
    void unlock() {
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

// Holds a RankedMutex from its construction to the end of its scope if the
// mutex was free then (std::unique_lock with try_to_lock, without the
// runtime's exceptions).
class HoldIfFree {
public:
    explicit HoldIfFree(RankedMutex& mutex) noexcept : mutex_(mutex), owns_(mutex.try_lock()) {}
    ~HoldIfFree() {
        if (owns_) mutex_.unlock();
    }
    HoldIfFree(const HoldIfFree&) = delete;
    HoldIfFree& operator=(const HoldIfFree&) = delete;
    bool owns_lock() const { return owns_; }

private:
    RankedMutex& mutex_;
    const bool owns_;
};

}  // namespace layer
