// A region's lifetime: the lock that carries it, and create, open, release.
//
// This file, top to bottom:
//   the lock          one byte's OFD lock, its states and their transitions
//   the invariants    I1 to I6, which every path below keeps; what a fork
//                     does to a handle (FORK)
//   joining           join a published file, or remove a dead one's name
//   making            a new file: sized, reserved, locked, published, settled
//   create and open   the rounds of a create; the one look of an open
//   release           the last holder removes the name
//   fork              the child's own copy of a handle
//
// THE LOCK
//   One open-file-description (OFD) lock on byte 0 of a region's file carries
//   all shared state:
//     read lock   held by every handle for its whole life (a holder);
//     write lock  held by a remover, from finding the region dead to having
//                 removed its name, or by a creator in the shared place, from
//                 making the file to having settled it (I6): it can exist
//                 only while no holder does.
//   Every handle is its own open file description, and the kernel drops a
//   description's locks when its last reference goes, so when its process
//   dies at any point: a crash never leaves a lock behind.
//
//   A description's lock moves only along these edges:
//
//     from   to     by                 when
//     none   read   make_file          a create in the runtime place, before
//                                      the file is published
//     none   write  make_file          a create in the shared place, before
//                                      the file is published
//     write  read   settle             the shared place is still the user's
//     none   read   join               another description holds a read lock
//     none   write  join (reclaim)     no description holds any lock
//     read   write  release            no other description holds one
//     read   none   release            others hold one (the maker then tries
//                                      none -> write once more)
//     write  none   close or unlock    once remove_name has run
//     any    none   close, process end (the kernel)
//
//   No other edge exists: in particular a read lock is never taken on a file
//   that no one holds (that file is dead, I3), and the write lock is taken
//   only without waiting, so no holder ever waits for anyone.
//
// INVARIANTS
//   I1  A file is published under its name only once it is sized, its memory
//       reserved, its record kept, its mode set and its creator's lock taken (O_TMPFILE, then
//       linkat): the read lock in the runtime place, the write lock in the
//       shared place (I6). A published file with no lock on it is dead.
//   I2  A file is linked once, and loses that name only to its remover: the
//       holder of its write lock who has seen, under that lock, that the file
//       still has its link. No one else can unlink it meanwhile, so that link
//       is the name, and the remover's unlink removes this file and no other.
//   I3  A joiner takes its read lock only after seeing another description's
//       read lock on the file, and has joined only if the file still has its
//       name once its own lock is held. Whoever finds a file with no lock
//       tries to become its remover and never joins it. So a region found
//       dead by anyone loses its name before anyone can join it: dead stays
//       dead, and no number of late joiners revives it.
//   I4  A handle is released by trying, without waiting, to turn its read
//       lock into the write lock; whoever gets it removes the name (I2). Two
//       last holders releasing at once may each see the other and leave a
//       dead file, which the next lookup removes (I3); the region's maker
//       tries once more after dropping its lock, so that this is rare. With
//       I1 and I3: at most one live file per name, and while a handle is
//       open its name resolves to its file.
//   I5  No call waits for a holder, and opens never wait at all. A create
//       that finds a remover or a settling creator at work on its name waits
//       for that write lock, which lasts a few system calls, then looks
//       again; an open reports no region, as if it came first.
//   I6  A creator in the shared place settles the file it published: still
//       holding its write lock, it checks its place again. If the place is
//       still the user's, the lock becomes its read lock and the region is
//       live; if a runtime directory appeared (or the effective user
//       changed), it removes the name (no one can have joined) and makes the
//       region in the new place. So a creator in the shared place keeps its
//       region only if it published it before the runtime directory
//       appeared; a creator in the runtime place looked in the shared place
//       after that, found the region and joined it. A login never leaves
//       live regions of one name in both places. A creator in the runtime
//       place needs no settling, a process stopped inside such a create
//       delays no one, and a create there that straddles a logout counts as
//       made before it.
//
// CloseHandle unlocks explicitly instead of relying on close(): a view keeps
// the description, and so its locks, alive (mmap holds a reference to it),
// and a view alone keeps the memory but, as on Windows, not the name.
//
// FORK
//   A handle belongs to its process: one process's calls never end another's
//   hold. After fork, parent and child would share every descriptor's open
//   file description, and with it the lock, so that the child's release
//   would turn the parent's read lock into the write lock and remove the
//   name, or drop it. So just before a fork each named handle gets a
//   description of its own for the child: its file opened anew, through its
//   name and checked to be the same file, and read-locked beside the
//   parent's. That is a join that cannot fail for want of a holder or meet a
//   remover: while the parent holds its read lock, no write lock can exist
//   and the name resolves to the file (I2, I4). The child's handle uses the
//   copy; the parent closes its descriptor of it; each then holds and
//   releases on its own, and the region goes with the last holder in any
//   process. A handle for which no copy can be had (descriptors or memory
//   short at the fork, the name gone with a logout) is borrowed in the
//   child: usable, and its release closes the child's descriptor and nothing
//   else. A parent's handle that had views at the fork drops its lock
//   explicitly at release, since the child's copies of those views keep the
//   parent's description alive. A region without a name has no lock, and is
//   shared as any descriptor is.
#include "internal.h"
#include "pause_point.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace layer {
namespace {

// Each lost race means another process made, joined or removed the region
// in the meantime; a call that loses this many in a row gives up.
constexpr int max_rounds = 1000;

// ---- The lock ---------------------------------------------------------------

constexpr off_t live_byte = 0;

struct flock lock_request(short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = live_byte;
    fl.l_len = 1;
    return fl;
}

// Takes, changes or drops this description's lock without waiting: 0, or -1
// with errno set (EAGAIN or EACCES: another description's lock is in the way).
int set_lock(int fd, short type) {
    struct flock fl = lock_request(type);
    return fcntl(fd, F_OFD_SETLK, &fl);
}

void unlock(int fd) {
    // Unlocking on an open descriptor of our own cannot fail.
    [[maybe_unused]] const int rc = set_lock(fd, F_UNLCK);
    assert(rc == 0);
}

bool lost_race(int err) { return err == EAGAIN || err == EACCES; }

// The lock that other descriptions hold on the file: F_UNLCK (none), F_RDLCK
// (a holder) or F_WRLCK (a remover or a settling creator); -1 with the last
// error set.
int lock_seen(int fd) {
    struct flock fl = lock_request(F_WRLCK);
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) {
        fail_errno(errno);
        return -1;
    }
    return fl.l_type;
}

