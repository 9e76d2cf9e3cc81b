// What the walk finds (L8): every call in a place looks at the next
// directory of the walk (walk.cpp answers which) and removes it if no
// process holds it: a region by deciding on it, a building whose builder
// has gone by renaming it "-", then emptying it.
#include "decide.h"
#include "probe.h"
#include "sweep.h"
#include "pause_point.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace layer {

namespace {

// A building whose builder has gone: renamed "-" first, so that no builder
// can publish it after (L8), then emptied.
void take_building(int place, const char* building) {
    char taken[NAME_MAX + 1];
    std::snprintf(taken, sizeof taken, "-%s", building + 1);
    pause_point("walk:take");
    if (renameat(place, building, place, taken) == 0) clear_dir(place, taken);
}

// Looks at the directory `entry` that the walk came to, and removes it if
// no process holds it (L8): true if it is gone. What cannot be opened is
// left for a later pass.
bool look_at(const Place* place, const char* entry) {
    pause_point("walk:look");
    if (probe(place->dir, entry) != Probe::unheld) return false;
    if (entry[0] == '+') {
        take_building(place->dir, entry);
    } else if (entry[0] == '-') {
        clear_dir(place->dir, entry);
    } else {
        const int fd = open_data(place->dir, entry);
        struct stat st {};
        if (fd < 0 && errno == ENOENT) {
            (void)unlinkat(place->dir, entry, AT_REMOVEDIR);  // emptied, not yet removed
        } else if (fd >= 0 && fstat(fd, &st) == 0 && our_file(st, place->uid) && st.st_nlink > 0) {
            (void)decide(place->dir, entry, fd, st.st_ino);
        }
        if (fd >= 0) close_in_flight(fd);
    }
    struct stat left {};
    return fstatat(place->dir, entry, &left, AT_SYMLINK_NOFOLLOW) != 0;
}

}  // namespace

// Every call in the place ends by looking at the next directory of the walk
// other than its own region's `own` (L8). The last error stays as it was.
void walk_on(const Place* place, const char* own, const PlaceSeen* seen) {
    if (place == nullptr) return;
    const DWORD why = GetLastError();
    char entry[NAME_MAX + 1];
    long long start = 0;
    if (next_in_walk(place, own, seen, entry, &start) && look_at(place, entry)) walk_back(place, start);
    set_error(why);
}

}  // namespace layer
