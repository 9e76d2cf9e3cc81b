// Letting go of a hold (L5): the read end closed, then a probe; a last
// holder decides on a description of its own, and removes a directory a
// remover left emptied.
#include "decide.h"
#include "probe.h"
#include "sweep.h"
#include "pause_point.h"

#include <cassert>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace layer {

namespace {

// A description of the released region's data file of the caller's own,
// opened by its name in `place`: -1 if the name reaches no file, or another
// one.
int reopen(const Place* place, const HandleHold& region) {
    const int fd = open_data(place->dir, region.file);
    struct stat st {};
    if (fd >= 0 && (fstat(fd, &st) != 0 || st.st_ino != region.data_id.ino)) {
        close_in_flight(fd);
        return -1;
    }
    return fd;
}

// The place the released region is named in, as the process now has it,
// its directory checked (what the check saw in *seen): null if the process
// cannot reach it any more (it was removed by hand, or found again as
// another directory). The last error stays as it was.
const Place* place_now(const HandleHold& region, PlaceSeen* seen) {
    const DWORD why = GetLastError();
    const Place* place = current_place_of(region.place->uid, false, seen);
    set_error(why);
    return place != nullptr && place->id == region.place->id ? place : nullptr;
}

// The same without a system call, for the walk, which checks the directory
// itself: null if the process knows no such place any more.
const Place* place_known(const HandleHold& region) {
    const Place* place = known_place(region.place->uid);
    return place != nullptr && place->id == region.place->id ? place : nullptr;
}

// Closes the descriptor `*fd` (if any) and forgets it.
void close_kept(int* fd) {
    if (*fd >= 0) close_in_flight(*fd);
    *fd = -1;
}

}  // namespace

void forget_lost(HandleHold* region) {
    for (int* fd : {&region->data, &region->join_lock}) {
        if (*fd >= 0 && !still_opens(*fd, region->data_id)) *fd = -1;
    }
    for (int* fd : {&region->reader, &region->writer}) {
        if (*fd >= 0 && !still_opens(*fd, region->fifo_id)) *fd = -1;
    }
}

void region_release(HandleHold* region) {
    // A region without a name has no hold: its views keep it, or nothing does.
    if (region->place == nullptr) {
        close_kept(&region->data);
        return;
    }
    pause_point("release:leave");
    // The handle's own description decides, unless a fork since it was
    // opened may share it with another process (or the host closed it);
    // then it is closed first and a description of our own decides. Either
    // way the handle's other descriptors are closed first: deciding needs at
    // most two descriptors at once (the description and a probe; none if the
    // handle keeps a write end), which the handle's leave free however full
    // the descriptor table is.
    if (region->forks != forks_so_far()) close_kept(&region->data);
    // In the handle's own place, as its owner: the process may have changed
    // its effective user since the handle was made.
    const ActingAs owner(region->place->uid);
    // A kept join lock goes first: one left for a moment without its read
    // end would make the region look held by a joiner on its way (L2).
    close_kept(&region->join_lock);
    close_kept(&region->reader);
    // The place is checked only where it is used: a release that finds the
    // region still held by its kept write end leaves the check to its walk.
    PlaceSeen seen;
    const Place* place = nullptr;
    Probe left = Probe::error;
    if (region->writer >= 0) {
        left = probe_by(region->writer);
        if (left == Probe::unheld) place = place_now(*region, &seen);
    } else {
        place = place_now(*region, &seen);
        if (place != nullptr) left = probe(place->dir, region->file);
    }
    pause_mark("release:checked");
    bool gone = false;  // the region's directory, removed by this release
    if (left == Probe::unheld && place != nullptr) {
        // Perhaps the last hold: decide (L5).
        const int fd = region->data >= 0 ? region->data : reopen(place, *region);
        if (fd >= 0) {
            gone = decide(place->dir, region->file, fd, region->data_id.ino, region->writer) == Decided::removed;
        }
        if (fd >= 0 && fd != region->data) close_in_flight(fd);
        // The data file gone from the name: a remover emptied the directory
        // and may be stopped before its rmdir (L5).
        if (fd < 0) gone = unlinkat(place->dir, region->file, AT_REMOVEDIR) == 0;
    }
    close_kept(&region->writer);
    close_kept(&region->data);
    // The walk counts the region out only where it is counted: in what the
    // check before it was removed saw, or in the place now while it is
    // still there (L8). A release that made no check leaves it to the walk.
    if (place != nullptr) {
        walk_on(place, seen.known || !gone ? region->file : nullptr, &seen);
    } else {
        walk_on(place_known(*region), region->file);
    }
}

bool region_reached(const HandleHold& held) {
    if (held.place == nullptr || geteuid() != held.place->uid) return false;
    const Place* place = known_place(held.place->uid);
    return place != nullptr && place->id == held.place->id;
}

}  // namespace layer