// Waits until the description holding the write lock on `fd` has let go (I5).
bool wait_for_remover(int fd) {
    struct flock fl = lock_request(F_RDLCK);
    if (retry([&] { return fcntl(fd, F_OFD_SETLKW, &fl); }) != 0) {
        fail_errno(errno);
        return false;
    }
    unlock(fd);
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

// Holding the write lock on `fd`: removes its name if it still has it (I2).
// The caller then drops the lock, by closing `fd` or, where a view keeps the
// description alive, by unlocking: a waiting creator waits for that.
void remove_name(int dir, const char* file, int fd, uid_t uid) {
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_nlink > 0 && our_file(st, uid)) {
        assert(names_this_file(dir, file, fd));
        pause_point("remove:unlink");
        (void)unlinkat(dir, file, 0);
    }
    pause_point("remove:done");
}

// A holder lets go of its lock (I4): the last one removes the name. The
// description stays open; its lock is gone unless a view keeps it, which
// the caller then unlocks.
void let_go(int fd, int dir, const char* file, bool made) {
    // Turning its read lock into the write lock succeeds only if no other
    // description holds a lock; having held its own throughout, the holder
    // knows the file still has its name (I2).
    pause_point("release:upgrade");
    if (set_lock(fd, F_WRLCK) == 0) {
        pause_mark("release:checked");
        pause_point("remove:unlink");
        (void)unlinkat(dir, file, 0);
        pause_point("remove:done");
    } else if (made) {
        // Two last holders releasing at once each see the other's lock. The
        // region's maker, most often the last to go, looks once more after
        // dropping its own, so that one of them removes the name; a file
        // left by two joiners releasing at once is dead, and the next
        // lookup removes it.
        pause_point("release:unlock");
        unlock(fd);
        pause_point("release:last");
        const bool last = set_lock(fd, F_WRLCK) == 0;
        pause_mark("release:checked");
        if (last) remove_name(dir, file, fd, geteuid());
    } else {
        pause_mark("release:checked");
    }
}

