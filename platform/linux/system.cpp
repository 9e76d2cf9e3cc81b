// The system calls the layer wraps: each retried when a signal interrupts it
// (retry, in internal.h), each descriptor it returns above the standard three
// and close-on-exec.
#include "internal.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/mman.h>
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

int open_memory() {
    return above_standard(retry([] { return memfd_create("region", MFD_CLOEXEC); }));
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
