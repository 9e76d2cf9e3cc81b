// Named regions on a RAM file system, private to each user.
//
// PLACES
//   A user's regions live in one of two directories, each used only if, seen
//   through its own descriptor, it is a directory in RAM (tmpfs or ramfs)
//   owned by the caller with mode 0700:
//     R  /run/user/<euid>/named-regions, where /run/user/<euid> is the user's
//        runtime directory: a directory the login manager made, owned by the
//        user, no group or other bits, in RAM. No one else can make, take or
//        read anything in it at any time. R is made at the first call that
//        finds the runtime directory.
//     S  /dev/shm/named-regions-<euid>, otherwise. Made at the user's first
//        create since boot and never removed, so another user can take its
//        path only before that. Anything else at that path (a squat, a link,
//        a file) makes every call fail with ERROR_ACCESS_DENIED and is never
//        used, changed or removed.
//   Rule: new regions are published in R while the runtime directory exists,
//   else in S. Lookups look in that place and, when it is R, then in S if S
//   is the user's: a region made in S before the runtime directory appeared
//   (a first login) is found by every process of the user, and joined rather
//   than made again, until it ends. When the runtime directory goes (the last
//   logout), the names of the regions in R go with it: their holders keep
//   the memory, as a view keeps it after its handle closed, and new
//   processes use S. A process that kept R's descriptor may still meet
//   others that kept it until one of its lookups finds nothing; it then
//   moves to S. A create in S that straddles a login makes its region in R
//   (I6): a login never leaves live regions of one name in both S and R. A
//   create in R that straddles a logout is one made before it.
//   A process finds its place once and keeps its descriptors; it checks the
//   place again (the runtime directory come, gone or replaced, the effective
//   user changed) whenever a lookup finds nothing and before it publishes a
//   region (in S: once it has published it), and a shared directory removed
//   by hand is made again.
//   The region named N is the file whose name is N with every byte outside
//   [A-Za-z0-9._-] written %XX; a region file is used only if it is a regular
//   file owned by the caller with mode 0600. Every descriptor the layer opens
//   is above 2 and close-on-exec, every mode is set whatever the umask, and
//   every path is absolute: the caller's descriptors, umask and working
//   directory change nothing.
//
// LOCK
//   One open-file-description (OFD) lock on byte 0 of a region's file carries
//   all shared state:
//     read lock   held by every handle for its whole life (a holder);
//     write lock  held by a remover, from finding the region dead to having
//                 removed its name, or by a creator in S, from making the
//                 file to having settled it (I6): it can exist only while no
//                 holder does.
//   Every handle is its own open file description, and the kernel drops a
//   description's locks when its last reference goes, so when its process
//   dies at any point: a crash never leaves a lock behind.
//
// INVARIANTS
//   I1  A file is published under its name only once it is sized, its memory
//       reserved, its mode set and its creator's lock taken (O_TMPFILE, then
//       linkat): the read lock in R, the write lock in S (I6). A published
//       file with no lock on it is dead.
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
//   I6  A creator in S settles the file it published: still holding its
//       write lock, it checks its place again. If the place is still the
//       user's, the lock becomes its read lock and the region is live; if a
//       runtime directory appeared (or the effective user changed), it
//       removes the name (no one can have joined) and makes the region in
//       the new place. So a creator in S keeps its region only if it
//       published it before the runtime directory appeared; a creator in R
//       looked in S after that, found the region and joined it. A creator in
//       R needs no settling, and a process stopped inside a create in R
//       delays no one.
//
// CloseHandle unlocks explicitly instead of relying on close(): a view keeps
// the description, and so its locks, alive (mmap holds a reference to it),
// and a view alone keeps the memory but, as on Windows, not the name.
#include "internal.h"
#include "pause_point.h"