// ---- Joining ----------------------------------------------------------------

enum class Joined { joined, dead, removing, error };

// Joins the published file open as `fd`, found as `name` in `dir` (I3), or,
// finding it dead, removes its name (I2). On joining, *size and *protection
// are the region's; on any other outcome the description holds no lock of
// its own.
Joined join(int dir, const Name& name, int fd, uid_t uid, off_t* size, DWORD* protection) {
    for (int round = 0; round < max_rounds; ++round) {
        pause_point("join:opened");
        const int seen = lock_seen(fd);
        if (seen < 0) return Joined::error;
        if (seen == F_WRLCK) return Joined::removing;
        if (seen == F_RDLCK) {
            pause_point("join:checked");
            if (set_lock(fd, F_RDLCK) != 0) {
                if (lost_race(errno)) continue;  // a remover came first: look again
                fail_errno(errno);
                return Joined::error;
            }
            // Holding the read lock, no one can remove the name: the link
            // count seen now stays true for as long as the handle lives.
            struct stat st {};
            if (fstat(fd, &st) != 0) {
                fail_errno(errno);
                unlock(fd);
                return Joined::error;
            }
            if (!our_file(st, uid)) {
                fail(ERROR_ACCESS_DENIED);
                unlock(fd);
                return Joined::error;
            }
            if (st.st_nlink == 0) {
                unlock(fd);  // its remover was first
                return Joined::dead;
            }
            assert(names_this_file(dir, name.file, fd));
            *size = st.st_size;
            if (!made_for(fd, name, size, protection)) {
                // Another name's file: let go of it as any holder would.
                const DWORD why = GetLastError();
                let_go(fd, dir, name.file, false);
                fail(why);
                return Joined::error;
            }
            return Joined::joined;
        }
        // No lock at all: its last holder is gone (I1). Become its remover.
        pause_point("join:reclaim");
        if (set_lock(fd, F_WRLCK) != 0) {
            if (lost_race(errno)) continue;  // a joiner or a remover came first
            fail_errno(errno);
            return Joined::error;
        }
        remove_name(dir, name.file, fd, uid);
        return Joined::dead;
    }
    fail(ERROR_TIMEOUT);
    return Joined::error;
}

// ---- Making a region --------------------------------------------------------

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

// Sizes the new file `fd` to `size` bytes, every page reserved now: a full
// tmpfs fails here, not later with a SIGBUS on first touch. ramfs cannot
// reserve, but never refuses a page. New pages are zero. The caller has
// checked the file-size limit. False with the last error set.
bool reserve(int fd, off_t size) {
    int rc = retry([&] { return fallocate(fd, 0, 0, size); });
    if (rc != 0 && errno == EOPNOTSUPP) rc = ftruncate(fd, size);
    if (rc != 0) {
        fail_errno(errno);
        return false;
    }
    return true;
}

// A new, unnamed region file in `dir`: mode 0600 whatever the umask, every
// page reserved, its record kept after its bytes, its creator's lock of
// `type` taken (I1). -1 with the last error set.
int make_file(int dir, off_t size, DWORD protection, const Name& name, short type) {
    const int fd = open_at(dir, ".", O_TMPFILE | O_RDWR, 0600);
    if (fd < 0) {
        fail_errno(errno);
        return -1;
    }
    pause_mark("publish:made");
    if (fchmod(fd, 0600) != 0) {
        fail_errno(errno);
        close(fd);
        return -1;
    }
    off_t file_size = 0;
    if (!file_size_for(size, &file_size) || !within_file_size_limit(file_size) || !reserve(fd, size) ||
        !keep_record(fd, name, size, protection)) {
        close(fd);
        return -1;
    }
    if (set_lock(fd, type) != 0) {
        fail_errno(errno);
        close(fd);
        return -1;
    }
    return fd;
}

enum class Published { done, taken, dir_removed, error };

// Publishes the unnamed file `fd` as `file` in `dir` (I1).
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

enum class Settled { kept, moved, error };

