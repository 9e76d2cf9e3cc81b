// Paths inside a region's directory, and probing its FIFO: whether any
// process holds the region (TERMS: holder, probe). Calls only the layer
// below the protocol.
#include "probe.h"
#include "pause_point.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

namespace layer {

Inside inside(const char* file, const char* leaf) {
    Inside path{};
    std::snprintf(path.text, sizeof path.text, "%s/%s", file, leaf);
    return path;
}

int open_data(int place, const char* file) {
    return open_in_flight(place, inside(file, data_name).text, O_RDWR | O_NOFOLLOW);
}

// Whether any process holds the region named `file`: a read end of its FIFO
// is open (unheld also when the FIFO is gone). The write end that finds it
// held is kept in *writer (in flight): a joiner asks it later whether any
// reader is left.
Probe probe_keeping(int place, const char* file, int* writer) {
    *writer = open_in_flight(place, inside(file, fifo_name).text, O_WRONLY | O_NONBLOCK | O_NOFOLLOW);
    if (*writer >= 0) return Probe::held;
    if (errno == ENXIO || errno == ENOENT) return Probe::unheld;
    fail_errno(errno);
    return Probe::error;
}

// The same, the write end closed again.
Probe probe(int place, const char* file) {
    int writer = -1;
    const Probe seen = probe_keeping(place, file, &writer);
    if (writer >= 0) close_in_flight(writer);
    return seen;
}

// Whether any process holds the region, asked of a write end of its FIFO
// that the caller keeps: the kernel reports an error on a FIFO's write end
// that has no reader left. No descriptor is needed.
Probe probe_by(int writer) {
    struct pollfd asked {};
    asked.fd = writer;
    asked.events = POLLOUT;
    if (retry([&] { return poll(&asked, 1, 0); }) < 0) {
        fail_errno(errno);
        return Probe::error;
    }
    return (asked.revents & POLLERR) != 0 ? Probe::unheld : Probe::held;
}

// A read end of the region's FIFO: the caller holds the region. -1 with
// errno set (ENOENT: the FIFO is gone).
int open_reader(int place, const char* file) {
    return open_in_flight(place, inside(file, fifo_name).text, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
}

bool still_linked(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && st.st_nlink > 0;
}

// For asserts: whether `file`'s data in `place` is the file open as `fd`.
bool names_this_file(int place, const char* file, int fd) {
    struct stat mine {};
    struct stat named {};
    return fstat(fd, &mine) == 0 && fstatat(place, inside(file, data_name).text, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
}

}  // namespace layer
