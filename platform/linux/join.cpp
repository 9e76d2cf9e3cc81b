// Joining: a call that found a region's data file takes a hold of it, or
// finds it dead. Keeps L2 (the join lock only after the region was seen
// held, kept until the read end is open), L4 (a joiner that sees a decider
// announced keeps its join lock for its whole hold) and L6 (a create that
// meets a seal decides on the region itself).
#include "decide.h"
#include "join.h"
#include "lock.h"
#include "probe.h"
#include "pause_point.h"

#include <cassert>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace layer {

// The data file lies in the place, on its device.
HandleHold hold_of(const RegionSeen& seen, int reader, int kept, int writer) {
    HandleHold region;
    region.data = seen.data;
    region.reader = reader;
    region.join_lock = kept;
    region.writer = writer;
    region.place = seen.place;
    region.data_id = FileId{seen.place->id.dev, seen.ino, S_IFREG};
    struct stat fifo {};
    if (fstat(reader, &fifo) == 0) region.fifo_id = file_id(fifo);
    region.size = seen.size;
    region.protection = seen.protection;
    std::memcpy(region.file, seen.name.file, sizeof region.file);
    region.forks = forks_so_far();
    return region;
}

namespace {

// Holding the join lock on `fd`, having just opened its read end: if a
// decider is announced, keeps the join lock on a description of its own for
// the whole hold (L4), and sets *kept to it; else sets *kept to -1. Either
// way the join lock on `fd` is dropped. False with the last error set.
bool keep_join_lock_if_announced(int place, const char* file, int fd, int* kept) {
    pause_mark("join:held");
    *kept = -1;
    const int seen = lock_seen(fd, decide_byte);
    bool ok = seen >= 0;
    if (ok && seen != F_UNLCK) {
        // Holding the join lock, the name reaches this region (L3).
        *kept = open_data(place, file);
        if (*kept < 0) {
            fail_errno(errno);
            ok = false;
        } else if (set_lock(*kept, F_RDLCK, join_range, to_the_end) != 0) {
            fail_errno(errno);  // no seal can be taken while ours is held
            close_in_flight(*kept);
            *kept = -1;
            ok = false;
        }
        assert(*kept < 0 || names_this_file(place, file, *kept));
    }
    unlock(fd, join_range, to_the_end);
    return ok;
}

// Lets go of the hold just taken (the read end `reader`) of the region
// `seen` by a call that then fails, as a release does (L5), deciding on the
// caller's own description. The last error stays as it was.
void let_go(const RegionSeen& seen, int reader) {
    const DWORD why = GetLastError();
    close_in_flight(reader);
    if (probe(seen.place->dir, seen.name.file) == Probe::unheld) {
        (void)decide(seen.place->dir, seen.name.file, seen.data, seen.ino);
    }
    set_error(why);
}

// Holding the join lock on the region `seen` and the read end `reader` it
// has just opened, a joiner ends its join (L4): *out is the handle's
// region. False with the last error set and the hold let go. `writer`, if
// not -1, is a write end of the FIFO the caller keeps (closed here if the
// join fails).
bool finish_join(const RegionSeen& seen, int reader, int writer, HandleHold* out) {
    int kept = -1;
    if (!keep_join_lock_if_announced(seen.place->dir, seen.name.file, seen.data, &kept)) {
        if (writer >= 0) close_in_flight(writer);
        let_go(seen, reader);
        return false;
    }
    *out = hold_of(seen, reader, kept, writer);
    return true;
}

// Having seen the region held (its write end kept in `writer`), takes the
// join lock and a read end (L2). joined: *out holds it; sealed: a remover
// was first; dead: it was removed before the lock.
Joined hold_seen(const RegionSeen& seen, int writer, HandleHold* out) {
    pause_point("join:lock");
    const int fd = seen.data;
    int err = 0;
    int reader = -1;
    if (set_lock(fd, F_RDLCK, join_range, to_the_end) != 0) {
        err = errno;
    } else if (!still_linked(fd)) {
        err = ENOENT;  // removed before the lock: the name is another region's now
        unlock(fd, join_range, to_the_end);
    } else if ((reader = open_reader(seen.place->dir, seen.name.file)) < 0) {
        err = errno;
        unlock(fd, join_range, to_the_end);
    }
    if (reader < 0) {
        if (writer >= 0) close_in_flight(writer);
        if (lost_race(err)) return Joined::sealed;  // a remover sealed it first
        if (err == ENOENT) return Joined::dead;     // removed before our lock (L3)
        fail_errno(err);
        return Joined::error;
    }
    assert(names_this_file(seen.place->dir, seen.name.file, fd));
    return finish_join(seen, reader, writer, out) ? Joined::joined : Joined::error;
}

}  // namespace

// Joins the region whose data file is open as `fd`, found as `name` in the
// place (L2), or, finding it dead, removes its names (L4). A create that
// meets a seal decides on the region itself (L6); an open reports it as
// sealed. On joining, *out is the handle's region; on any other outcome the
// description holds no lock.
Joined join(const Place* place, const Name& name, int fd, bool create, HandleHold* out) {
    pause_mark("join:opened");
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        fail_errno(errno);
        return Joined::error;
    }
    if (!our_file(st, place->uid)) {
        fail(ERROR_ACCESS_DENIED);
        return Joined::error;
    }
    if (st.st_nlink == 0) return Joined::dead;  // its remover came first
    off_t size = st.st_size;
    DWORD protection = 0;
    if (!made_for(fd, name, &size, &protection)) return Joined::error;  // another name's file
    const RegionSeen region{place, name, fd, st.st_ino, size, protection};
    for (int round = 0; round < max_rounds; ++round) {
        int writer = -1;  // kept if the probe finds the region held
        pause_point("join:probe");
        const Probe seen = probe_keeping(place->dir, name.file, &writer);
        if (seen == Probe::error) return Joined::error;
        if (seen == Probe::unheld) {
            // No holder: decide. A region found joinable has a holder by
            // now, or a joiner on its way to holding it whose hold counts as
            // made (L2): it is joined too, without waiting for that joiner.
            const Decided decided = decide(place->dir, name.file, fd, st.st_ino);
            if (decided == Decided::removed) return Joined::dead;
            if (decided == Decided::error) return Joined::error;
        }
        const Joined joined = hold_seen(region, writer, out);
        if (joined != Joined::sealed || !create) return joined;
        // A seal in a create's way: decide again, which removes the region;
        // unless its remover has removed it already and the name is another
        // region's now (the seal stays until that remover goes on): look the
        // name up again (L6).
        if (!still_linked(fd)) return Joined::dead;
    }
    fail(ERROR_TIMEOUT);
    return Joined::error;
}

}  // namespace layer