// Its creator, holding the write lock on the file `fd` it has just published
// as `file` in the shared place `place`, checks that the place is still the
// user's (I6). If it is, the write lock becomes the creator's read lock: the
// region is live. If not (a login, or another effective user, since the place
// was found), the creator removes the name, which no one can have joined,
// and makes the region again in the new place. Error: the lock could not be
// turned; the name is removed.
Settled settle(const Place* place, int fd, const char* file) {
    pause_mark("publish:settle");
    const bool current = still_current(place);
    if (current && set_lock(fd, F_RDLCK) == 0) return Settled::kept;
    const int err = errno;
    remove_name(place->dir, file, fd, place->uid);
    if (!current) return Settled::moved;
    fail_errno(err);
    return Settled::error;
}

// ---- Create and open --------------------------------------------------------

// The handle's state, built in one place once a call has its file.
Region holding(int fd, int dir, off_t size, DWORD protection, bool made, const Name& name) {
    Region region;
    region.fd = fd;
    region.dir = dir;
    region.size = size;
    region.protection = protection;
    region.made = made;
    std::memcpy(region.file, name.file, sizeof region.file);
    return region;
}

// A file made in a round that then found the region made by another process
// is kept for the next round in the same directory, and closed by
// region_create if none publishes it.
struct Spare {
    int fd = -1;
    int dir = -1;
};

// What one round of a create came to.
enum class Round {
    done,    // *out holds the handle's region
    again,   // the region was made, removed or found dead meanwhile: look again
    moved,   // the place is no longer the user's: find it again, then look
    absent,  // no file has the name in the directory looked in
    failed,  // the last error is set
};

