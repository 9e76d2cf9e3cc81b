// The user's place: the directory a process finds the user's regions in and
// publishes new ones in.
//
// PLACES
//   A user's regions live in one of two directories, each used only if, seen
//   through its own descriptor, it is a directory in RAM (tmpfs or ramfs)
//   owned by the caller with mode 0700:
//     runtime  /run/user/<euid>/named-regions, where /run/user/<euid> is the
//              user's runtime directory: a directory the login manager made,
//              owned by the user, no group or other bits, in RAM. No one else
//              can make, take or read anything in it at any time. Made at the
//              first call that finds the runtime directory.
//     shared   /dev/shm/named-regions-<euid>, otherwise. Made at the user's
//              first create since boot and never removed, so another user
//              can take its path only before that. Anything else at that path
//              (a squat, a link, a file) makes every call fail with
//              ERROR_ACCESS_DENIED and is never used, changed or removed.
//   Rule: new regions are published in the runtime place while the runtime
//   directory exists, else in the shared place. Lookups look in that place
//   and, when it is the runtime place, then in the shared place if that is
//   the user's: a region made there before the runtime directory appeared (a
//   first login) is found by every process of the user, and joined rather
//   than made again, until it ends. When the runtime directory goes (the
//   last logout), the names of the regions in it go too: their holders keep
//   the memory, as a view keeps it after its handle closed, and new processes
//   use the shared place. A process that kept the runtime place's descriptor
//   may still meet others that kept it until one of its lookups finds
//   nothing; it then moves to the shared place. How a create that straddles
//   a login or a logout ends is written with the invariants (region.cpp, L7).
//
// WHEN A PROCESS LOOKS AGAIN
//   A process finds a place once for each effective user it runs as, and
//   keeps its descriptors; every call uses the place of the effective user of
//   that moment, so a process that changes user reaches exactly that user's
//   regions, never a previous one's. It checks the place again (the runtime
//   directory come, gone or replaced, the effective user changed during the
//   call) whenever a lookup finds nothing, before it publishes a region
//   (in the shared place: once it has published it) and when it is asked
//   again for a name it holds a region by; a shared place's check looks at
//   the path only when /run/user has changed (the absence stamp, below),
//   and a shared directory removed by hand is made again. A place found
//   again as it was is not kept twice. A replaced place is never freed and
//   its descriptors never closed, since a call in another thread may still
//   be using them; all stay on one list, newest first. Places change only at
//   a login or logout or a change of user, so they are few.
//
// A region file is used only if it is a regular file owned by the caller
// with mode 0600, opened without following a link. Every path here is
// absolute, every mode set whatever the umask.
#include "internal.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <linux/magic.h>
#include <new>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace layer {
namespace {

// How every directory of the layer's is opened: never through a link.
constexpr int open_dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;

// Every place the process has found, newest first, linked by `older`.
std::atomic<const Place*> newest_place{nullptr};

// The newest place found for `uid`; null if none.
const Place* known_place(uid_t uid) {
    for (const Place* p = newest_place.load(std::memory_order_acquire); p != nullptr; p = p->older) {
        if (p->uid == uid) return p;
    }
    return nullptr;
}

struct Path {
    char text[64];
};

Path runtime_path(uid_t uid, const char* leaf) {
    Path path{};
    std::snprintf(path.text, sizeof path.text, "/run/user/%u%s", static_cast<unsigned>(uid), leaf);
    return path;
}

Path shared_path(uid_t uid) {
    Path path{};
    std::snprintf(path.text, sizeof path.text, "/dev/shm/named-regions-%u", static_cast<unsigned>(uid));
    return path;
}

constexpr const char* runtime_leaf = "/named-regions";

bool in_ram(const struct statfs& fs) { return fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC; }

// True if `st` is the caller's own directory as the layer leaves it.
bool our_dir(const struct stat& st, uid_t uid) {
    return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 07777) == 0700;
}

