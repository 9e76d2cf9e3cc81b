// The system calls the layer wraps: each retried when a signal interrupts it
// (retry, in internal.h), each descriptor it returns above the standard three
// and close-on-exec.
#include "internal.h"

#include <cerrno>
#include <fcntl.h>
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

}  // namespace layer
