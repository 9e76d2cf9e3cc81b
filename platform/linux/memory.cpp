// A region's memory: a new file in RAM of the region's size, every page
// reserved when it is made, so that a full file system is a failed call and
// never a SIGBUS on first touch. Named regions are made here unnamed and
// published by region.cpp; a region without a name stays a memory file.
#include "internal.h"
#include "pause_point.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace layer {
namespace {

// False with the last error set if a file of `size` bytes is over the
// process's file-size limit: the kernel would end the process with SIGXFSZ.
bool within_file_size_limit(off_t size) {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0) {
        fail_errno(errno);
        return false;
    }
    if (limit.rlim_cur != RLIM_INFINITY && static_cast<rlim_t>(size) > limit.rlim_cur) {
        fail(ERROR_FILE_TOO_LARGE);
        return false;
    }
    return true;
}

// Sizes the new file `fd` to `size` bytes, every page reserved now. ramfs
// cannot reserve, but never refuses a page. New pages are zero. The caller
// has checked the file-size limit. False with the last error set.
bool reserve(int fd, off_t size) {
    int rc = retry([&] { return fallocate(fd, 0, 0, size); });
    if (rc != 0 && errno == EOPNOTSUPP) rc = ftruncate(fd, size);
    if (rc != 0) {
        fail_errno(errno);
        return false;
    }
    return true;
}

}  // namespace

int new_region_file(int dir, off_t size, DWORD protection, const Name& name, ino_t* ino) {
    const int fd = open_in_flight(dir, ".", O_TMPFILE | O_RDWR, 0600);
    if (fd < 0) {
        fail_errno(errno);
        return -1;
    }
    pause_mark("publish:made");
    // The umask may have taken bits off the mode it was made with; only
    // then is it set again.
    struct stat st {};
    if (fstat(fd, &st) != 0 || ((st.st_mode & 07777) != 0600 && fchmod(fd, 0600) != 0)) {
        fail_errno(errno);
        close_in_flight(fd);
        return -1;
    }
    *ino = st.st_ino;
    off_t file_size = 0;
    if (!file_size_for(size, &file_size) || !within_file_size_limit(file_size) || !reserve(fd, size) ||
        !keep_record(fd, name, size, protection)) {
        close_in_flight(fd);
        return -1;
    }
    return fd;
}

bool region_create_unnamed(off_t size, DWORD protection, HandleHold* out) {
    const int fd = open_memory_in_flight();
    if (fd < 0) {
        fail_errno(errno);
        return false;
    }
    if (!within_file_size_limit(size) || !reserve(fd, size)) {
        close_in_flight(fd);
        return false;
    }
    HandleHold region;
    region.fd = fd;
    region.size = size;
    region.protection = protection;
    *out = region;
    return true;
}

}  // namespace layer