// Opens `path` (relative to `parent`) as one of the user's directories,
// making it first if `make` is set, and checks it through its descriptor: a
// directory owned by the user, mode 0700, in RAM. Anything else there (a
// squat, a link, a file) is never used, changed or removed: the call fails
// with ERROR_ACCESS_DENIED. On success *st describes it.
int open_our_dir(int parent, const char* path, uid_t uid, bool make, struct stat* st) {
    bool made = false;
    int dir = open_at(parent, path, open_dir_flags);
    if (dir < 0 && errno == ENOENT && make) {
        if (mkdirat(parent, path, 0700) == 0) {
            made = true;
        } else if (errno != EEXIST) {
            fail_errno(errno);
            return -1;
        }
        dir = open_at(parent, path, open_dir_flags);
    }
    if (dir < 0) {
        // A link or a file at our path is a squat, not a missing directory.
        fail_errno(errno == ELOOP || errno == ENOTDIR ? EACCES : errno);
        return -1;
    }
    struct statfs fs {};
    if (fstat(dir, st) != 0 || fstatfs(dir, &fs) != 0) {
        fail_errno(errno);
        close(dir);
        return -1;
    }
    // The umask may have taken bits off the mode it was made with. Only a
    // directory this call made is changed, through its own descriptor.
    if (made && S_ISDIR(st->st_mode) && st->st_uid == uid && (st->st_mode & 07777) != 0700) {
        if (fchmod(dir, 0700) != 0 || fstat(dir, st) != 0) {
            fail_errno(errno);
            close(dir);
            return -1;
        }
    }
    if (!our_dir(*st, uid) || !in_ram(fs)) {
        fail(ERROR_ACCESS_DENIED);
        close(dir);
        return -1;
    }
    return dir;
}

// True if `st` looks like a runtime directory the login manager made for
// `uid`: the user's, with no group or other bits.
bool runtime_dir(const struct stat& st, uid_t uid) {
    return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0;
}

// THE RUNTIME DIRECTORY RULE, the one answer to "has the user a runtime
// directory?" that every check gives: /run/user/<uid> is one only if it
// opens as a directory without following a link, and, seen through that
// descriptor, is the user's with no group or other bits, in RAM. Anything
// else there (absent, on disk, unreadable, another's) is no runtime
// directory, alike for finding the place, for a lookup that found nothing
// and for the settle of a create. Returns the directory opened; -1 if there
// is none or, with *error set, if it could not be looked at.
int open_runtime_dir(uid_t uid, bool* error) {
    *error = false;
    const Path path = runtime_path(uid, "");
    const int dir = open_at(AT_FDCWD, path.text, open_dir_flags);
    if (dir < 0) {
        const int err = errno;
        *error = !(err == ENOENT || err == ENOTDIR || err == ELOOP || err == EACCES);
        if (*error) fail_errno(err);
        return -1;
    }
    struct stat st {};
    struct statfs fs {};
    if (fstat(dir, &st) != 0 || fstatfs(dir, &fs) != 0) {
        *error = true;
        fail_errno(errno);
        close(dir);
        return -1;
    }
    if (!runtime_dir(st, uid) || !in_ram(fs)) {
        close(dir);
        return -1;
    }
    return dir;
}

// True if the user has a runtime directory by the rule above. One fstatat
// answers most calls: nothing there (*nothing set, if asked), or something
// that is plainly not one; only what looks like one is opened and checked in
// full.
bool has_runtime_dir(uid_t uid, bool* nothing = nullptr) {
    struct stat st {};
    const Path path = runtime_path(uid, "");
    if (fstatat(AT_FDCWD, path.text, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (nothing != nullptr) *nothing = errno == ENOENT;
        return false;
    }
    if (!runtime_dir(st, uid)) return false;
    bool error = false;
    const int dir = open_runtime_dir(uid, &error);
    if (dir < 0) return false;  // unusable, or not to be looked at now: as none
    close(dir);
    return true;
}

}  // namespace

