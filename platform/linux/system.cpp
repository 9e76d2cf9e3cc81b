// The system calls the layer wraps: each retried when a signal interrupts it
// (retry, in internal.h), each descriptor it returns above the standard three
// and close-on-exec, each mode set whatever the umask; the descriptors in
// flight and the fork count; the OFD lock calls; a thread acting as a user.
#include "internal.h"
#include "pause_point.h"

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
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

int make_private_dir(int dir, const char* name) {
    if (mkdirat(dir, name, 0700) != 0) return -1;
    if (fchmodat(dir, name, 0700, 0) != 0) {  // the umask may have taken bits
        const int err = errno;
        (void)unlinkat(dir, name, AT_REMOVEDIR);
        errno = err;
        return -1;
    }
    return 0;
}

bool keep_mode(int fd, mode_t mode, struct stat* st) {
    struct stat own {};
    if (st == nullptr) st = &own;
    if (fstat(fd, st) != 0) return false;
    return (st->st_mode & 07777) == mode || fchmod(fd, mode) == 0;
}

int open_made(int dir, const char* name, int flags, mode_t mode) {
    int fd = open_in_flight(dir, name, flags);
    if (fd < 0 && errno == EACCES && fchmodat(dir, name, mode, 0) == 0) fd = open_in_flight(dir, name, flags);
    if (fd >= 0 && !keep_mode(fd, mode)) {
        const int err = errno;
        close_in_flight(fd);
        errno = err;
        return -1;
    }
    return fd;
}

void random_bytes(void* out, std::size_t size) {
    if (pause_random(out, size)) return;  // a test build replaying a run
    auto* bytes = static_cast<unsigned char*>(out);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = getrandom(bytes + got, size - got, GRND_NONBLOCK);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got == size) return;
    // No entropy to be had yet (early in a boot), or no getrandom: names
    // made from this only need to differ from one another.
    static std::atomic<unsigned long long> counter{0};
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    unsigned long long mix =
        static_cast<unsigned long long>(now.tv_nsec) ^ (static_cast<unsigned long long>(now.tv_sec) << 30) ^
        (static_cast<unsigned long long>(getpid()) << 40) ^ counter.fetch_add(1) * 0x9E3779B97F4A7C15ULL;
    for (std::size_t i = got; i < size; ++i) {
        mix ^= mix >> 29;
        mix *= 0xBF58476D1CE4E5B9ULL;
        bytes[i] = static_cast<unsigned char>(mix >> 56);
    }
}

long read_entries(int fd, void* buffer, std::size_t size) {
    return retry([&] { return syscall(SYS_getdents64, fd, buffer, size); });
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
    return open_recorded([] { return above_standard(retry([] { return memfd_create("region", MFD_CLOEXEC); })); });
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
