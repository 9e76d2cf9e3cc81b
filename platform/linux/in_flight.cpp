// The descriptors in flight (system.h says what they are) and the fork
// count: what a child forked while another thread is inside a call closes,
// and how a handle tells that a fork may share its description. The
// in-flight lock is the second of the in-process locks (lock_order.h).
// Calls system.cpp's wrappers.
#include "error.h"
#include "heap.h"
#include "lock_order.h"
#include "system.h"

#include <atomic>
#include <cerrno>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace layer {

namespace {

RankedMutex in_flight_lock{LockRank::in_flight};
Immortal<Growing<int>> in_flight_table;
Growing<int>& in_flight GUARDED_BY(in_flight_lock) = *in_flight_table;

// Records `fd`. False if memory is short.
bool record(int fd) REQUIRES(in_flight_lock) { return in_flight.push(fd); }

void forget(int fd) REQUIRES(in_flight_lock) {
    for (std::size_t i = 0; i < in_flight.size(); ++i) {
        if (in_flight[i] == fd) {
            in_flight.remove_at(i);
            return;
        }
    }
}

template <typename Open>
int open_recorded(Open open) {
    const Holding hold(in_flight_lock);
    const int fd = open();
    if (fd >= 0 && !record(fd)) {
        close(fd);
        errno = ENOMEM;
        return -1;
    }
    return fd;
}

}  // namespace

int open_in_flight(int dir, const char* path, int flags, mode_t mode) {
    return open_recorded([&] { return open_at(dir, path, flags, mode); });
}

int open_memory_in_flight() {
    return open_recorded([] { return above_standard(retry([] { return memfd_create("region", MFD_CLOEXEC); })); });
}

void close_in_flight(int fd) {
    const Holding hold(in_flight_lock);
    forget(fd);
    close(fd);
}

void own_in_flight(int fd) {
    if (fd < 0) return;
    const Holding hold(in_flight_lock);
    forget(fd);
}

void put_in_flight(int fd) {
    if (fd < 0) return;
    const Holding hold(in_flight_lock);
    // Short of memory, it stays unrecorded: only a fork in the moment before
    // its release closes it could then give a child a copy.
    (void)record(fd);
}

namespace {
std::atomic<unsigned long> forks{0};
}  // namespace

unsigned long forks_so_far() { return forks.load(std::memory_order_relaxed); }

void count_fork() { forks.fetch_add(1, std::memory_order_relaxed); }

// Taken in one fork handler, let go of in another.
void lock_in_flight() NO_THREAD_SAFETY_ANALYSIS { in_flight_lock.lock(); }
void unlock_in_flight() NO_THREAD_SAFETY_ANALYSIS { in_flight_lock.unlock(); }

void free_in_flight() {
    const Holding hold(in_flight_lock);
    in_flight.release();
}

// In the child of a fork, the lock held (before_fork took it, handles.cpp),
// as the analysis cannot follow.
void close_in_flight_in_child() NO_THREAD_SAFETY_ANALYSIS {
    for (const int fd : in_flight) close(fd);
    in_flight.clear();
}

int open_made(int dir, const char* name, int flags, mode_t mode, struct stat* st) {
    int fd = open_in_flight(dir, name, flags);
    if (fd < 0 && errno == EACCES && fchmodat(dir, name, mode, 0) == 0) fd = open_in_flight(dir, name, flags);
    if (fd >= 0 && !keep_mode(fd, mode, st)) {
        const int err = errno;
        close_in_flight(fd);
        errno = err;
        return -1;
    }
    return fd;
}

}  // namespace layer