// Makes a new file in the place (or reuses the spare one) and publishes it.
// done: the spare is the new, live region; again: the name is taken, or no
// file could be made (*cannot_make says why): look the name up.
Round make_and_publish(const Place* place, const Name& name, off_t size, DWORD protection, Spare* spare,
                       DWORD* cannot_make) {
    if (spare->fd >= 0 && spare->dir != place->dir) {
        close(spare->fd);
        spare->fd = -1;
    }
    if (spare->fd < 0) {
        spare->fd = make_file(place->dir, size, protection, name, place->runtime ? F_RDLCK : F_WRLCK);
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
    switch (place->runtime ? Settled::kept : settle(place, spare->fd, name.file)) {
        case Settled::kept:
            return Round::done;
        case Settled::moved:
            close(spare->fd);
            spare->fd = -1;
            return Round::moved;
        case Settled::error:
            break;
    }
    return Round::failed;
}

// Joins the file named `name` in `dir`, if there is one.
Round join_named(const Place* place, int dir, const Name& name, Region* out, Made* made) {
    const int fd = open_region_file(dir, name.file);
    if (fd < 0) {
        if (errno == ENOENT) return Round::absent;
        fail_errno(errno);
        return Round::failed;
    }
    off_t size = 0;
    DWORD protection = 0;
    switch (join(dir, name, fd, place->uid, &size, &protection)) {
        case Joined::joined:
            *out = holding(fd, dir, size, protection, false, name);
            *made = Made::existing;
            return Round::done;
        case Joined::dead:
            close(fd);
            return Round::again;
        case Joined::removing: {
            const bool waited = wait_for_remover(fd);
            close(fd);
            return waited ? Round::again : Round::failed;
        }
        case Joined::error:
            break;
    }
    close(fd);
    return Round::failed;
}

// One round of a create in `place`. The name is most often free, so a new
// file is made and published first and a name found taken is looked up
// after; a file that cannot be made (a full file system, the file-size
// limit) still lets the call join the region that exists. A region made in
// the shared place before the runtime directory appeared keeps its name
// there, so the shared place is looked in first.
Round create_round(const Place* place, const Name& name, off_t size, DWORD protection, Spare* spare, Region* out,
                   Made* made) {
    if (place->shared >= 0) {
        const Round found = join_named(place, place->shared, name, out, made);
        if (found != Round::absent) return found;
    }
    DWORD cannot_make = ERROR_SUCCESS;
    const Round published = make_and_publish(place, name, size, protection, spare, &cannot_make);
    if (published == Round::done) {
        *out = holding(spare->fd, place->dir, size, protection, true, name);
        *made = Made::fresh;
        spare->fd = -1;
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

// True if the place is no longer the user's and must be found before a
// create: a logout or another effective user is noticed before anything is
// made; a login while a region is made in the shared place, once it is
// published there (settle, I6).
bool moved_before_create(const Place* place) {
    return place->runtime ? !still_current(place) : geteuid() != place->uid;
}

}  // namespace

bool region_create(const char* name, off_t size, DWORD protection, Region* out, Made* made) {
    pause_mark("create:start");
    Name parsed;
    if (!parse_name(name, &parsed)) return false;
    Spare spare;
    Round round = Round::again;
    for (int i = 0; i < max_rounds && (round == Round::again || round == Round::moved); ++i) {
        const Place* place = user_place(true);
        if (place == nullptr) {
            round = Round::failed;
            break;
        }
        round = moved_before_create(place) ? Round::moved
                                           : create_round(place, parsed, size, protection, &spare, out, made);
        if (round == Round::moved && replace_place(place, true) == nullptr) round = Round::failed;
    }
    if (spare.fd >= 0) close(spare.fd);
    if (round == Round::again || round == Round::moved) fail(ERROR_TIMEOUT);
    return round == Round::done;
}

bool region_open(const char* name, Region* out) {
    pause_mark("open:start");
    Name parsed;
    if (!parse_name(name, &parsed)) return false;
    // A second look only after the place was found to have changed.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const Place* place = user_place(false);
        if (place == nullptr) return false;
        pause_point("open:lookup");
        int dir = -1;
        const int fd = look_up(place, parsed.file, &dir);
        if (fd < 0) {
            const int err = errno;
            if (err == ENOENT && (!still_current(place) || removed(place->dir))) {
                if (replace_place(place, false) == nullptr) return false;
                continue;
            }
            fail_errno(err);
            return false;
        }
        off_t size = 0;
        DWORD protection = 0;
        const Joined joined = join(dir, parsed, fd, place->uid, &size, &protection);
        if (joined == Joined::joined) {
            *out = holding(fd, dir, size, protection, false, parsed);
            return true;
        }
        close(fd);
        if (joined != Joined::error) fail(ERROR_FILE_NOT_FOUND);  // dead, or being removed
        return false;
    }
    fail(ERROR_FILE_NOT_FOUND);
    return false;
}

bool region_create_unnamed(off_t size, DWORD protection, Region* out) {
    const int fd = open_memory();
    if (fd < 0) {
        fail_errno(errno);
        return false;
    }
    if (!within_file_size_limit(size) || !reserve(fd, size)) {
        close(fd);
        return false;
    }
    Region region;
    region.fd = fd;
    region.size = size;
    region.protection = protection;
    region.made = true;
    *out = region;
    return true;
}

// ---- Release ----------------------------------------------------------------

void region_release(Region* region, bool mapped) {
    assert(region->fd >= 0);
    const int fd = region->fd;
    // A region without a name has no lock: its views keep it, or nothing
    // does. A borrowed handle's lock is its parent's.
    if (region->file[0] != '\0' && !region->borrowed) {
        let_go(fd, region->dir, region->file, region->made);
        // close() drops the lock unless a view keeps the description alive.
        if (mapped || region->forked) unlock(fd);
        pause_point("release:close");
    }
    close(fd);
    region->fd = -1;
}

// ---- Fork -------------------------------------------------------------------

Region region_copy_for_child(const Region& region) {
    Region borrowed = region;
    borrowed.borrowed = true;
    if (region.file[0] == '\0' || region.borrowed) return borrowed;
    const int fd = open_region_file(region.dir, region.file);
    if (fd < 0) return borrowed;
    struct stat mine {};
    struct stat copy {};
    if (fstat(region.fd, &mine) != 0 || fstat(fd, &copy) != 0 || mine.st_dev != copy.st_dev ||
        mine.st_ino != copy.st_ino || set_lock(fd, F_RDLCK) != 0) {
        close(fd);
        return borrowed;
    }
    Region own = region;
    own.fd = fd;
    own.made = false;
    own.forked = false;
    return own;
}

}  // namespace layer
