// The system calls the layer wraps: each retried when a signal interrupts it
// (retry, in system.h), each descriptor it returns above the standard three
// and close-on-exec, each mode set whatever the umask; a thread acting as a
// user. Calls only the system, the last-error slot
// (error.cpp) and, in test builds, the pause points' random bytes.
#include "error.h"
#include "system.h"
#include "pause_point.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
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

bool give_to(int fd, const struct stat& st, uid_t owner) {
    return st.st_uid == owner || fchown(fd, owner, static_cast<gid_t>(-1)) == 0;
}

bool give_entry_to(int dir, const char* name, uid_t owner) {
    struct stat st {};
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return st.st_uid == owner || fchownat(dir, name, owner, static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW) == 0;
}

int make_private_dir(int dir, const char* name, uid_t owner) {
    if (mkdirat(dir, name, 0700) != 0) return -1;
    // The umask may have taken bits, and another thread's change of user
    // may have made it another user's.
    if (fchmodat(dir, name, 0700, 0) != 0 || !give_entry_to(dir, name, owner)) {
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

namespace {

// A change of a thread's file-system user clears the process's
// parent-death signal, as any change of its credentials does: the host's
// is given back after each change, so that acting as a place's owner
// changes nothing of the host's.
void change_fsuid(uid_t uid, int death_signal) {
    (void)setfsuid(uid);
    if (death_signal > 0) (void)prctl(PR_SET_PDEATHSIG, death_signal);
}

int death_signal_now() {
    int signal = 0;
    return prctl(PR_GET_PDEATHSIG, &signal) == 0 ? signal : 0;
}

}  // namespace

ActingAs::ActingAs(uid_t uid) noexcept {
    // setfsuid answers with the thread's file-system user before the call,
    // whether or not the call changed it; an invalid uid changes nothing.
    const int current = setfsuid(static_cast<uid_t>(-1));
    if (current == static_cast<int>(uid)) return;
    death_signal_ = death_signal_now();
    change_fsuid(uid, death_signal_);
    if (setfsuid(static_cast<uid_t>(-1)) == static_cast<int>(uid)) previous_ = current;
}

ActingAs::~ActingAs() {
    if (previous_ >= 0) change_fsuid(static_cast<uid_t>(previous_), death_signal_);
}

FileId file_id(const struct stat& st) { return FileId{st.st_dev, st.st_ino, st.st_mode & S_IFMT}; }

bool still_opens(int fd, const FileId& id, struct stat* seen) {
    struct stat own {};
    struct stat& st = seen != nullptr ? *seen : own;
    if (fd < 0 || fstat(fd, &st) != 0) return false;
    return st.st_dev == id.dev && st.st_ino == id.ino && (st.st_mode & S_IFMT) == id.type;
}

bool removed(int dir) {
    struct stat st {};
    return fstat(dir, &st) == 0 && st.st_nlink == 0;
}

bool our_file(const struct stat& st, uid_t uid) {
    return S_ISREG(st.st_mode) && st.st_uid == uid && (st.st_mode & 07777) == 0600;
}

bool our_dir(const struct stat& st, uid_t uid) {
    return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 07777) == 0700;
}

}  // namespace layer
