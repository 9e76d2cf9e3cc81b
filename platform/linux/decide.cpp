// Deciding: whether a region found with no holder is dead, and, if it is,
// removing its names. Keeps L3 (names removed only by a remover, through
// the region's own directory) and L4 (only a decider, announced, probing,
// then sealed, finds a region dead).
#include "decide.h"
#include "lock.h"
#include "probe.h"
#include "pause_point.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace layer {

// Through a descriptor of the region's own directory (L3), the FIFO
// first, then the data file, and the directory by rmdir.
void clear_dir(int place, const char* name, ino_t ino) {
    const int dir = open_in_flight(place, name, O_PATH | O_DIRECTORY | O_NOFOLLOW);
    if (dir >= 0) {
        struct stat st {};
        const bool same = ino == 0 || (fstatat(dir, data_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_ino == ino);
        if (same) {
            pause_point("remove:fifo");
            (void)unlinkat(dir, fifo_name, 0);
            pause_mark("remove:data");
            (void)unlinkat(dir, data_name, 0);
        }
        close_in_flight(dir);
    }
    pause_mark("remove:dir");
    (void)unlinkat(place, name, AT_REMOVEDIR);
}

namespace {

// Announced, having found no holder: seals the first free byte of the join
// range and removes the names (L3, L4, L6).
Decided seal_and_remove(int place, const char* file, int fd, ino_t ino) {
    off_t byte = join_range;
    for (int attempt = 0; attempt < max_rounds; ++attempt) {
        pause_point("decide:seal");
        if (set_lock(fd, F_WRLCK, byte) == 0) {
            pause_mark("decide:sealed");
            clear_dir(place, file, ino);
            unlock(fd, byte);
            return Decided::removed;
        }
        if (!lost_race(errno)) {
            fail_errno(errno);
            return Decided::error;
        }
        const int seen = lock_seen(fd, byte);
        if (seen < 0) return Decided::error;
        if (seen == F_RDLCK) return Decided::joinable;  // a joiner saw it held (L2)
        if (seen == F_WRLCK) ++byte;                    // another remover's seal
    }
    fail(ERROR_TIMEOUT);
    return Decided::error;
}

}  // namespace

// Decides whether the region of the data file open as `fd` is dead, and if
// it is, removes its names (L4). `fd` is the caller's own description of the
// file, never a handle's: a fork may share a handle's with another process.
// `writer`, if not -1, is a write end of the region's FIFO to probe by.
Decided decide(int place, const char* file, int fd, ino_t ino, int writer) {
    pause_point("decide:announce");
    if (set_lock(fd, F_RDLCK, decide_byte) != 0) {
        fail_errno(errno);
        return Decided::error;
    }
    Decided decided = Decided::error;
    switch (writer >= 0 ? probe_by(writer) : probe(place, file)) {
        case Probe::held:
            decided = Decided::joinable;
            break;
        case Probe::unheld:
            decided = seal_and_remove(place, file, fd, ino);
            break;
        case Probe::error:
            break;
    }
    unlock(fd, decide_byte);
    return decided;
}

}  // namespace layer
