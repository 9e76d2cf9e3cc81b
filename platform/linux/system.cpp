// The system calls the layer wraps: each retried when a signal interrupts it
// (retry, in internal.h), each descriptor it returns above the standard three
// and close-on-exec; the descriptors in flight; the OFD lock calls; a
// thread acting as a user.
#include "internal.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace layer {

int above_standard(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int err = errno;
    close(fd);
    errno = err;
    return high;
}

int open_at(int dir, const char* path, int flags, mode_t mode) {
    return above_standard(retry([&] { return openat(dir, path, flags | O_CLOEXEC, mode); }));
}

int make_private_fifo(int dir, const char* name) {
    if (mkfifoat(dir, name, 0600) != 0) return -1;
    if (fchmodat(dir, name, 0600, 0) != 0) {  // the umask may have taken bits
        const int err = errno;
        (void)unlinkat(dir, name, 0);
        errno = err;
        return -1;
    }
    return 0;
}

int open_memory() {
    return above_standard(retry([] { return memfd_create("region", MFD_CLOEXEC); }));
}

namespace {

std::mutex in_flight_lock;
Immortal<std::vector<int>> in_flight_table;
std::vector<int>& in_flight = *in_flight_table;

// Records `fd`; the caller holds in_flight_lock. False if memory is short.
bool record(int fd) {
    try {
        in_flight.push_back(fd);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void forget(int fd) {
    const auto it = std::find(in_flight.begin(), in_flight.end(), fd);
    if (it != in_flight.end()) in_flight.erase(it);
}

template <typename Open>
int open_recorded(Open open) {
    const std::lock_guard<std::mutex> hold(in_flight_lock);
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
    return open_recorded([] { return open_memory(); });
}

void close_in_flight(int fd) {
    const std::lock_guard<std::mutex> hold(in_flight_lock);
    forget(fd);
    close(fd);
}

void own_in_flight(int fd) {
    if (fd < 0) return;
    const std::lock_guard<std::mutex> hold(in_flight_lock);
    forget(fd);
}

void put_in_flight(int fd) {
    if (fd < 0) return;
    const std::lock_guard<std::mutex> hold(in_flight_lock);
    // Short of memory, it stays unrecorded: only a fork in the moment before
    // its release closes it could then give a child a copy.
    (void)record(fd);
}

namespace {

// A process's presence in each place it holds regions in: one read end of
// the place's FIFO, and how many of its holds are there. Under
// in_flight_lock, so that a fork copies it whole with the descriptors.
struct Presence {
    int dir;
    int fd;
    long holds;
};
Immortal<std::vector<Presence>> presence_table;
std::vector<Presence>& presences = *presence_table;

}  // namespace

void hold_presence(int dir, const char* fifo) {
    const std::lock_guard<std::mutex> hold(in_flight_lock);
    for (Presence& p : presences) {
        if (p.dir == dir) {
            ++p.holds;
            return;
        }
    }
    constexpr int read_end = O_RDONLY | O_NONBLOCK | O_NOFOLLOW;
    int fd = open_at(dir, fifo, read_end);
    if (fd < 0 && errno == ENOENT && make_private_fifo(dir, fifo) == 0) fd = open_at(dir, fifo, read_end);
    if (fd < 0) return;  // a presence only spares sweeps: without it, the place is swept more often
    try {
        presences.push_back({dir, fd, 1});
    } catch (const std::bad_alloc&) {
        close(fd);
    }
}

bool drop_presence(int dir) {
    const std::lock_guard<std::mutex> hold(in_flight_lock);
    for (auto it = presences.begin(); it != presences.end(); ++it) {
        if (it->dir == dir) {
            if (--it->holds > 0) return false;
            close(it->fd);
            presences.erase(it);
            return true;
        }
    }
    return true;  // it had none: its last hold there, as far as the place can tell
}

namespace {

// The kernel's record for each entry, as getdents64 fills a buffer.
struct Entry {
    ino64_t ino;
    off64_t next;
    unsigned short length;
    unsigned char type;
    char name[1];
};

bool dot_or_dot_dot(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

// The directory's user attribute that keeps a DirectoryWalk's position.
constexpr const char* walk_attribute = "user.walk";

}  // namespace

// The descriptors these read through are in flight while open, as every
// descriptor of a call's is: a child forked meanwhile closes them.
DirectoryListing::DirectoryListing(int dir) : fd_(open_in_flight(dir, ".", O_RDONLY | O_DIRECTORY)) {}

DirectoryListing::~DirectoryListing() {
    if (fd_ >= 0) close_in_flight(fd_);
}

const char* DirectoryListing::next(unsigned char* type) {
    while (fd_ >= 0) {
        if (at_ >= filled_) {
            filled_ = retry([&] { return syscall(SYS_getdents64, fd_, buffer_, sizeof buffer_); });
            at_ = 0;
            if (filled_ <= 0) return nullptr;  // the end, or an error
        }
        const auto* entry = reinterpret_cast<const Entry*>(buffer_ + at_);
        at_ += entry->length;
        if (!dot_or_dot_dot(entry->name)) {
            *type = entry->type;
            return entry->name;
        }
    }
    return nullptr;
}

bool DirectoryWalk::refill(int dir) {
    at_ = 0;
    filled_ = 0;
    const int fd = open_in_flight(dir, ".", O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    long got = -1;
    if (lseek(fd, static_cast<off_t>(resume_), SEEK_SET) >= 0) {
        got = retry([&] { return syscall(SYS_getdents64, fd, buffer_, sizeof buffer_); });
    }
    close_in_flight(fd);
    if (got <= 0) {
        resume_ = 0;  // the end of a pass, or an error: the next starts from the top
        return false;
    }
    filled_ = got;
    return true;
}

bool DirectoryWalk::next(int dir, bool (*wanted)(const char* name, unsigned char type), char* name, std::size_t size,
                         unsigned char* type) {
    const std::unique_lock<std::mutex> hold(lock_, std::try_to_lock);
    if (!hold.owns_lock()) return false;
    // Another process moved the walk on since: from there, read anew.
    long long shared = 0;
    if (fgetxattr(dir, walk_attribute, &shared, sizeof shared) == sizeof shared && shared != resume_) {
        resume_ = shared;
        at_ = filled_;
    }
    bool found = false;
    for (int reads = 0; !found;) {
        // One read of the directory a call at most.
        if (at_ >= filled_ && (reads++ > 0 || !refill(dir))) break;
        const auto* entry = reinterpret_cast<const Entry*>(buffer_ + at_);
        at_ += entry->length;
        resume_ = entry->next;
        const std::size_t length = std::strlen(entry->name);
        if (dot_or_dot_dot(entry->name) || length >= size || !wanted(entry->name, entry->type)) continue;
        std::memcpy(name, entry->name, length + 1);
        *type = entry->type;
        found = true;
    }
    // Where the file system keeps no such attribute, the walk stays this
    // process's own.
    (void)fsetxattr(dir, walk_attribute, &resume_, sizeof resume_, 0);
    return found;
}

namespace {
std::atomic<unsigned long> forks{0};
}  // namespace

unsigned long forks_so_far() { return forks.load(std::memory_order_relaxed); }

void count_fork() { forks.fetch_add(1, std::memory_order_relaxed); }

void lock_in_flight() { in_flight_lock.lock(); }
void unlock_in_flight() { in_flight_lock.unlock(); }

void close_in_flight_in_child() {
    for (const int fd : in_flight) close(fd);
    in_flight.clear();
}

namespace {

struct flock lock_request(short type, off_t start, off_t length) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = length;
    return fl;
}

}  // namespace

int set_lock(int fd, short type, off_t start, off_t length) {
    struct flock fl = lock_request(type, start, length);
    return fcntl(fd, F_OFD_SETLK, &fl);
}

void unlock(int fd, off_t start, off_t length) {
    // Unlocking on an open descriptor of our own cannot fail.
    [[maybe_unused]] const int rc = set_lock(fd, F_UNLCK, start, length);
    assert(rc == 0);
}

bool lost_race(int err) { return err == EAGAIN || err == EACCES; }

int lock_seen(int fd, off_t byte) {
    struct flock fl = lock_request(F_WRLCK, byte, 1);
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) {
        fail_errno(errno);
        return -1;
    }
    return fl.l_type;
}

int wait_for_lock(int fd, short type, off_t byte, std::chrono::milliseconds limit) {
    // Asked again and again, sleeping a little longer each time, rather than
    // F_OFD_SETLKW: a blocking wait has no time limit of its own.
    struct flock fl = lock_request(type, byte, 1);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto nap = std::chrono::microseconds(20);
    for (;;) {
        if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
        if (!lost_race(errno)) return -1;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            errno = ETIMEDOUT;
            return -1;
        }
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
        const auto sleep_for = std::min(nap, left);
        struct timespec ts {};
        ts.tv_sec = static_cast<time_t>(sleep_for.count() / 1000000);
        ts.tv_nsec = static_cast<long>(sleep_for.count() % 1000000) * 1000;
        (void)clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);  // an EINTR only shortens a nap
        nap = std::min(nap * 2, std::chrono::microseconds(5000));
    }
}

ActingAs::ActingAs(uid_t uid) noexcept {
    // setfsuid answers with the thread's file-system user before the call,
    // whether or not the call changed it; an invalid uid changes nothing.
    const int current = setfsuid(static_cast<uid_t>(-1));
    if (current == static_cast<int>(uid)) return;
    (void)setfsuid(uid);
    if (setfsuid(static_cast<uid_t>(-1)) == static_cast<int>(uid)) previous_ = current;
}

ActingAs::~ActingAs() {
    if (previous_ >= 0) (void)setfsuid(static_cast<uid_t>(previous_));
}

}  // namespace layer
