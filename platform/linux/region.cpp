// A region's lifetime: who holds it, how a call comes to hold it and lets
// go, and the one way a region is found dead and its names removed.
//
// TERMS
//   place     the user's directory (place.cpp).
//   region    a directory in the place under the region's file name
//             (name.cpp), holding two names: "data", the region's bytes and
//             its record, and "fifo", the region's FIFO. Its read ends keep
//             the region alive: the kernel counts them, and closes a
//             process's own however the process ends.
//   building  a directory "+" and 16 hex digits: a region being built, not
//             yet published under its name (memory.cpp); "-" and the same
//             digits once a walk has taken it from a builder that died.
//   holder    a process with a read end of the FIFO open. A forked child
//             shares its parent's, so each hold outlasts a fork unchanged.
//   probe     an open of the FIFO for writing, without blocking: it fails
//             with ENXIO exactly when the region has no holder. A holder
//             keeps the write end its probe found (or its builder opened),
//             and asks it later (poll: an error once no reader is left).
//   description  an open file description of the data file (what an open
//             makes; an OFD lock belongs to one). Each handle keeps one, for
//             its views, that a fork may share; the locks below are taken on
//             descriptions of a call's own, never on a handle's.
//   locks     OFD locks on the data file, each asked for without waiting
//             and held only within one call (with one exception, L4). A
//             remover lets go of its own at once, though the file has no
//             name left: a view may keep its description open, and a create
//             that opened the file before it lost its name must find it
//             unsealed to see that it lost it (L6):
//     announcement  a read lock on byte 0: a decider is deciding;
//     join lock     a read lock on every byte from 1 on;
//     seal          a write lock on one byte from 1 on, the first that no
//                   other seal holds.
//   The roles a call plays, each for part of the call:
//     creator   builds a region and publishes it, its read end already open;
//     joiner    holds the join lock from seeing an existing region held
//               until its own read end is open;
//     decider   found the region with no holder (a last holder letting go,
//               a lookup of its name, or a walk) and holds the announcement
//               while it decides whether the region is dead;
//     remover   a decider that sealed the region, while it removes its
//               names.
//   dead      a published region that has no holder and no joiner on its way.
//
// LOCK CHART (what each role takes on the data file, when, and what a lock
// it cannot take means; no lock is ever waited for)
//   role     byte 0 (announcement)   bytes 1.. (join range)
//   joiner   -                       read, from a held probe to its open
//                                    read end; kept all its hold if a
//                                    decider is announced (L4). Refused:
//                                    a seal, the region is dead.
//   decider  read, for its decision  -
//   remover  (as decider)            write on one byte, the first free
//                                    one; refused by a read lock: a joiner
//                                    is on its way, the region lives;
//                                    refused by a write lock: another
//                                    remover's, so the next byte.
//
// INVARIANTS (every path below keeps them; the explorer checks them)
//   L1  A region is published only whole: its builder renames its building,
//       data sized, reserved, its record kept, its modes set and its own
//       read end of the FIFO open, to the region's name, which succeeds only
//       where no region has the name, or where the one there has been
//       emptied. So a region is held from the moment it has a name, no call
//       ever meets one half made, and a name is never taken from a region
//       that has not been removed.
//   L2  A joiner takes the join lock only after it has seen the region held,
//       or seen the join lock of a joiner that saw it held, and keeps it
//       until its own read end is open. A seal needs the whole join range
//       free of read locks, so no one seals while a joiner is between what it
//       saw and its hold; and a joiner stopped there holds no one up, since
//       the region counts as held.
//   L3  Only a remover removes names, and only through a descriptor of the
//       region's own directory, whose data file it checks is the one it
//       sealed: the FIFO first, then the data file; the directory goes by
//       rmdir (the remover's, or a last holder's, L5), which removes it
//       only once it is empty, or by a creator's rename over it, which
//       takes only an empty one. So a name is never
//       removed from a newer region, a joiner that holds the join lock on a
//       data file still linked finds that region's FIFO under the name, and
//       one that finds no FIFO holds nothing: the region was removed before
//       its lock.
//   L4  Only a decider finds a region dead: it announces itself, probes,
//       then seals without waiting, and only then removes the names. A
//       joiner or creator that has opened its read end and sees a decider
//       announced keeps its join lock until its own release, on a
//       description of its own that no view shares. So a seal succeeds only
//       if no one became a holder after the decider's probe, and a region
//       found dead stays dead: it loses its names before anyone joins it.
//   L5  A holder lets go by closing its read end, then probes; finding no
//       holder left, it decides on a description of its own: its handle's,
//       if no fork since it was opened can have given it to another
//       process, else one it opens. If the data file has already left the
//       name, a remover emptied the directory and may be stopped before its
//       rmdir: the holder removes the directory itself, so nothing of the
//       region is left once its last release returns. Two last holders
//       letting go at once may each see the other deciding and leave a dead
//       region, as may a holder killed anywhere; the next call of its name,
//       or the walk, removes it. With L1 to L4: at most one live region per
//       name, and while a handle is open its name reaches its region.
//   L6  No call waits for another process. Every lock is asked for without
//       waiting; an open that meets a seal reports no region, as if it came
//       first; a create that meets one decides on the region itself, seals
//       the next byte, removes the region as a remover does, and publishes
//       its own in its place. So a process stopped anywhere, a remover
//       included, holds no other call up.
//   L7  If the effective user changed during a round of a create (another
//       thread), the round lets go of what it made or joined, as its
//       place's owner and as a release does, and the create goes on in the
//       new user's place.
//   L8  Every call in a place that holds other directories looks at the
//       next one of the walk (walk.cpp), and, if no process holds it,
//       removes it: a region by deciding on it as a last holder does (L4), a
//       building by renaming it "-" first (only a "+" name is ever
//       published, so no builder publishes it after that), then emptying
//       it. So once holders die, at most as many further calls in the place
//       as it holds directories free what they held, names and memory.
//
// The file, top to bottom: paths and probing; deciding; joining; what the
// walk finds; the rounds of a create and the one look of an open; release.
#include "internal.h"
#include "pause_point.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace layer {
namespace {

// Each lost race means another process made, joined or removed the region
// in the meantime; a call that loses this many in a row gives up.
constexpr int max_rounds = 1000;

// The lock chart's bytes (above).
constexpr off_t decide_byte = 0;
constexpr off_t join_range = 1;
constexpr off_t to_the_end = 0;

// ---- Paths and probing ------------------------------------------------------

// "FILE/LEAF": a name inside a region's directory, relative to the place.
struct Inside {
    char text[NAME_MAX + 8];
};

Inside inside(const char* file, const char* leaf) {
    Inside path{};
    std::snprintf(path.text, sizeof path.text, "%s/%s", file, leaf);
    return path;
}

int open_data(int place, const char* file) {
    return open_in_flight(place, inside(file, data_name).text, O_RDWR | O_NOFOLLOW);
}

enum class Probe { held, unheld, error };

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
int open_hold(int place, const char* file) {
    return open_in_flight(place, inside(file, fifo_name).text, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
}

bool still_linked(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && st.st_nlink > 0;
}

// For asserts: whether `file`'s data in `place` is the file open as `fd`.
[[maybe_unused]] bool names_this_file(int place, const char* file, int fd) {
    struct stat mine {};
    struct stat named {};
    return fstat(fd, &mine) == 0 && fstatat(place, inside(file, data_name).text, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
}

// ---- Deciding ---------------------------------------------------------------

enum class Decided {
    removed,   // the region was dead: its names are gone
    joinable,  // it is held, or a joiner is on its way to holding it
    error,     // the last error is set
};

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

// Decides whether the region of the data file open as `fd` is dead, and if
// it is, removes its names (L4). `fd` is the caller's own description of the
// file, never a handle's: a fork may share a handle's with another process.
// `writer`, if not -1, is a write end of the region's FIFO to probe by.
Decided decide(int place, const char* file, int fd, ino_t ino, int writer = -1) {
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

// ---- Joining ----------------------------------------------------------------

// The handle's state, built in one place once a call holds its region.
HandleHold hold_of(int fd, int reader, int kept, int writer, int place, ino_t ino, uid_t uid, off_t size,
                   DWORD protection, const Name& name) {
    HandleHold region;
    region.fd = fd;
    region.reader = reader;
    region.kept = kept;
    region.writer = writer;
    region.dir = place;
    region.ino = ino;
    region.uid = uid;
    region.size = size;
    region.protection = protection;
    std::memcpy(region.file, name.file, sizeof region.file);
    region.forks = forks_so_far();
    return region;
}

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

// Lets go of the hold `hold` just taken by a call that then fails, as a
// release does (L5), deciding on the caller's own description `fd`. The
// last error stays as it was.
void let_go(int place, const char* file, int fd, int hold, ino_t ino) {
    const DWORD why = GetLastError();
    close_in_flight(hold);
    if (probe(place, file) == Probe::unheld) (void)decide(place, file, fd, ino);
    set_error(why);
}

// Holding the join lock on `fd` and the read end `hold` it has just opened,
// a joiner ends its join (L4): *out is the handle's region. False with the
// last error set and the hold let go. `writer`, if not -1, is a write end of
// the FIFO the caller keeps (closed here if the join fails).
bool finish_join(int place, const Name& name, int fd, int hold, int writer, ino_t ino, uid_t uid, off_t size,
                 DWORD protection, HandleHold* out) {
    int kept = -1;
    if (!keep_join_lock_if_announced(place, name.file, fd, &kept)) {
        if (writer >= 0) close_in_flight(writer);
        let_go(place, name.file, fd, hold, ino);
        return false;
    }
    *out = hold_of(fd, hold, kept, writer, place, ino, uid, size, protection, name);
    return true;
}

enum class Joined { joined, dead, sealed, error };

// Having seen the region held (its write end kept in `writer`), takes the
// join lock and a read end (L2). joined: *out holds it; sealed: a remover
// was first; dead: it was removed before the lock.
Joined hold_seen(int place, const Name& name, int fd, int writer, ino_t ino, uid_t uid, off_t size, DWORD protection,
                 HandleHold* out) {
    pause_point("join:lock");
    int err = 0;
    int hold = -1;
    if (set_lock(fd, F_RDLCK, join_range, to_the_end) != 0) {
        err = errno;
    } else if (!still_linked(fd)) {
        err = ENOENT;  // removed before the lock: the name is another region's now
        unlock(fd, join_range, to_the_end);
    } else if ((hold = open_hold(place, name.file)) < 0) {
        err = errno;
        unlock(fd, join_range, to_the_end);
    }
    if (hold < 0) {
        if (writer >= 0) close_in_flight(writer);
        if (lost_race(err)) return Joined::sealed;  // a remover sealed it first
        if (err == ENOENT) return Joined::dead;     // removed before our lock (L3)
        fail_errno(err);
        return Joined::error;
    }
    assert(names_this_file(place, name.file, fd));
    return finish_join(place, name, fd, hold, writer, ino, uid, size, protection, out) ? Joined::joined : Joined::error;
}

// Joins the region whose data file is open as `fd`, found as `name` in the
// place (L2), or, finding it dead, removes its names (L4). A create that
// meets a seal decides on the region itself (L6); an open reports it as
// sealed. On joining, *out is the handle's region; on any other outcome the
// description holds no lock.
Joined join(int place, const Name& name, int fd, uid_t uid, bool create, HandleHold* out) {
    pause_mark("join:opened");
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        fail_errno(errno);
        return Joined::error;
    }
    if (!our_file(st, uid)) {
        fail(ERROR_ACCESS_DENIED);
        return Joined::error;
    }
    if (st.st_nlink == 0) return Joined::dead;  // its remover came first
    off_t size = st.st_size;
    DWORD protection = 0;
    if (!made_for(fd, name, &size, &protection)) return Joined::error;  // another name's file
    for (int round = 0; round < max_rounds; ++round) {
        int writer = -1;  // kept if the probe finds the region held
        pause_point("join:probe");
        const Probe seen = probe_keeping(place, name.file, &writer);
        if (seen == Probe::error) return Joined::error;
        if (seen == Probe::unheld) {
            // No holder: decide. A region found joinable has a holder by
            // now, or a joiner on its way to holding it whose hold counts as
            // made (L2): it is joined too, without waiting for that joiner.
            const Decided decided = decide(place, name.file, fd, st.st_ino);
            if (decided == Decided::removed) return Joined::dead;
            if (decided == Decided::error) return Joined::error;
        }
        const Joined joined = hold_seen(place, name, fd, writer, st.st_ino, uid, size, protection, out);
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

// ---- What the walk finds ----------------------------------------------------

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

// Every call in the place ends by looking at the next directory of the walk
// other than its own region's `own` (L8). The last error stays as it was.
void walk_on(const Place* place, const char* own) {
    if (place == nullptr) return;
    const DWORD why = GetLastError();
    char entry[NAME_MAX + 1];
    long long start = 0;
    if (next_in_walk(place, own, entry, &start) && look_at(place, entry)) walk_back(place, start);
    set_error(why);
}

// ---- Create and open --------------------------------------------------------

// What one round of a create came to.
enum class Round {
    done,     // *out holds the handle's region
    again,    // the region was made, removed or found dead meanwhile: look again
    removed,  // the place's directory was removed: find it again, then look
    absent,   // no region has the name
    failed,   // the last error is set
};

// Publishes the region built in `spare` (building it first if need be)
// under its name (L1). done: *out holds it; again: the name is taken, or no
// region could be built (*cannot_build says why): look the name up.
Round publish(const Place* place, const Name& name, off_t size, DWORD protection, Building* spare, HandleHold* out,
              DWORD* cannot_build) {
    if (spare->dir < 0 && !build_region(place->dir, size, protection, name, spare)) {
        *cannot_build = GetLastError();
        return Round::again;
    }
    pause_point("publish:rename");
    if (renameat(place->dir, spare->name, place->dir, name.file) == 0) {
        *out = hold_of(spare->data, spare->reader, -1, spare->writer, place->dir, spare->ino, place->uid, size,
                       protection, name);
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
    const Joined joined = join(place->dir, name, fd, place->uid, true, out);
    if (joined == Joined::joined) return Round::done;
    close_in_flight(fd);
    return joined == Joined::error ? Round::failed : Round::again;
}

// One round of a create in `place`. The name is most often free, so a
// region is built and published first and a name found taken is joined
// after; a region that cannot be built (a full file system, the file-size
// limit) still lets the call join the region that exists.
Round create_round(const Place* place, const Name& name, off_t size, DWORD protection, Building* spare, HandleHold* out,
                   Made* made) {
    DWORD cannot_build = ERROR_SUCCESS;
    const Round published = publish(place, name, size, protection, spare, out, &cannot_build);
    if (published == Round::done) *made = Made::fresh;
    if (published != Round::again) return published;
    const Round found = join_named(place, name, out);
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
        round = create_round(place, parsed, size, protection, &spare, out, made);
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

bool region_open(const char* name, HandleHold* out) {
    pause_mark("open:start");
    Name parsed;
    if (!parse_name(name, &parsed)) return false;
    const Place* place = current_place(false);
    // A second look only after the place was found removed.
    for (int attempt = 0; place != nullptr && attempt < 2; ++attempt) {
        pause_point("open:lookup");
        const int fd = open_data(place->dir, parsed.file);
        if (fd < 0) {
            const int err = errno;
            if (err == ENOENT && removed(place->dir)) {
                place = rediscover_place(place, false);
                continue;
            }
            fail_errno(err == ENOTDIR ? ENOENT : err);  // no region has the name
            break;
        }
        const Joined joined = join(place->dir, parsed, fd, place->uid, false, out);
        if (joined == Joined::joined) {
            walk_on(place, parsed.file);
            return true;
        }
        close_in_flight(fd);
        if (joined != Joined::error) fail(ERROR_FILE_NOT_FOUND);  // dead, or being removed
        break;
    }
    walk_on(place, nullptr);
    return false;
}

// ---- Release ----------------------------------------------------------------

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
