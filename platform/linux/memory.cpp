// A region's memory and the directory it is built in: a data file in RAM of
// the region's size, every page reserved when it is made, so that a full
// file system is a failed call and never a SIGBUS on first touch; its FIFO
// beside it. A named region is built here in a directory of its own and
// published by create.cpp; a region without a name stays a memory file.
//
// A directory being built is "+" and 16 random hex digits, made with its
// FIFO and the builder's read end first, so that it is held for as long as
// its builder lives. A building given up is removed here; a region's
// directory is emptied by the removal of L3 (decide.cpp).
#include "internal.h"
#include "pause_point.h"

#include <cerrno>
#include <cstdio>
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

// A new directory "+" and 16 random hex digits in `place`, the owner's,
// open: -1 with the last error set.
int make_building_dir(const Place* place, char* name, std::size_t size) {
    for (int tries = 0; tries < 8; ++tries) {
        unsigned long long bits = 0;
        random_bytes(&bits, sizeof bits);
        std::snprintf(name, size, "+%016llx", bits);
        pause_point("build:dir");
        if (mkdirat(place->dir, name, 0700) == 0) {
            struct stat st {};
            const int dir = open_made(place->dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0700, &st);
            if (dir >= 0 && give_to(dir, st, place->uid)) return dir;
            fail_errno(errno);
            if (dir >= 0) close_in_flight(dir);
            (void)unlinkat(place->dir, name, AT_REMOVEDIR);
            return -1;
        }
        if (errno != EEXIST) break;
    }
    fail_errno(errno);
    return -1;
}

// The data file of `building`: `size` bytes, reserved, its record kept, mode
// 0600, `owner`'s. False with the last error set.
bool make_data(Building* building, uid_t owner, off_t size, DWORD protection, const Name& name) {
    building->data = open_in_flight(building->dir, data_name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (building->data < 0) {
        fail_errno(errno);
        return false;
    }
    pause_mark("build:data");
    struct stat st {};
    if (!keep_mode(building->data, 0600, &st) || !give_to(building->data, st, owner)) {
        fail_errno(errno);
        return false;
    }
    building->ino = st.st_ino;
    off_t file_size = 0;
    return file_size_for(size, &file_size) && within_file_size_limit(file_size) && reserve(building->data, size) &&
           keep_record(building->data, name, size, protection);
}

// One attempt at build_region. False with the last error set, and errno
// ENOENT if a walk took the building before its read end was open.
bool build_once(const Place* place, off_t size, DWORD protection, const Name& name, Building* out) {
    Building b;
    b.dir = make_building_dir(place, b.name, sizeof b.name);
    if (b.dir < 0) return false;
    // Held from the start: a walk takes only a building left without a
    // reader (its builder gone), or one it meets before its read end is
    // open, which is then built again.
    pause_point("build:fifo");
    if (mkfifoat(b.dir, fifo_name, 0600) == 0) {
        struct stat st {};
        b.reader = open_made(b.dir, fifo_name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW, 0600, &st);
        if (b.reader >= 0 && !give_to(b.reader, st, place->uid)) {
            const int err = errno;
            close_in_flight(b.reader);
            b.reader = -1;
            errno = err;
        }
    }
    int err = errno;
    if (b.reader >= 0) {
        b.writer = open_in_flight(b.dir, fifo_name, O_WRONLY | O_NONBLOCK | O_NOFOLLOW);
        err = 0;
    } else {
        fail_errno(err);
    }
    if (b.reader < 0 || !make_data(&b, place->uid, size, protection, name)) {
        if (err == 0) err = errno;
        discard(place->dir, &b);
        errno = err;
        return false;
    }
    *out = b;
    return true;
}

}  // namespace

bool build_region(const Place* place, off_t size, DWORD protection, const Name& name, Building* out) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (build_once(place, size, protection, name, out)) return true;
        if (errno != ENOENT || removed(place->dir)) return false;
    }
    return false;
}

void discard(int place, Building* building) {
    const DWORD why = GetLastError();
    if (building->dir >= 0) {
        (void)unlinkat(building->dir, fifo_name, 0);
        (void)unlinkat(building->dir, data_name, 0);
        close_in_flight(building->dir);
        (void)unlinkat(place, building->name, AT_REMOVEDIR);
    }
    for (int* fd : {&building->data, &building->reader, &building->writer}) {
        if (*fd >= 0) close_in_flight(*fd);
        *fd = -1;
    }
    building->dir = -1;
    set_error(why);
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
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        fail_errno(errno);
        close_in_flight(fd);
        return false;
    }
    HandleHold region;
    region.data = fd;
    region.data_id = file_id(st);
    region.size = size;
    region.protection = protection;
    *out = region;
    return true;
}

}  // namespace layer