// THE ABSENCE STAMP. A shared place is the user's only while the user has
// no runtime directory, and asking the path costs a lookup that tmpfs never
// caches when nothing is there. So a shared place keeps /run/user open
// (O_PATH) and stamps what fstat said of it (links, modification and change
// times) just before a look found nothing at all at /run/user/<uid>.
// Anything made, linked or renamed into /run/user changes those times (a
// directory made there adds a link as well), so while /run/user is as
// stamped, nothing is there yet and no lookup is needed. Any change, or a
// /run/user removed (no links left), means looking by path again, which
// stamps again if it finds nothing. Something there that is not a runtime
// directory (one being made, say) is never stamped: it may become one
// without /run/user changing. A file system mounted over /run/user while
// the process runs is not seen through the stamp.
//
// The stamp is a sequence lock, so that no call waits and a fork never
// inherits a lock held: `version` is odd while one thread writes the stamp,
// and a reader that sees it odd, or changed across its read, looks by path.
// A child forked during a write looks by path for good.
struct AbsenceStamp {
    int parent = -1;  // /run/user
    std::atomic<unsigned> version{0};
    std::array<std::atomic<long long>, 5> seen{};  // never links -1: no stamp yet
    AbsenceStamp() { seen[0].store(-1, std::memory_order_relaxed); }
};

