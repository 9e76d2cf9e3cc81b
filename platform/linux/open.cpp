// An open: one look of the name in the user's place, and a join of the
// region found there; a second look only after the place was found
// removed. A region being removed is not there (L4, L6).
#include "join.h"
#include "probe.h"
#include "sweep.h"
#include "pause_point.h"

#include <cerrno>
#include <unistd.h>

namespace layer {

bool region_open(const char* name, HandleHold* out) {
    // The user it serves: the effective user it begins as, whatever another
    // thread makes the process meanwhile.
    const uid_t user = geteuid();
    pause_mark("open:start");
    Name parsed;
    if (!parse_name(name, &parsed)) return false;
    // What the check of the place saw: the walk's count of its directories,
    // this region's among them where it joins one that was there then. (One
    // made after the check and joined is counted out of a count that lacks
    // it: that call takes no step, as two calls at once may pass a name over,
    // W2.)
    PlaceSeen seen;
    const Place* place = current_place_of(user, false, &seen);
    // A second look only after the place was found removed.
    for (int attempt = 0; place != nullptr && attempt < 2; ++attempt) {
        pause_point("open:lookup");
        const int fd = open_data(place->dir, parsed.file);
        if (fd < 0) {
            const int err = errno;
            if (err == ENOENT && removed(place->dir)) {
                place = rediscover_place(place, false);
                seen.known = false;
                continue;
            }
            fail_errno(err == ENOTDIR ? ENOENT : err);  // no region has the name
            break;
        }
        const Joined joined = join(place, parsed, fd, false, out);
        if (joined == Joined::joined) {
            walk_on(place, parsed.file, &seen);
            return true;
        }
        close_in_flight(fd);
        if (joined != Joined::error) fail(ERROR_FILE_NOT_FOUND);  // dead, or being removed
        break;
    }
    walk_on(place, nullptr, &seen);
    return false;
}

}  // namespace layer
