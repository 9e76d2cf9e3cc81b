// A region's lifetime: who holds it, how a call comes to hold it and lets
// go, and the one way a region is found dead and its names removed.
//
// TERMS
//   file      the region's bytes and its record (name.cpp), published under
//             the region's file name in the user's place (place.cpp).
//   FIFO      "@" and the file's inode number, beside the file. Its read ends
//             keep the region alive: the kernel counts them, and closes a
//             process's own however the process ends.
//   holder    a process with a read end of the FIFO open. A forked child
//             shares its parent's, so each hold outlasts a fork unchanged.
//   probe     an open of the FIFO for writing, without blocking: it fails
//             with ENXIO exactly when the region has no holder. A joiner
//             keeps the write end its probe found, a creator or helper one
//             it opens beside its read end, and asks it later (poll: an
//             error once no reader is left), with no open.
//   description  an open file description of the file (what an open makes;
//             an OFD lock belongs to one). Each handle keeps one, for its
//             views, that a fork may share; the locks below are taken on
//             descriptions of a call's own, never on a handle's.
//   locks     OFD locks on four bytes of the file, taken without waiting and
//             held only within one call (with one exception, L4):
//     join lock     a read lock on the join byte;
//     making lock   a write lock on the making byte;
//     seal          a write lock on the join, making and made bytes;
//     announcement  a read lock on the decide byte.
//   The roles a call plays, each for part of the call:
//     creator   makes a new file and holds the making lock from before
//               publishing it until it holds the join lock, its first read
//               end open;
//     helper    a create that met a published file with its creator's
//               making lock and no holder: it makes the region live itself,
//               holding the join lock from before until its read end is
//               open;
//     joiner    holds the join lock from seeing an existing region held
//               until its own read end is open;
//     decider   found the region with no holder (a last holder letting go,
//               or a lookup) and holds the announcement while it decides
//               whether the region is dead;
//     remover   a decider that sealed the file, while it removes the names;
//     waiter    a create that met a seal and waits for it on the made byte,
//               which only sealers and waiters touch.
//   unmade    a published file with its creator's making lock and no
//             holder: being made.
//   dead      a published file that has no holder, no making lock and no
//             seal.
//
// INVARIANTS (every path below keeps them; the explorer checks them)
//   L1  A file is published only when it is sized, reserved, its record
//       kept, its mode set and its creator holds the making lock on it. The
//       creator then makes the FIFO, opens the first read end, takes the
//       join lock, lets go of the making lock and ends as a joiner (L4). A
//       create that meets the file unmade does the same in its stead: it
//       takes the join lock and, finding the file still named, makes the
//       FIFO if it is not there, opens a read end and ends as a joiner; a
//       seal in its way, or a file with no name left, means the creator went
//       and the file was found dead. No FIFO is ever made for a file that
//       has lost its name: a creator's making lock, and a helper's join
//       lock, keep every seal off until the FIFO is made. So no create
//       waits for a creator; an open reports an unmade region as none; and
//       a published file with no holder, no making lock and no seal is
//       dead, and the next lookup removes it.
//   L2  A joiner takes the join lock only after it has seen the region held
//       (a read end, or another joiner's join lock), and keeps it until its
//       own read end is open. A seal needs the join byte free, so no one
//       seals while a joiner is between what it saw and its hold.
//   L3  Only a remover removes names, and only while the file is still
//       linked: the FIFO's name first, then the file's. So a joiner that
//       holds the join lock and opens the FIFO by name finds this file's
//       FIFO, and one that finds no FIFO holds nothing: the region was
//       removed before its lock.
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
//       process, else one it opens. Two last
//       holders letting go at once may each see the other deciding and
//       leave a dead file, as may a holder killed anywhere; the next lookup
//       removes it. With L1 to L4: at most one live file per name, and while
//       a handle is open its name resolves to its file.
//   L6  No call waits for a holder or a creator, and an open never waits.
//       Only a remover seals, for a few system calls, and only a dead
//       region: an open that meets a seal reports no region, as if it came
//       first; a create becomes a waiter, then looks again. A remover that
//       is stopped holds creates of its name up: they wait one second at
//       most (seal_wait_limit), then fail with ERROR_TIMEOUT.
//   L7  A creator in the shared place checks its place again once it has
//       published its file, still unmade. If the place is still the user's,
//       it makes the region live; if a runtime directory appeared, or the
//       effective user changed, it decides on its file as a last holder
//       does, which removes it unless a helper has joined it, and makes the
//       region in the new place (finding its own file there again, it
//       reports the region as made by this create). A creator in the runtime
//       place looks in the shared place first, so a login never leaves live
//       regions of one name in both. A create in the runtime place that
//       straddles a logout counts as made before it. If the effective user
//       changed during a round of a create (another thread), the round lets
//       go of what it made or joined, as its place's owner and as a release
//       does, and the create goes on in the new user's place.
//   L8  A process that holds regions by creates in a place keeps one read
//       end of the place's FIFO, "@place", while it holds any there (its
//       presence, system.cpp); an open costs no presence. A place whose
//       FIFO has no reader is deserted, and two calls sweep a deserted
//       place: an open that finds no region, and a release by a region's
//       last holder that leaves the process no presence there. A sweep
//       decides on every region file in the place (L4). A presence only
//       spares sweeps, and a sweep removes only what a decider may: never
//       a region held or being made. So the regions whose holders all died
//       go, names and memory, once no process that created regions there
//       and holds them lives: with that process's last release, or, if it
//       was killed too, with the next open there that finds nothing or the
//       last release of the next process to create regions there. A
//       create that makes a new region, and an open that finds none in a
//       place that is not deserted, look at one other region file of the
//       place, the next in turn (the walk through the place goes on from
//       one such call to the next: across processes where the directory
//       keeps its position, system.cpp, else within each process), and
//       remove it if it is dead: regions that die beside a creator that
//       lives go within a pass of the walk, as many such calls as the place
//       has region files, or with a lookup of their name. An open of a live
//       region never sweeps, and a create that joins a region does not.
//       A child forked during a call may keep its parent's presence with no
//       hold until it ends: the place is then swept later, never wrongly.
//
// The file, top to bottom: the locks; probing; deciding; sweeping a deserted
// place; joining; making a region; the rounds of a create and the one look
// of an open; release.
#include "internal.h"
#include "pause_point.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace layer {
namespace {

// Each lost race means another process made, joined or removed the region
// in the meantime; a call that loses this many in a row gives up.
constexpr int max_rounds = 1000;

// ---- The locks --------------------------------------------------------------

constexpr off_t join_byte = 0;
constexpr off_t making_byte = 1;
constexpr off_t made_byte = 2;
constexpr off_t decide_byte = 3;
// The seal covers the join, making and made bytes, so it can be taken only
// while no one holds the join lock or the making lock; an unlock of every
// byte drops whatever the description holds.
constexpr off_t seal_length = 3;
constexpr off_t every_byte = 4;

// A remover seals a file for a few system calls (L6); a create waits this
// long for it at most, then fails with ERROR_TIMEOUT.
constexpr std::chrono::milliseconds seal_wait_limit{1000};

// The OFD lock calls themselves are system.cpp's (set_lock, unlock,
// lost_race, lock_seen, wait_for_lock).

// Waits until the seal on `fd` is gone, for seal_wait_limit at most (L6).
bool wait_for_seal(int fd) {
    if (wait_for_lock(fd, F_RDLCK, made_byte, seal_wait_limit) != 0) {
        fail_errno(errno);
        return false;
    }
    unlock(fd, made_byte);
    return true;
}

// For asserts: whether `file` in `dir` is the file open as `fd`, and whether
// `fd` has no name at all.
[[maybe_unused]] bool names_this_file(int dir, const char* file, int fd) {
    struct stat mine {};
    struct stat named {};
    return fstat(fd, &mine) == 0 && fstatat(dir, file, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
}

[[maybe_unused]] bool unnamed_file(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && st.st_nlink == 0;
}

// ---- Probing ----------------------------------------------------------------

// The name of the FIFO of the file with inode number `ino`. No other file
// has that number while the file exists, and '@' never begins a region's
// file name, so no two regions' FIFOs, nor a FIFO and a file, share a name.
struct LiveName {
    char text[32];
};

LiveName live_name(ino_t ino) {
    LiveName live{};
    std::snprintf(live.text, sizeof live.text, "@%llu", static_cast<unsigned long long>(ino));
    return live;
}

enum class Probe { held, unheld, error };

// A write end of the region's FIFO, in flight, without blocking: -1 with
// errno set (ENXIO: no read end is open; ENOENT: no FIFO).
int open_writer(int dir, const LiveName& live) {
    return open_in_flight(dir, live.text, O_WRONLY | O_NONBLOCK | O_NOFOLLOW);
}

// Whether any process holds the region: a read end of its FIFO is open
// (unheld also when the FIFO is gone or not yet made). The write end that
// finds it held is kept in *writer (in flight): a joiner asks it later
// whether any reader is left.
Probe probe_keeping(int dir, const LiveName& live, int* writer) {
    *writer = open_writer(dir, live);
    if (*writer >= 0) return Probe::held;
    if (errno == ENXIO || errno == ENOENT) return Probe::unheld;
    fail_errno(errno);
    return Probe::error;
}

// The same, the write end closed again.
Probe probe(int dir, const LiveName& live) {
    int writer = -1;
    const Probe seen = probe_keeping(dir, live, &writer);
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
int open_hold(int dir, const LiveName& live) {
    return open_in_flight(dir, live.text, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
}

// Makes the FIFO `live` in `dir`: 1 if made here, 0 if a FIFO of that name
// is there already (another process making the region live made it), -1
// with errno set.
int make_fifo(int dir, const LiveName& live) {
    if (make_private_fifo(dir, live.text) == 0) return 1;
    if (errno != EEXIST) return -1;
    struct stat st {};
    if (fstatat(dir, live.text, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISFIFO(st.st_mode)) return 0;
    // Not a FIFO: left by a process reaching past the layer. No file but
    // this one has this inode number, so it is no region's.
    (void)unlinkat(dir, live.text, 0);
    return make_private_fifo(dir, live.text) == 0 ? 1 : -1;
}

// Makes the FIFO of a published file in `dir`, if it is not there, and opens
// a read end: the caller then holds the region. The file's creator does
// this, or a create that met the file being made (L1). -1 with the last
// error set and errno kept (ENOENT: the FIFO found was removed meanwhile);
// a FIFO made here is then gone. With the read end, *writer is a write end
// to probe by later with no open, as a joiner keeps the one it found; -1
// if none could be opened (the later probes then open the FIFO).
int make_live(int dir, const LiveName& live, int* writer) {
    pause_point("publish:live");
    *writer = -1;
    const int made = make_fifo(dir, live);
    const int hold = made >= 0 ? open_hold(dir, live) : -1;
    if (hold < 0) {
        const int err = errno;
        fail_errno(err);
        if (made > 0) (void)unlinkat(dir, live.text, 0);
        errno = err;
        return -1;
    }
    *writer = open_writer(dir, live);
    return hold;
}

// ---- Deciding ---------------------------------------------------------------

// Sealed: removes the FIFO's name, then the file's, if the file still has its
// link (L3). The caller then unseals, or closes `fd`: a waiting creator waits
// for that.
void remove_names(int dir, const char* file, int fd, const LiveName& live, uid_t uid) {
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_nlink > 0 && our_file(st, uid)) {
        assert(names_this_file(dir, file, fd));
        pause_point("remove:unlink");
        (void)unlinkat(dir, live.text, 0);
        pause_mark("remove:name");
        (void)unlinkat(dir, file, 0);
    }
    pause_mark("remove:done");
}

enum class Decided {
    removed,   // the region was dead: its names are gone
    joinable,  // it is held, or a joiner is on its way to holding it
    sealed,    // another process is removing it
    unmade,    // its creator has published it and not yet made it live
    again,     // whoever was in the way has gone: look again
    error,     // the last error is set
};

// Decides whether the region of the file open as `fd` is dead, and if it is,
// removes its names (L4). `fd` is the caller's own description of the file,
// never a handle's: a fork may share a handle's with another process.
Decided decide(int dir, const char* file, int fd, const LiveName& live, uid_t uid, int writer = -1) {
    pause_point("decide:announce");
    if (set_lock(fd, F_RDLCK, decide_byte) != 0) {
        fail_errno(errno);
        return Decided::error;
    }
    Decided decided = Decided::error;
    switch (writer >= 0 ? probe_by(writer) : probe(dir, live)) {
        case Probe::held:
            decided = Decided::joinable;
            break;
        case Probe::error:
            break;
        case Probe::unheld: {
            pause_point("decide:seal");
            if (set_lock(fd, F_WRLCK, join_byte, seal_length) == 0) {
                pause_mark("decide:sealed");
                remove_names(dir, file, fd, live, uid);
                unlock(fd, join_byte, every_byte);
                return Decided::removed;
            }
            if (!lost_race(errno)) {
                fail_errno(errno);
                break;
            }
            int seen = lock_seen(fd, join_byte);
            if (seen == F_WRLCK) decided = Decided::sealed;
            if (seen == F_RDLCK) decided = Decided::joinable;  // a joiner saw it held (L2)
            if (seen == F_UNLCK) {
                seen = lock_seen(fd, making_byte);
                if (seen == F_WRLCK) decided = Decided::unmade;  // its creator's making lock (L1)
                if (seen == F_UNLCK) decided = Decided::again;
            }
            break;
        }
    }
    unlock(fd, decide_byte);
    return decided;
}

// ---- Sweeping a deserted place ---------------------------------------------

// The place's FIFO: '@' never begins a region's file name, and no inode
// number is a word, so no region's file or FIFO has this name.
constexpr const char* presence_fifo = "@place";

enum class Presence { some, none, no_fifo, unknown };

// Whether some process holds regions in `dir` by creates, as far as
// presences tell (L8): some; none, the place's FIFO there with no reader;
// no_fifo; or unknown (an error).
Presence presence_in(int dir) {
    const int fd = open_at(dir, presence_fifo, O_WRONLY | O_NONBLOCK | O_NOFOLLOW);
    if (fd >= 0) {
        close(fd);
        return Presence::some;
    }
    if (errno == ENXIO) return Presence::none;
    return errno == ENOENT ? Presence::no_fifo : Presence::unknown;
}

// tmpfs gives a directory a size of 20 bytes an entry, "." and ".." among
// them, ramfs none: a place of three entries' size with the place's FIFO in
// it holds nothing else, and need not be read; nor need one of five entries
// when they are known to be the FIFO and a region just made.
constexpr off_t only_the_fifo = off_t{3} * 20;
// And one that holds a region's file and FIFO besides.
constexpr off_t only_the_new_region = off_t{5} * 20;

// Whether a directory entry may be a region's file: not a FIFO's name
// ('@'), and a regular file or of a type not told.
bool region_entry(const char* file, unsigned char type) {
    return file[0] != '@' && (type == DT_REG || type == DT_UNKNOWN);
}

// Decides on the region file `file` in `dir` if no one holds it (L4): a
// file held is let be at the cost of a look at its name and a probe. What
// cannot be opened is left for a later sweep.
void decide_if_unheld(int dir, const char* file, uid_t uid) {
    struct stat seen {};
    if (fstatat(dir, file, &seen, AT_SYMLINK_NOFOLLOW) != 0 || !our_file(seen, uid)) return;
    const LiveName live = live_name(seen.st_ino);
    if (probe(dir, live) != Probe::unheld) return;
    const int fd = open_region_file(dir, file);
    if (fd < 0) return;
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_ino == seen.st_ino && st.st_nlink > 0) (void)decide(dir, file, fd, live, uid);
    close_in_flight(fd);
}

// If `dir` is deserted, decides on every region file in it (L8), which
// removes the dead ones and leaves every other, and is true. The place's
// FIFO stays for the next presence. The last error stays as it was; what
// cannot be opened is left for a later sweep.
bool sweep_if_deserted(int dir, uid_t uid) {
    const Presence seen = presence_in(dir);
    if (seen == Presence::some || seen == Presence::unknown) return false;
    struct stat place {};
    if (seen == Presence::none && fstat(dir, &place) == 0 && place.st_size == only_the_fifo) return true;
    const DWORD why = GetLastError();
    DirectoryListing listing(dir);
    unsigned char type = DT_UNKNOWN;
    while (const char* file = listing.next(&type)) {
        if (region_entry(file, type)) decide_if_unheld(dir, file, uid);
    }
    set_error(why);
    return true;
}

// A create that made the new region `made` in `place`, or an open that found
// no region there (`made` null), looks at the next region file of the place
// in turn, other than `made`, and removes it if it is dead (L8): the walk
// through the place's names goes on from one such call to the next. The
// last error stays as it was.
void sweep_next(const Place* place, const char* made) {
    if (place->walk == nullptr) return;
    // A tmpfs place that holds only the place's FIFO and the new region has
    // nothing else to look at.
    struct stat st {};
    if (made != nullptr && fstat(place->dir, &st) == 0 && st.st_size == only_the_new_region) return;
    const DWORD why = GetLastError();
    char file[NAME_MAX + 1];
    unsigned char type = DT_UNKNOWN;
    if (place->walk->next(place->dir, region_entry, file, sizeof file, &type) &&
        (made == nullptr || std::strcmp(file, made) != 0)) {
        decide_if_unheld(place->dir, file, place->uid);
    }
    set_error(why);
}

// ---- Joining ----------------------------------------------------------------

// The handle's state, built in one place once a call holds its region.
HandleHold hold_of(int fd, int reader, int kept, int writer, int dir, ino_t ino, uid_t uid, off_t size,
                   DWORD protection, const Name& name) {
    HandleHold region;
    region.fd = fd;
    region.reader = reader;
    region.kept = kept;
    region.writer = writer;
    region.dir = dir;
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
bool keep_join_lock_if_announced(int dir, const char* file, int fd, int* kept) {
    pause_mark("join:held");
    *kept = -1;
    const int seen = lock_seen(fd, decide_byte);
    bool ok = seen >= 0;
    if (ok && seen != F_UNLCK) {
        // Holding the join lock, the name resolves to this file (L3).
        *kept = open_region_file(dir, file);
        if (*kept < 0) {
            fail_errno(errno);
            ok = false;
        } else if (set_lock(*kept, F_RDLCK, join_byte) != 0) {
            fail_errno(errno);  // no seal can be taken while ours is held
            close_in_flight(*kept);
            *kept = -1;
            ok = false;
        }
        assert(*kept < 0 || names_this_file(dir, file, *kept));
    }
    unlock(fd, join_byte);
    return ok;
}

// Lets go of the hold `hold` just taken by a call that then fails, as a
// release does (L5), deciding on the caller's own description `fd`. The
// last error stays as it was.
void let_go(int dir, const char* file, int fd, int hold, const LiveName& live, uid_t uid) {
    const DWORD why = GetLastError();
    close_in_flight(hold);
    if (probe(dir, live) == Probe::unheld) (void)decide(dir, file, fd, live, uid);
    set_error(why);
}

// Holding the join lock on `fd` and the read end `hold` it has just opened,
// a joiner or creator ends its join (L4): *out is the handle's region. False
// with the last error set and the hold let go.
// `writer`, if not -1, is a write end of the FIFO the caller keeps (closed
// here if the join fails).
bool finish_join(int dir, const Name& name, int fd, int hold, int writer, ino_t ino, uid_t uid, off_t size,
                 DWORD protection, HandleHold* out) {
    int kept = -1;
    if (!keep_join_lock_if_announced(dir, name.file, fd, &kept)) {
        if (writer >= 0) close_in_flight(writer);
        let_go(dir, name.file, fd, hold, live_name(ino), uid);
        return false;
    }
    *out = hold_of(fd, hold, kept, writer, dir, ino, uid, size, protection, name);
    return true;
}

enum class Joined { joined, dead, sealed, error };

// A create that found the file open as `fd` published and not yet live makes
// it live itself and joins it, rather than wait for a creator that may be
// stopped (L1). It takes the join lock first, so that no one can seal the
// file while it makes it live: a seal in the way, or a file with no name
// left, means its creator has gone and a decider found it dead. Only then,
// the file still named, does it make the FIFO if it is not there: a FIFO
// is never made for a file that has lost its name.
Joined join_unmade(int dir, const Name& name, int fd, const struct stat& st, uid_t uid, off_t size, DWORD protection,
                   HandleHold* out) {
    pause_point("join:unmade");
    if (set_lock(fd, F_RDLCK, join_byte) != 0) {
        if (lost_race(errno)) return Joined::sealed;
        fail_errno(errno);
        return Joined::error;
    }
    struct stat now {};
    Joined joined = Joined::error;
    if (fstat(fd, &now) != 0) {
        fail_errno(errno);
    } else if (now.st_nlink == 0) {
        joined = Joined::dead;
    } else {
        int writer = -1;
        const int hold = make_live(dir, live_name(st.st_ino), &writer);
        if (hold >= 0) {
            return finish_join(dir, name, fd, hold, writer, st.st_ino, uid, size, protection, out) ? Joined::joined
                                                                                                   : Joined::error;
        }
        if (errno == ENOENT) joined = Joined::dead;  // its creator's FIFO, gone with a failed create
    }
    unlock(fd, join_byte);
    return joined;
}

// Joins the region of the published file open as `fd`, found as `name` in
// `dir` (L2), or, finding it dead, removes its names (L4). A create joins a
// region still being made; an open reports it as sealed. On joining, *out is
// the handle's region; on any other outcome the description holds no lock.
Joined join(int dir, const Name& name, int fd, uid_t uid, bool create, HandleHold* out) {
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
    const LiveName live = live_name(st.st_ino);
    for (int round = 0; round < max_rounds; ++round) {
        int writer = -1;  // kept if the probe finds the region held
        const Probe seen = probe_keeping(dir, live, &writer);
        if (seen == Probe::error) return Joined::error;
        if (seen == Probe::unheld) {
            const Decided decided = decide(dir, name.file, fd, live, uid);
            if (decided == Decided::removed) return Joined::dead;
            if (decided == Decided::sealed) return Joined::sealed;
            if (decided == Decided::unmade) {
                if (!create) return Joined::sealed;  // for an open, as if it came first
                return join_unmade(dir, name, fd, st, uid, size, protection, out);
            }
            if (decided == Decided::error) return Joined::error;
            if (decided == Decided::again) {
                pause_point("join:probe");
                continue;
            }
        }
        pause_point("join:checked");
        int hold = -1;
        int err = 0;
        if (set_lock(fd, F_RDLCK, join_byte) != 0) {
            err = errno;
        } else if ((hold = open_hold(dir, live)) < 0) {
            err = errno;
            unlock(fd, join_byte);
        }
        if (hold < 0) {
            if (writer >= 0) close_in_flight(writer);
            if (lost_race(err)) return Joined::sealed;  // a remover sealed it first
            if (err == ENOENT) return Joined::dead;     // removed before our lock (L3)
            fail_errno(err);
            return Joined::error;
        }
        assert(names_this_file(dir, name.file, fd));
        return finish_join(dir, name, fd, hold, writer, st.st_ino, uid, size, protection, out) ? Joined::joined
                                                                                               : Joined::error;
    }
    fail(ERROR_TIMEOUT);
    return Joined::error;
}

// ---- Making a region --------------------------------------------------------

// A new, unnamed region file in `dir` (memory.cpp), under its creator's
// making lock (L1), and its inode number. -1 with the last error set.
int make_file(int dir, off_t size, DWORD protection, const Name& name, ino_t* ino) {
    const int fd = new_region_file(dir, size, protection, name, ino);
    if (fd < 0) return -1;
    if (set_lock(fd, F_WRLCK, making_byte) != 0) {
        fail_errno(errno);
        close_in_flight(fd);
        return -1;
    }
    return fd;
}

enum class Published { done, taken, dir_removed, error };

// Publishes the unnamed file `fd` as `file` in `dir` (L1).
Published publish(int fd, int dir, const char* file) {
    pause_point("publish:locked");
    // The direct form needs privilege on some kernels; /proc needs no
    // privilege but must be mounted.
    if (linkat(fd, "", dir, file, AT_EMPTY_PATH) == 0) return Published::done;
    int err = errno;
    if (err != EEXIST) {
        char proc_path[40];
        std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
        if (linkat(AT_FDCWD, proc_path, dir, file, AT_SYMLINK_FOLLOW) == 0) return Published::done;
        err = errno;
    }
    if (err == EEXIST) return Published::taken;
    if (err == ENOENT && removed(dir)) return Published::dir_removed;
    fail_errno(err);
    return Published::error;
}

enum class Settled { kept, moved };

// Its creator, holding the making lock on the file `fd` (inode `ino`) it has
// just published as `file` in `place`, checks that the place is still the
// user's (L7): a shared place, that no runtime directory appeared; either
// place, that the effective user is the same. If so, the region is kept; if
// not, the creator decides on it as a last holder would, which removes it
// unless a create that met it has made it live and joined it, and makes the
// region again in the new place.
Settled settle(const Place* place, int fd, const char* file, ino_t ino) {
    pause_mark("publish:settle");
    // The runtime place outlives a logout (L7), not a change of user.
    if (place->runtime ? geteuid() == place->uid : still_current(place)) return Settled::kept;
    // As the place's owner, even if the process is another user by now.
    const ActingAs owner(place->uid);
    (void)decide(place->dir, file, fd, live_name(ino), place->uid);
    return Settled::moved;
}

// ---- Create and open --------------------------------------------------------

// A file made in a round that then found the region made by another process
// is kept for the next round in the same directory, and closed by
// region_create if none publishes it. A file published and then left for
// another place (L7) is remembered: a later round that joins it joins the
// region this create made.
struct Spare {
    int fd = -1;
    int dir = -1;
    ino_t ino = 0;
    int left_dir = -1;
    ino_t left_ino = 0;
};

// What one round of a create came to.
enum class Round {
    done,    // *out holds the handle's region
    again,   // the region was made, removed or found dead meanwhile: look again
    moved,   // the place is no longer the user's: find it again, then look
    absent,  // no file has the name in the directory looked in
    failed,  // the last error is set
};

// Makes a new file in the place (or reuses the spare one), publishes it and
// makes it live. done: *out holds it; again: the name is taken, or no file
// could be made (*cannot_make says why): look the name up.
Round make_and_publish(const Place* place, const Name& name, off_t size, DWORD protection, Spare* spare,
                       HandleHold* out, DWORD* cannot_make) {
    if (spare->fd >= 0 && spare->dir != place->dir) {
        close_in_flight(spare->fd);
        spare->fd = -1;
    }
    if (spare->fd < 0) {
        spare->fd = make_file(place->dir, size, protection, name, &spare->ino);
        spare->dir = place->dir;
        if (spare->fd < 0) {
            *cannot_make = GetLastError();
            return Round::again;
        }
    }
    assert(unnamed_file(spare->fd));
    switch (publish(spare->fd, place->dir, name.file)) {
        case Published::done:
            break;
        case Published::taken:
            return Round::again;
        case Published::dir_removed:
            return Round::moved;  // removed by hand: made again in the next round
        case Published::error:
            return Round::failed;
    }
    pause_mark("publish:linked");
    const int fd = spare->fd;
    const ino_t ino = spare->ino;
    spare->fd = -1;
    const LiveName live = live_name(ino);
    if (settle(place, fd, name.file, ino) == Settled::moved) {
        spare->left_dir = place->dir;
        spare->left_ino = ino;
        close_in_flight(fd);
        return Round::moved;
    }
    int writer = -1;
    const int hold = make_live(place->dir, live, &writer);
    if (hold < 0) {
        // Removed as a dead region is, unless a create that met it has made
        // it live and joined it; as the place's owner, since a change of
        // user may be why it failed.
        const DWORD why = GetLastError();
        {
            const ActingAs owner(place->uid);
            (void)decide(place->dir, name.file, fd, live, place->uid);
        }
        close_in_flight(fd);
        fail(why);
        return Round::failed;
    }
    // The creator now holds the region, and ends as a joiner does: it takes
    // the join lock before it lets go of the making lock, and keeps it if a
    // decider that probed before the creator's read end is announced (L4).
    // No seal is in the way while the making lock is held.
    [[maybe_unused]] const int joined = set_lock(fd, F_RDLCK, join_byte);
    assert(joined == 0);
    unlock(fd, making_byte);
    if (!finish_join(place->dir, name, fd, hold, writer, ino, place->uid, size, protection, out)) {
        close_in_flight(fd);
        return Round::failed;
    }
    return Round::done;
}

// Joins the file named `name` in `dir`, if there is one.
Round join_named(const Place* place, int dir, const Name& name, HandleHold* out, Made* made) {
    const int fd = open_region_file(dir, name.file);
    if (fd < 0) {
        if (errno == ENOENT) return Round::absent;
        fail_errno(errno);
        return Round::failed;
    }
    switch (join(dir, name, fd, place->uid, true, out)) {
        case Joined::joined:
            *made = Made::existing;
            return Round::done;
        case Joined::dead:
            close_in_flight(fd);
            return Round::again;
        case Joined::sealed: {
            const bool waited = wait_for_seal(fd);
            close_in_flight(fd);
            return waited ? Round::again : Round::failed;
        }
        case Joined::error:
            break;
    }
    close_in_flight(fd);
    return Round::failed;
}

// One round of a create in `place`. The name is most often free, so a new
// file is made and published first and a name found taken is looked up
// after; a file that cannot be made (a full file system, the file-size
// limit) still lets the call join the region that exists. A region made in
// the shared place before the runtime directory appeared keeps its name
// there, so the shared place is looked in first.
Round create_round(const Place* place, const Name& name, off_t size, DWORD protection, Spare* spare, HandleHold* out,
                   Made* made) {
    if (place->shared >= 0) {
        const Round found = join_named(place, place->shared, name, out, made);
        if (found != Round::absent) return found;
    }
    DWORD cannot_make = ERROR_SUCCESS;
    const Round published = make_and_publish(place, name, size, protection, spare, out, &cannot_make);
    if (published == Round::done) {
        *made = Made::fresh;
        return Round::done;
    }
    if (published != Round::again) return published;
    pause_point("create:lookup");
    const Round found = join_named(place, place->dir, name, out, made);
    if (found != Round::absent) return found;
    if (cannot_make != ERROR_SUCCESS) {
        fail(cannot_make);
        return Round::failed;
    }
    return Round::again;  // its last holder removed it meanwhile
}

// An open that found no region sweeps where it looked, if deserted; else
// it looks at the next region file of the place in turn (L8).
void sweep_place(const Place* place) {
    if (!sweep_if_deserted(place->dir, place->uid)) sweep_next(place, nullptr);
    if (place->shared >= 0) (void)sweep_if_deserted(place->shared, place->uid);
}

// True if the place is no longer the user's and must be found before a
// create: a logout or another effective user is noticed before anything is
// made; a login while a region is made in the shared place, once it is
// published there (settle, L7).
bool moved_before_create(const Place* place) {
    return place->runtime ? !still_current(place) : geteuid() != place->uid;
}

}  // namespace

bool region_create(const char* name, off_t size, DWORD protection, HandleHold* out, Made* made) {
    pause_mark("create:start");
    Name parsed;
    if (!parse_name(name, &parsed)) return false;
    Spare spare;
    Round round = Round::again;
    const Place* place = nullptr;
    for (int i = 0; i < max_rounds && (round == Round::again || round == Round::moved); ++i) {
        place = current_place(true);
        if (place == nullptr) {
            round = Round::failed;
            break;
        }
        if (moved_before_create(place)) {
            round = Round::moved;
        } else {
            round = create_round(place, parsed, size, protection, &spare, out, made);
            // Another thread changed the effective user during the round: it
            // lets go of what it made or joined, and the create goes on in
            // the new user's place (L7).
            if (round != Round::moved && geteuid() != place->uid) {
                if (round == Round::done) region_release(out);
                round = Round::moved;
            }
        }
        if (round == Round::moved && rediscover_place(place, true) == nullptr) round = Round::failed;
    }
    if (spare.fd >= 0) close_in_flight(spare.fd);
    if (round == Round::again || round == Round::moved) fail(ERROR_TIMEOUT);
    if (round != Round::done) return false;
    if (out->ino == spare.left_ino && out->dir == spare.left_dir) *made = Made::fresh;
    // Given up by region_release (L8).
    hold_presence(out->dir, presence_fifo);
    out->present = true;
    if (*made == Made::fresh && place != nullptr && out->dir == place->dir) sweep_next(place, parsed.file);
    return true;
}

bool region_open(const char* name, HandleHold* out) {
    pause_mark("open:start");
    Name parsed;
    if (!parse_name(name, &parsed)) return false;
    // A second look only after the place was found to have changed.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const Place* place = current_place(false);
        if (place == nullptr) return false;
        pause_point("open:lookup");
        int dir = -1;
        const int fd = look_up(place, parsed.file, &dir);
        if (fd < 0) {
            const int err = errno;
            if (err == ENOENT && (!still_current(place) || removed(place->dir))) {
                if (rediscover_place(place, false) == nullptr) return false;
                continue;
            }
            fail_errno(err);
            if (err == ENOENT) sweep_place(place);
            return false;
        }
        const Joined joined = join(dir, parsed, fd, place->uid, false, out);
        if (joined == Joined::joined) return true;
        close_in_flight(fd);
        if (joined == Joined::error) return false;
        fail(ERROR_FILE_NOT_FOUND);  // dead, being made or being removed
        sweep_place(place);
        return false;
    }
    fail(ERROR_FILE_NOT_FOUND);
    return false;
}

// ---- Release ----------------------------------------------------------------

namespace {

// A description of the released region's file of the caller's own, opened
// by its name: -1 if the name reaches no file, or another one.
int reopen(const HandleHold& region) {
    const int fd = open_region_file(region.dir, region.file);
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
    const bool named = region->file[0] != '\0';
    if (!named) {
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
    const bool own = region->forks == forks_so_far();
    if (!own) {
        close_in_flight(region->fd);
        region->fd = -1;
    }
    // In the handle's own place, as its owner: the process may have changed
    // its effective user since the handle was made.
    const ActingAs owner(region->uid);
    close_in_flight(region->reader);
    if (region->kept >= 0) close_in_flight(region->kept);
    const LiveName live = live_name(region->ino);
    const Probe left = region->writer >= 0 ? probe_by(region->writer) : probe(region->dir, live);
    pause_mark("release:checked");
    if (left == Probe::unheld) {
        // Perhaps the last hold: decide (L5).
        const int fd = region->fd >= 0 ? region->fd : reopen(*region);
        if (fd >= 0) (void)decide(region->dir, region->file, fd, live, region->uid, region->writer);
        if (fd >= 0 && fd != region->fd) close_in_flight(fd);
    }
    if (region->writer >= 0) {
        close_in_flight(region->writer);
        region->writer = -1;
    }
    if (region->fd >= 0) {
        close_in_flight(region->fd);
        region->fd = -1;
    }
    // This region's last holder, and the process's last hold in the place
    // that counts in its presence (if it had one): regions that died with
    // other processes may be left there (L8).
    const bool last_present = !region->present || drop_presence(region->dir);
    if (last_present && left == Probe::unheld) (void)sweep_if_deserted(region->dir, region->uid);
}

bool region_reached(const HandleHold& held) {
    if (held.file[0] == '\0') return false;
    const uid_t uid = geteuid();
    if (uid != held.uid) return false;
    const Place* place = current_place_of(uid, false);
    return place != nullptr && (held.dir == place->dir || held.dir == place->shared) && place_unchanged(place);
}

}  // namespace layer