namespace {

using Stamp = std::array<long long, 5>;

Stamp stamp_of(const struct stat& st) {
    return {static_cast<long long>(st.st_nlink), st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
            st.st_ctim.tv_nsec};
}

bool stamped_as(const AbsenceStamp& absence, const Stamp& now) {
    const unsigned before = absence.version.load(std::memory_order_acquire);
    if (before % 2 != 0) return false;
    // Acquire loads: a value stored by a write begun since comes with that
    // write's odd version, so the version read after them differs.
    for (std::size_t i = 0; i < now.size(); ++i) {
        if (absence.seen[i].load(std::memory_order_acquire) != now[i]) return false;
    }
    return absence.version.load(std::memory_order_relaxed) == before;
}

void stamp(AbsenceStamp* absence, const Stamp& now) {
    unsigned before = absence->version.load(std::memory_order_relaxed);
    if (before % 2 != 0 || !absence->version.compare_exchange_strong(before, before + 1, std::memory_order_acquire)) {
        return;  // another thread is stamping
    }
    for (std::size_t i = 0; i < now.size(); ++i) absence->seen[i].store(now[i], std::memory_order_release);
    absence->version.store(before + 2, std::memory_order_release);
}

// A stamp for a shared place, nothing stamped yet; null if
// /run/user cannot be opened (every check then looks by path).
AbsenceStamp* new_absence_stamp() {
    const int parent = open_at(AT_FDCWD, "/run/user", O_PATH | O_DIRECTORY | O_NOFOLLOW);
    if (parent < 0) return nullptr;
    AbsenceStamp* absence = new (std::nothrow) AbsenceStamp;
    if (absence == nullptr) {
        close(parent);
        return nullptr;
    }
    absence->parent = parent;
    return absence;
}

// True if the user of the shared place `place` has no runtime directory by
// the rule above, through the stamp when /run/user is as stamped.
bool no_runtime_dir(const Place* place) {
    AbsenceStamp* absence = place->absence;
    struct stat parent {};
    if (absence == nullptr || fstat(absence->parent, &parent) != 0 || parent.st_nlink == 0) {
        return !has_runtime_dir(place->uid);
    }
    const Stamp now = stamp_of(parent);
    if (stamped_as(*absence, now)) return true;
    bool nothing = false;
    const bool has = has_runtime_dir(place->uid, &nothing);
    if (nothing) stamp(absence, now);
    return !has;
}

// True if `a` and `b` are one place: the same directories for one user.
bool same_place(const Place& a, const Place& b) {
    return a.uid == b.uid && a.runtime == b.runtime && a.dev == b.dev && a.ino == b.ino &&
           (a.shared >= 0) == (b.shared >= 0);
}

void close_place(const Place& place) {
    if (place.dir >= 0) close(place.dir);
    if (place.shared >= 0) close(place.shared);
    if (place.absence != nullptr) {
        close(place.absence->parent);
        delete place.absence;
    }
    delete place.walk;
}

// Looks at the file system for the place of `uid` (the rule is under PLACES
// above), as a new Place that nothing shares yet. Null with the last error
// set.
Place* discover_place(uid_t uid, bool make) {
    Place place;
    place.uid = uid;
    struct stat st {};
    bool error = false;
    const int runtime = open_runtime_dir(place.uid, &error);
    if (error) return nullptr;
    if (runtime >= 0) {
        // Private to the user: made whether or not this call makes a region.
        place.dir = open_our_dir(runtime, runtime_leaf + 1, place.uid, true, &st);
        close(runtime);
        if (place.dir < 0) return nullptr;
        place.runtime = true;
        struct stat shared {};
        place.shared = open_our_dir(AT_FDCWD, shared_path(place.uid).text, place.uid, false, &shared);
        const DWORD why = GetLastError();
        if (place.shared < 0 && why != ERROR_FILE_NOT_FOUND && why != ERROR_ACCESS_DENIED) {
            close_place(place);
            return nullptr;
        }
    } else {
        if (make) {
            // Nothing is made where it would not be in RAM.
            struct statfs parent {};
            if (statfs("/dev/shm", &parent) != 0) {
                fail_errno(errno);
                return nullptr;
            }
            if (!in_ram(parent)) {
                fail(ERROR_ACCESS_DENIED);
                return nullptr;
            }
        }
        place.dir = open_our_dir(AT_FDCWD, shared_path(place.uid).text, place.uid, make, &st);
        if (place.dir < 0) return nullptr;
        place.absence = new_absence_stamp();
    }
    place.dev = st.st_dev;
    place.ino = st.st_ino;
    place.walk = new (std::nothrow) DirectoryWalk;  // none without memory: no walk of it
    Place* found = new (std::nothrow) Place(place);
    if (found == nullptr) {
        close_place(place);
        fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    return found;
}

// rediscover_place for the effective user `uid`.
const Place* rediscover_place_for(uid_t uid, const Place* seen, bool make) {
    Place* found = discover_place(uid, make);
    if (found == nullptr) return nullptr;
    // Another thread found a newer one for this user first, or the place is
    // found again as it was: nothing is kept, so that a call looking again
    // and again costs no descriptors.
    const Place* current = known_place(found->uid);
    if (current != nullptr && (current != seen || same_place(*found, *current))) {
        close_place(*found);
        delete found;
        return current;
    }
    const Place* head = newest_place.load(std::memory_order_acquire);
    do found->older = head;
    while (!newest_place.compare_exchange_weak(head, found, std::memory_order_acq_rel, std::memory_order_acquire));
    return found;
}

}  // namespace

const Place* rediscover_place(const Place* seen, bool make) { return rediscover_place_for(geteuid(), seen, make); }

const Place* current_place_of(uid_t uid, bool make) {
    const Place* place = known_place(uid);
    return place != nullptr ? place : rediscover_place_for(uid, nullptr, make);
}

const Place* current_place(bool make) { return current_place_of(geteuid(), make); }

bool place_unchanged(const Place* place) {
    if (place->runtime) {
        struct stat st {};
        const Path path = runtime_path(place->uid, runtime_leaf);
        return fstatat(AT_FDCWD, path.text, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == place->dev &&
               st.st_ino == place->ino;
    }
    return no_runtime_dir(place);
}

bool still_current(const Place* place) { return geteuid() == place->uid && place_unchanged(place); }

bool removed(int dir) {
    struct stat st {};
    return fstat(dir, &st) == 0 && st.st_nlink == 0;
}

int open_region_file(int dir, const char* file) { return open_in_flight(dir, file, O_RDWR | O_NOFOLLOW); }

int look_up(const Place* place, const char* file, int* dir) {
    *dir = place->dir;
    int fd = open_region_file(*dir, file);
    if (fd < 0 && errno == ENOENT && place->shared >= 0) {
        *dir = place->shared;
        fd = open_region_file(*dir, file);
    }
    return fd;
}

bool our_file(const struct stat& st, uid_t uid) {
    return S_ISREG(st.st_mode) && st.st_uid == uid && (st.st_mode & 07777) == 0600;
}

}  // namespace layer