#include <atomic>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace layer {
namespace {

constexpr off_t live_byte = 0;

// Longest region name accepted, as for Win32 object names.
constexpr std::size_t max_name_length = 260;

// Each lost race means another process made, joined or removed the region
// in the meantime; a call that loses this many in a row gives up.
constexpr int max_rounds = 1000;

// Keeps a descriptor of the layer's above the standard three. With standard
// output closed, say, the next descriptor would be 1, and the caller's own
// writes to standard output would land in a region.
int above_standard(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int err = errno;
    close(fd);
    errno = err;
    return high;
}

// openat, retried when a signal interrupts it; the descriptor is above 2.
int open_at(int dir, const char* path, int flags, mode_t mode = 0) {
    int fd;
    do fd = openat(dir, path, flags, mode);
    while (fd < 0 && errno == EINTR);
    return above_standard(fd);
}

// ---- The user's place -------------------------------------------------------

// How every directory of the layer's is opened: never through a link.
constexpr int open_dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Where a process looks for the user's regions and publishes new ones.
struct Place {
    int dir = -1;          // looked in first; new regions are published here
    int fallback = -1;     // the shared-memory directory, looked in second
                           // when `dir` is in the runtime directory; or -1
    bool runtime = false;  // `dir` is in the runtime directory
    dev_t dev = 0;         // identity of `dir`, to notice it being replaced
    ino_t ino = 0;
    uid_t uid = 0;                    // the effective user it was found for
    const Place* replaced = nullptr;  // the place this one replaced, kept
};

// The process's place, null until the first call that finds one. A replaced
// place is never freed and its descriptors never closed (a call in another
// thread may still be using them); each stays linked from its successor.
// Places change only at a login or logout.
std::atomic<const Place*> current_place{nullptr};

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

// True if `st` is a runtime directory the login manager made for `uid`.
bool runtime_dir(const struct stat& st, uid_t uid) {
    return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0;
}

// The user's runtime directory, opened; -1 if there is none (the shared
// place is then used) or, with *error set, if it could not be looked at.
int open_runtime_dir(uid_t uid, bool* error) {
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

void close_place(const Place& place) {
    if (place.dir >= 0) close(place.dir);
    if (place.fallback >= 0) close(place.fallback);
}

// Finds the user's place anew (the rule is under PLACES above). Null with
// the last error set.
Place* find_place(bool make) {
    Place place;
    place.uid = geteuid();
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
        place.fallback = open_our_dir(AT_FDCWD, shared_path(place.uid).text, place.uid, false, &shared);
        const DWORD why = GetLastError();
        if (place.fallback < 0 && why != ERROR_FILE_NOT_FOUND && why != ERROR_ACCESS_DENIED) {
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
    }
    place.dev = st.st_dev;
    place.ino = st.st_ino;
    Place* found = new (std::nothrow) Place(place);
    if (found == nullptr) {
        close_place(place);
        fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    return found;
}

// Makes a newly found place the process's in place of `seen` (null: none
// yet). Returns the process's place, or null with the last error set.
const Place* replace_place(const Place* seen, bool make) {
    Place* found = find_place(make);
    if (found == nullptr) return nullptr;
    found->replaced = seen;
    const Place* current = seen;
    if (!current_place.compare_exchange_strong(current, found, std::memory_order_acq_rel)) {
        close_place(*found);  // another thread was first
        delete found;
        return current;
    }
    return found;
}

// The process's place for this call. Null with the last error set.
const Place* user_place(bool make) {
    const Place* place = current_place.load(std::memory_order_acquire);
    return place != nullptr ? place : replace_place(nullptr, make);
}

// True if `place` is still the user's: the same effective user, and no
// runtime directory come or gone (its folder still at its path). Asked only
// where a lookup found nothing and when a new region is made, so that a
// login or logout is noticed before a region is reported missing or made; a
// removed shared directory is noticed by the call that fails in it.
bool still_current(const Place* place) {
    if (geteuid() != place->uid) return false;
    struct stat st {};
    if (place->runtime) {
        const Path path = runtime_path(place->uid, runtime_leaf);
        return fstatat(AT_FDCWD, path.text, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == place->dev &&
               st.st_ino == place->ino;
    }
    const Path path = runtime_path(place->uid, "");
    return fstatat(AT_FDCWD, path.text, &st, AT_SYMLINK_NOFOLLOW) != 0 || !runtime_dir(st, place->uid);
}

// Opens the published region file `file` in `dir`, never through a link.
int open_region_file(int dir, const char* file) { return open_at(dir, file, O_RDWR | O_CLOEXEC | O_NOFOLLOW); }

// Opens the published file `file`: in the place, then in its fallback.
// Returns the descriptor and sets *dir to where it was found, or returns -1
// with errno set (ENOENT: in neither).
int look_up(const Place* place, const char* file, int* dir) {
    *dir = place->dir;
    int fd = open_region_file(*dir, file);
    if (fd < 0 && errno == ENOENT && place->fallback >= 0) {
        *dir = place->fallback;
        fd = open_region_file(*dir, file);
    }
    return fd;
}

// ---- Names ------------------------------------------------------------------

// A region name as this layer reads it: the name with any "Local\" prefix
// taken off (the session namespace is the only one), and its file's name.
struct Name {
    const char* text = nullptr;  // the name proper, in the caller's string
    bool long_form = false;      // the file's name is a digest: see below
};

// Bytes kept after a long-form region's own bytes: its name, NUL-padded, so
// that a digest's file is joined only by the name it was made for.
constexpr off_t name_trailer = max_name_length;

// A 128-bit digest of `text`, as 32 hex digits: two independent 64-bit
// FNV-1a sums, each finished by a mixing step.
void digest(const char* text, char* out) {
    static const char hex[] = "0123456789abcdef";
    std::uint64_t sums[2] = {0xcbf29ce484222325ULL, 0x84222325cbf29ce4ULL};
    for (const char* p = text; *p != '\0'; ++p) {
        for (std::uint64_t& h : sums) h = (h ^ static_cast<unsigned char>(*p)) * 0x100000001b3ULL;
    }
    for (std::uint64_t h : sums) {
        h ^= h >> 30;
        h *= 0xbf58476d1ce4e5b9ULL;
        h ^= h >> 27;
        h *= 0x94d049bb133111ebULL;
        h ^= h >> 31;
        for (int i = 15; i >= 0; --i, h >>= 4) out[i] = hex[h & 15];
        out += 16;
    }
}

// Maps a region name to its file name. A name whose every byte outside
// [A-Za-z0-9._-] is written %XX and that then fits a file name is its own
// file name; any other name is "#" and its digest ('#' is never the first
// byte of the first form), checked against the name kept in the file. So no
// two names ever share a region. False with the last error set when the name
// is not one this layer accepts: Windows' answers for backslashes, and
// ERROR_INVALID_PARAMETER for the global namespace, which it does not provide.
bool encode_name(const char* name, char (&file)[NAME_MAX + 1], Name* parsed) {
    static const char hex[] = "0123456789ABCDEF";
    if (std::strlen(name) >= max_name_length) {
        fail(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    if (std::strncmp(name, "Local\\", 6) == 0) name += 6;
    if (std::strncmp(name, "Global\\", 7) == 0) {
        fail(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (name[0] == '\\') {
        fail(ERROR_BAD_PATHNAME);
        return false;
    }
    if (std::strchr(name, '\\') != nullptr) {
        fail(ERROR_PATH_NOT_FOUND);
        return false;
    }
    if (name[0] == '\0') {
        fail(ERROR_INVALID_NAME);
        return false;
    }
    parsed->text = name;
    parsed->long_form = false;
    std::size_t out = 0;
    for (const char* p = name; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '_' || c == '-';
        if (out + (plain ? 1 : 3) > NAME_MAX) {
            parsed->long_form = true;
            break;
        }
        if (plain) {
            file[out++] = static_cast<char>(c);
        } else {
            file[out++] = '%';
            file[out++] = hex[c >> 4];
            file[out++] = hex[c & 15];
        }
    }
    if (parsed->long_form) {
        file[0] = '#';
        digest(name, file + 1);
        out = 33;
    }
    file[out] = '\0';
    return true;
}

// ---- The lock ---------------------------------------------------------------

int set_lock(int fd, short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = live_byte;
    fl.l_len = 1;
    return fcntl(fd, F_OFD_SETLK, &fl);
}

void unlock(int fd) {
    // Unlocking on an open descriptor of our own cannot fail.
    [[maybe_unused]] const int rc = set_lock(fd, F_UNLCK);
    assert(rc == 0);
}

// The lock that other descriptions hold on the file: F_UNLCK (none), F_RDLCK
// (a holder) or F_WRLCK (a remover); -1 with the last error set.
int lock_seen(int fd) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = live_byte;
    fl.l_len = 1;
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) {
        fail_errno(errno);
        return -1;
    }
    return fl.l_type;
}

bool lost_race(int err) { return err == EAGAIN || err == EACCES; }

// True if `st` is a region file of the caller's as the layer makes them.
bool our_file(const struct stat& st, uid_t uid) {
    return S_ISREG(st.st_mode) && st.st_uid == uid && (st.st_mode & 07777) == 0600;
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

// Waits until the remover holding the write lock on `fd` has let go (I5).
bool wait_for_remover(int fd) {
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = live_byte;
    fl.l_len = 1;
    int rc;
    do rc = fcntl(fd, F_OFD_SETLKW, &fl);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        fail_errno(errno);
        return false;
    }
    unlock(fd);
    return true;
}

enum class Found { joined, dead, removing, error };

// Joins the published file open as `fd` (I3) or, finding it dead, removes its
// name (I2). On joining, *size is the region's size.
Found join(int dir, const char* file, int fd, uid_t uid, off_t* size) {
    for (int round = 0; round < max_rounds; ++round) {
        pause_point("join:opened");
        const int seen = lock_seen(fd);
        if (seen < 0) return Found::error;
        if (seen == F_WRLCK) return Found::removing;
        if (seen == F_RDLCK) {
            pause_point("join:checked");
            if (set_lock(fd, F_RDLCK) != 0) {
                if (lost_race(errno)) continue;  // a remover came first: look again
                fail_errno(errno);
                return Found::error;
            }
            // Holding the read lock, no one can remove the name: the link
            // count seen now stays true for as long as the handle lives.
            struct stat st {};
            if (fstat(fd, &st) != 0) {
                fail_errno(errno);
                unlock(fd);
                return Found::error;
            }
            if (!our_file(st, uid)) {
                fail(ERROR_ACCESS_DENIED);
                unlock(fd);
                return Found::error;
            }
            if (st.st_nlink == 0) {
                unlock(fd);  // its remover was first
                return Found::dead;
            }
            assert(names_this_file(dir, file, fd));
            *size = st.st_size;
            return Found::joined;
        }
        // No lock at all: its last holder is gone (I1). Become its remover.
        pause_point("join:reclaim");
        if (set_lock(fd, F_WRLCK) != 0) {
            if (lost_race(errno)) continue;  // a joiner or a remover came first
            fail_errno(errno);
            return Found::error;
        }
        remove_name(dir, file, fd, uid);
        return Found::dead;
    }
    fail(ERROR_TIMEOUT);
    return Found::error;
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
// reserve, but never refuses a page. New pages are zero. False with the last
// error set.
bool reserve(int fd, off_t size) {
    if (!within_file_size_limit(size)) return false;
    int rc;
    do rc = fallocate(fd, 0, 0, size);
    while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno == EOPNOTSUPP) rc = ftruncate(fd, size);
    if (rc != 0) {
        fail_errno(errno);
        return false;
    }
    return true;
}

// Writes a long-form name after the region's `size` bytes.
bool keep_name(int fd, off_t size, const Name& name) {
    char kept[name_trailer] = {};
    std::memcpy(kept, name.text, std::strlen(name.text));
    ssize_t n;
    do n = pwrite(fd, kept, sizeof kept, size);
    while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof kept)) {
        fail_errno(n < 0 ? errno : ENOSPC);
        return false;
    }
    return true;
}

// For a long-form name: whether the file open as `fd`, of *size bytes, was
// made for `name`; *size is then the region's own size. False with the last
// error set otherwise (ERROR_INVALID_HANDLE: the name's file holds another
// name's region, as a name held by another kind of object does on Windows).
bool made_for(int fd, const Name& name, off_t* size) {
    if (!name.long_form) return true;
    char kept[name_trailer] = {};
    char wanted[name_trailer] = {};
    std::memcpy(wanted, name.text, std::strlen(name.text));
    ssize_t n = -1;
    if (*size > name_trailer) {
        do n = pread(fd, kept, sizeof kept, *size - name_trailer);
        while (n < 0 && errno == EINTR);
    }
    if (n < 0 && *size > name_trailer) {
        fail_errno(errno);
        return false;
    }
    if (n != static_cast<ssize_t>(sizeof kept) || std::memcmp(kept, wanted, sizeof kept) != 0) {
        fail(ERROR_INVALID_HANDLE);
        return false;
    }
    *size -= name_trailer;
    return true;
}

// A new, unnamed region file in `dir`: mode 0600 whatever the umask, every
// page reserved, a long-form name kept after its bytes, its creator's lock
// of `type` taken (I1). -1 with the last error set.
int make_file(int dir, off_t size, const Name& name, short type) {
    const int fd = open_at(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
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
    const bool sized =
        name.long_form ? reserve(fd, size + name_trailer) && keep_name(fd, size, name) : reserve(fd, size);
    if (!sized) {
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

// True if the directory open as `dir` has been removed.
bool removed(int dir) {
    struct stat st {};
    return fstat(dir, &st) == 0 && st.st_nlink == 0;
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

// A file made in a round that then found the region made by another process
// is kept for the next round in the same directory, and closed if none
// publishes it.
struct Spare {
    int fd = -1;
    int dir = -1;
};

// Completes a handle that joined the file open as `fd` in `dir` (of
// out->size bytes), once it is known to be `name`'s; else releases it.
bool joined(int dir, int fd, const Name& name, Region* out) {
    out->fd = fd;
    out->dir = dir;
    if (made_for(fd, name, &out->size)) return true;
    const DWORD why = GetLastError();
    region_release(out, false);
    fail(why);
    return false;
}

// Makes the region, or joins the one that has the name. The name is most
// often free, so a new file is made and published first and a name found
// taken is looked up after; a file that cannot be made (a full file system,
// the file-size limit) still lets the call join the region that exists.
bool create_or_join(const char* name, off_t size, Region* out, Made* made, Spare* spare) {
    pause_mark("create:start");
    Name parsed;
    if (!encode_name(name, out->file, &parsed)) return false;
    for (int round = 0; round < max_rounds; ++round) {
        const Place* place = user_place(true);
        if (place == nullptr) return false;
        // A logout, or another effective user, since the place was found is
        // noticed before anything is made; a login while a region is made in
        // the shared place, once it is published there (settle, I6).
        if (place->runtime ? !still_current(place) : geteuid() != place->uid) {
            if (replace_place(place, true) == nullptr) return false;
            continue;
        }
        int dir = place->dir;
        int fd = -1;
        // A region made in the shared directory before the runtime
        // directory appeared keeps its name there.
        if (place->fallback >= 0) {
            fd = open_region_file(place->fallback, out->file);
            if (fd >= 0) {
                dir = place->fallback;
            } else if (errno != ENOENT) {
                fail_errno(errno);
                return false;
            }
        }
        if (fd < 0) {
            if (spare->fd >= 0 && spare->dir != place->dir) {
                close(spare->fd);
                spare->fd = -1;
            }
            DWORD cannot_make = ERROR_SUCCESS;
            if (spare->fd < 0) {
                spare->fd = make_file(place->dir, size, parsed, place->runtime ? F_RDLCK : F_WRLCK);
                spare->dir = place->dir;
                if (spare->fd < 0) cannot_make = GetLastError();
            }
            if (spare->fd >= 0) {
                assert(unnamed_file(spare->fd));
                switch (publish(spare->fd, place->dir, out->file)) {
                    case Published::done: {
                        pause_mark("publish:linked");
                        const Settled settled = place->runtime ? Settled::kept : settle(place, spare->fd, out->file);
                        if (settled == Settled::error) return false;
                        if (settled == Settled::moved) {
                            close(spare->fd);
                            spare->fd = -1;
                            if (replace_place(place, true) == nullptr) return false;
                            continue;
                        }
                        out->made = true;
                        out->fd = spare->fd;
                        out->dir = place->dir;
                        out->size = size;
                        spare->fd = -1;
                        *made = Made::fresh;
                        return true;
                    }
                    case Published::taken:
                        break;
                    case Published::dir_removed:
                        // Removed by hand: made again on the next round.
                        if (replace_place(place, true) == nullptr) return false;
                        continue;
                    case Published::error:
                        return false;
                }
            }
            pause_point("create:lookup");
            fd = open_region_file(place->dir, out->file);
            if (fd < 0) {
                const int err = errno;
                if (err != ENOENT) {
                    fail_errno(err);
                    return false;
                }
                if (cannot_make != ERROR_SUCCESS) {
                    fail(cannot_make);
                    return false;
                }
                continue;  // its last holder removed it meanwhile
            }
        }
        switch (join(dir, out->file, fd, place->uid, &out->size)) {
            case Found::joined:
                *made = Made::existing;
                return joined(dir, fd, parsed, out);
            case Found::dead:
                close(fd);
                continue;
            case Found::removing: {
                const bool waited = wait_for_remover(fd);
                close(fd);
                if (!waited) return false;
                continue;
            }
            case Found::error:
                close(fd);
                return false;
        }
    }
    fail(ERROR_TIMEOUT);
    return false;
}

}  // namespace

bool region_create(const char* name, off_t size, Region* out, Made* made) {
    Spare spare;
    const bool ok = create_or_join(name, size, out, made, &spare);
    if (spare.fd >= 0) close(spare.fd);
    return ok;
}

bool region_open(const char* name, Region* out) {
    pause_mark("open:start");
    Name parsed;
    if (!encode_name(name, out->file, &parsed)) return false;
    // A second look only after the place was found to have changed.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const Place* place = user_place(false);
        if (place == nullptr) return false;
        pause_point("open:lookup");
        int dir = -1;
        const int fd = look_up(place, out->file, &dir);
        if (fd < 0) {
            const int err = errno;
            if (err == ENOENT && (!still_current(place) || removed(place->dir))) {
                if (replace_place(place, false) == nullptr) return false;
                continue;
            }
            fail_errno(err);
            return false;
        }
        switch (join(dir, out->file, fd, place->uid, &out->size)) {
            case Found::joined:
                return joined(dir, fd, parsed, out);
            case Found::dead:
            case Found::removing:
                close(fd);
                fail(ERROR_FILE_NOT_FOUND);
                return false;
            case Found::error:
                close(fd);
                return false;
        }
    }
    fail(ERROR_FILE_NOT_FOUND);
    return false;
}

bool region_create_unnamed(off_t size, Region* out) {
    int fd;
    do fd = static_cast<int>(memfd_create("region", MFD_CLOEXEC));
    while (fd < 0 && errno == EINTR);
    fd = above_standard(fd);
    if (fd < 0) {
        fail_errno(errno);
        return false;
    }
    if (!reserve(fd, size)) {
        close(fd);
        return false;
    }
    out->fd = fd;
    out->size = size;
    out->made = true;
    out->file[0] = '\0';
    return true;
}

void region_release(Region* region, bool mapped) {
    assert(region->fd >= 0);
    const int fd = region->fd;
    // A region without a name has no lock: its views keep it, or nothing does.
    if (region->file[0] == '\0') {
        close(fd);
        region->fd = -1;
        return;
    }
    // Turning its read lock into the write lock succeeds only if no other
    // description holds a lock (I4); having held its own throughout, the
    // holder knows the file still has its name (I2).
    pause_point("release:upgrade");
    bool last = set_lock(fd, F_WRLCK) == 0;
    if (last) {
        pause_mark("release:checked");
        pause_point("remove:unlink");
        (void)unlinkat(region->dir, region->file, 0);
        pause_point("remove:done");
    } else if (region->made) {
        // Two last holders releasing at once each see the other's lock. The
        // region's maker, most often the last to go, looks once more after
        // dropping its own, so that one of them removes the name; a file
        // left by two joiners releasing at once is dead, and the next
        // lookup removes it.
        pause_point("release:unlock");
        unlock(fd);
        pause_point("release:last");
        last = set_lock(fd, F_WRLCK) == 0;
        pause_mark("release:checked");
        if (last) remove_name(region->dir, region->file, fd, geteuid());
    } else {
        pause_mark("release:checked");
    }
    // close() drops the lock unless a view keeps the description alive.
    if (mapped) unlock(fd);
    pause_point("release:close");
    close(fd);
    region->fd = -1;
}

}  // namespace layer
