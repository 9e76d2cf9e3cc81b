// Letting go of a hold (L5): the read end closed, then a probe; a last
// holder decides on a description of its own, and removes a directory a
// remover left emptied. Of the protocol's files it calls decide.cpp,
// probe.cpp and sweep.cpp.
#include "protocol.h"
#include "pause_point.h"

#include <cassert>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace layer {

namespace {

// A description of the released region's data file of the caller's own,
// opened by its name: -1 if the name reaches no file, or another one.
int reopen(const HandleHold& region) {
    const int fd = open_data(region.dir, region.file);
    struct stat st {};
    if (fd >= 0 && (fstat(fd, &st) != 0 || st.st_ino != region.ino)) {
        close_in_flight(fd);
        return -1;
    }
    return fd;
}

}  // namespace

void region_release(HandleHold* region) {
    assert(region->fd >= 0);
    // A region without a name has no hold: its views keep it, or nothing does.
    if (region->file[0] == '\0') {
        close_in_flight(region->fd);
        region->fd = -1;
        return;
    }
    pause_point("release:leave");
    // The handle's own description decides, unless a fork since it was
    // opened may share it with another process; then it is closed first and
    // a description of our own decides. Either way the handle's other
    // descriptors are closed first: deciding needs at most two descriptors
    // at once (the description and a probe; none if the handle keeps a
    // write end), which the handle's leave free however full the
    // descriptor table is.
    if (region->forks != forks_so_far()) {
        close_in_flight(region->fd);
        region->fd = -1;
    }
    // In the handle's own place, as its owner: the process may have changed
    // its effective user since the handle was made.
    const ActingAs owner(region->uid);
    // A kept join lock goes first: one left for a moment without its read
    // end would make the region look held by a joiner on its way (L2).
    if (region->kept >= 0) close_in_flight(region->kept);
    close_in_flight(region->reader);
    const Probe left = region->writer >= 0 ? probe_by(region->writer) : probe(region->dir, region->file);
    pause_mark("release:checked");
    if (left == Probe::unheld) {
        // Perhaps the last hold: decide (L5).
        const int fd = region->fd >= 0 ? region->fd : reopen(*region);
        if (fd >= 0) (void)decide(region->dir, region->file, fd, region->ino, region->writer);
        if (fd >= 0 && fd != region->fd) close_in_flight(fd);
        // The data file gone from the name: a remover emptied the directory
        // and may be stopped before its rmdir (L5).
        if (fd < 0) (void)unlinkat(region->dir, region->file, AT_REMOVEDIR);
    }
    for (int* fd : {&region->writer, &region->fd}) {
        if (*fd >= 0) close_in_flight(*fd);
        *fd = -1;
    }
    const Place* place = known_place(region->uid);
    if (place != nullptr && place->dir == region->dir) walk_on(place, region->file);
}

bool region_reached(const HandleHold& held) {
    if (held.file[0] == '\0' || geteuid() != held.uid) return false;
    const Place* place = known_place(held.uid);
    return place != nullptr && place->dir == held.dir;
}

}  // namespace layer
