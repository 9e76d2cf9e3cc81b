// A create: rounds, each of which publishes a region it built under the
// name, or joins the region that has the name (L1: a region is published
// only whole, its builder already holding it; L6: a create that meets a
// seal removes the dead region and publishes its own; L7: a change of
// effective user during a round lets go of what the round made or joined).
#include "join.h"
#include "probe.h"
#include "sweep.h"
#include "pause_point.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace layer {

namespace {

// What one round of a create came to.
enum class Round {
    done,     // *out holds the handle's region
    again,    // the region was made, removed or found dead meanwhile: look again
    removed,  // the place's directory was removed: find it again, then look
    absent,   // no region has the name
    failed,   // the last error is set
};

// What a create asks for: the region's name, its size and its protection.
struct Asked {
    const Name& name;
    off_t size;
    DWORD protection;
};

// Publishes the region built in `spare` (building it first if need be)
// under its name (L1). done: *out holds it; again: the name is taken, or no
// region could be built (*cannot_build says why): look the name up.
Round publish(const Place* place, const Asked& asked, Building* spare, HandleHold* out, DWORD* cannot_build) {
    const Name& name = asked.name;
    if (spare->dir < 0 && !build_region(place, asked.size, asked.protection, name, spare)) {
        *cannot_build = GetLastError();
        return Round::again;
    }
    pause_point("publish:rename");
    if (renameat(place->dir, spare->name, place->dir, name.file) == 0) {
        *out = hold_of(RegionSeen{place, name, spare->data, spare->ino, asked.size, asked.protection}, spare->reader,
                       -1, spare->writer);
        close_in_flight(spare->dir);
        *spare = Building{};
        return Round::done;
    }
    const int err = errno;
    if (err == EEXIST || err == ENOTEMPTY) return Round::again;  // the name is taken: join it
    if (err == ENOENT) {
        // The place was removed by hand, or a walk took the building from a
        // builder it found without its read end: build again.
        discard(place->dir, spare);
        return removed(place->dir) ? Round::removed : Round::again;
    }
    fail_errno(err == ENOTDIR ? EACCES : err);  // a name taken by something that is no region
    return Round::failed;
}

// Joins the region named `name` in the place, if there is one.
Round join_named(const Place* place, const Name& name, HandleHold* out) {
    pause_mark("create:lookup");
    const int fd = open_data(place->dir, name.file);
    if (fd < 0) {
        if (errno == ENOENT) return Round::absent;
        fail_errno(errno == ENOTDIR ? EACCES : errno);
        return Round::failed;
    }
    const Joined joined = join(place, name, fd, true, out);
    if (joined == Joined::joined) return Round::done;
    close_in_flight(fd);
    return joined == Joined::error ? Round::failed : Round::again;
}

// One round of a create in `place`. The name is most often free, so a
// region is built and published first and a name found taken is joined
// after; a region that cannot be built (a full file system, the file-size
// limit) still lets the call join the region that exists.
Round create_round(const Place* place, const Asked& asked, Building* spare, HandleHold* out, Made* made) {
    DWORD cannot_build = ERROR_SUCCESS;
    const Round published = publish(place, asked, spare, out, &cannot_build);
    if (published == Round::done) *made = Made::fresh;
    if (published != Round::again) return published;
    const Round found = join_named(place, asked.name, out);
    if (found == Round::done) *made = Made::existing;
    if (found != Round::absent) return found;
    if (cannot_build != ERROR_SUCCESS) {
        fail(cannot_build);
        return Round::failed;
    }
    return Round::again;  // its last holder removed it meanwhile
}

}  // namespace

bool region_create(const char* name, off_t size, DWORD protection, HandleHold* out, Made* made) {
    pause_mark("create:start");
    Name parsed;
    if (!parse_name(name, &parsed)) return false;
    Building spare;
    Round round = Round::again;
    const Place* place = nullptr;
    for (int i = 0; i < max_rounds && (round == Round::again || round == Round::removed); ++i) {
        const Place* now = round == Round::removed ? rediscover_place(place, true) : current_place(true);
        if (now == nullptr) {
            round = Round::failed;
            break;
        }
        if (spare.dir >= 0 && now != place) {
            const ActingAs owner(place->uid);
            discard(place->dir, &spare);
        }
        place = now;
        round = create_round(place, Asked{parsed, size, protection}, &spare, out, made);
        // Another thread changed the effective user during the round: it
        // lets go of what it made or joined, and the create goes on in the
        // new user's place (L7).
        if (geteuid() != place->uid) {
            if (round == Round::done) region_release(out);
            round = Round::again;
        }
    }
    if (spare.dir >= 0) {
        const ActingAs owner(place->uid);
        discard(place->dir, &spare);
    }
    if (round == Round::again || round == Round::removed) fail(ERROR_TIMEOUT);
    walk_on(place, round == Round::done ? parsed.file : nullptr);
    return round == Round::done;
}

}  // namespace layer
