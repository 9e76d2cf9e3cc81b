// Named regions on a RAM file system, private to each user.
//
// NAMESPACE
//   Each user's regions live in one directory, /dev/shm/named-regions-<euid>.
//   The layer makes it, mode 0700, at the user's first create since boot and
//   never removes it: once made, no one else can take its path until the
//   machine restarts. It is used only if, seen through its own descriptor,
//   it is a directory on tmpfs or ramfs, owned by the caller, with no group
//   or other permission bits. Anything else at that path (another user's
//   squat, a link) makes every call fail with ERROR_ACCESS_DENIED and is
//   never used, changed or removed. A process opens the directory once and
//   keeps the descriptor; one that finds it removed (by hand) opens it anew.
//   The region named N is the file whose name is N with every byte outside
//   [A-Za-z0-9._-] written %XX; a region file is used only if it is a regular
//   file owned by the caller with mode 0600.
//
// LOCK
//   One open-file-description (OFD) lock on byte 0 of a region's file carries
//   all shared state:
//     read lock   held by every handle for its whole life (a holder);
//     write lock  held by a remover, from finding the region dead to having
//                 removed its name: it can exist only while no holder does.
//   Every handle is its own open file description, and the kernel drops a
//   description's locks when its last reference goes, so when its process
//   dies at any point: a crash never leaves a lock behind.
//
// INVARIANTS
//   I1  A file is published under its name only once it is sized, its memory
//       reserved, its mode set and its creator's read lock taken (O_TMPFILE,
//       then linkat). A published file with no lock on it is dead.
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
//       that finds a remover at work on its name waits for that remover's
//       write lock, which lasts two system calls, then looks again.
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
#include <cstdio>
#include <fcntl.h>
#include <linux/magic.h>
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

// ---- The user's directory -------------------------------------------------

// The process's descriptor of its user's directory, -1 until the first call
// that finds it, and the effective uid it was found for. A replaced
// descriptor is never closed: a call in another thread may still be using it.
std::atomic<int> cached_dir{-1};
std::atomic<uid_t> cached_uid{0};

struct DirPath {
    char text[64];
};

DirPath user_dir_path(uid_t uid) {
    DirPath path{};
    std::snprintf(path.text, sizeof path.text, "/dev/shm/named-regions-%u", static_cast<unsigned>(uid));
    return path;
}

// True if `st` is the caller's own directory as the layer leaves it.
bool our_dir(const struct stat& st, uid_t uid) {
    return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 07777) == 0700;
}

// Opens and checks the user's directory, making it first if `make` is set.
// Returns the descriptor, or -1 with the last error set.
int open_user_dir(bool make) {
    const uid_t uid = geteuid();
    const DirPath path = user_dir_path(uid);
    bool made = false;
    int dir = open_at(AT_FDCWD, path.text, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0 && errno == ENOENT && make) {
        // Nothing is made where it would not be in RAM.
        struct statfs parent {};
        if (statfs("/dev/shm", &parent) != 0) {
            fail_errno(errno);
            return -1;
        }
        if (parent.f_type != TMPFS_MAGIC && parent.f_type != RAMFS_MAGIC) {
            fail(ERROR_ACCESS_DENIED);
            return -1;
        }
        if (mkdir(path.text, 0700) == 0) {
            made = true;
        } else if (errno != EEXIST) {
            fail_errno(errno);
            return -1;
        }
        dir = open_at(AT_FDCWD, path.text, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (dir < 0) {
        // A link or a file at our path is a squat, not a missing directory.
        fail_errno(errno == ELOOP || errno == ENOTDIR ? EACCES : errno);
        return -1;
    }
    struct stat st {};
    struct statfs fs {};
    if (fstat(dir, &st) != 0 || fstatfs(dir, &fs) != 0) {
        fail_errno(errno);
        close(dir);
        return -1;
    }
    // The umask may have taken bits off the mode we made it with. Only a
    // directory this call made is changed, through its own descriptor.
    if (made && S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 07777) != 0700) {
        if (fchmod(dir, 0700) != 0 || fstat(dir, &st) != 0) {
            fail_errno(errno);
            close(dir);
            return -1;
        }
    }
    const bool in_ram = fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC;
    if (!our_dir(st, uid) || !in_ram) {
        fail(ERROR_ACCESS_DENIED);
        close(dir);
        return -1;
    }
    return dir;
}

// The user's directory for this call: the process's descriptor of it, found
// on first use. -1 with the last error set.
int user_dir(bool make) {
    int dir = cached_dir.load(std::memory_order_acquire);
    if (dir >= 0) return dir;
    dir = open_user_dir(make);
    if (dir < 0) return -1;
    cached_uid.store(geteuid(), std::memory_order_relaxed);
    int expected = -1;
    if (!cached_dir.compare_exchange_strong(expected, dir, std::memory_order_acq_rel)) {
        close(dir);  // another thread found it first
        return expected;
    }
    return dir;
}

// True if `dir` was removed since it was opened; the next call then opens
// the directory anew.
bool dir_removed(int dir) {
    struct stat st {};
    if (fstat(dir, &st) != 0 || st.st_nlink != 0) return false;
    int expected = dir;
    cached_dir.compare_exchange_strong(expected, -1, std::memory_order_acq_rel);
    return true;
}

// ---- Names ------------------------------------------------------------------

// Maps a region name to its file name. False with the last error set when the
// name is not one this layer accepts.
bool encode_name(const char* name, char (&file)[NAME_MAX + 1]) {
    static const char hex[] = "0123456789ABCDEF";
    std::size_t length = 0;
    std::size_t out = 0;
    for (const char* p = name; *p != '\0'; ++p, ++length) {
        const auto c = static_cast<unsigned char>(*p);
        // A backslash starts a namespace prefix ("Local\", "Global\"), which
        // this layer does not provide.
        if (c == '\\') {
            fail(ERROR_INVALID_NAME);
            return false;
        }
        if (length >= max_name_length || out + 3 > NAME_MAX) {
            fail(ERROR_FILENAME_EXCED_RANGE);
            return false;
        }
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (plain) {
            file[out++] = static_cast<char>(c);
        } else {
            file[out++] = '%';
            file[out++] = hex[c >> 4];
            file[out++] = hex[c & 15];
        }
    }
    if (length == 0) {
        fail(ERROR_INVALID_NAME);
        return false;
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
bool our_file(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == cached_uid.load(std::memory_order_relaxed) &&
           (st.st_mode & 07777) == 0600;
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
void remove_name(int dir, const char* file, int fd) {
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_nlink > 0 && our_file(st)) {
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
Found join(int dir, const char* file, int fd, off_t* size) {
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
            if (!our_file(st)) {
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
        remove_name(dir, file, fd);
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

// A new, unnamed region file in `dir`: mode 0600 whatever the umask, every
// page reserved, its creator's read lock taken. -1 with the last error set.
int make_file(int dir, off_t size) {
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
    if (!within_file_size_limit(size)) {
        close(fd);
        return -1;
    }
    // Reserve every page now: a full tmpfs fails here, not later with a
    // SIGBUS on first touch. ramfs cannot reserve, but never refuses a page.
    // New pages are zero.
    int rc;
    do rc = fallocate(fd, 0, 0, size);
    while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno == EOPNOTSUPP) rc = ftruncate(fd, size);
    if (rc != 0 || set_lock(fd, F_RDLCK) != 0) {
        fail_errno(errno);
        close(fd);
        return -1;
    }
    return fd;
}

// Publishes the unnamed file `fd` as `file` in `dir` (I1): 1 when done, 0 when
// the name is taken or the directory was removed (look again), -1 on error.
int publish(int fd, int dir, const char* file) {
    pause_point("publish:locked");
    // The direct form needs privilege on some kernels; /proc needs no
    // privilege but must be mounted.
    if (linkat(fd, "", dir, file, AT_EMPTY_PATH) == 0) return 1;
    int err = errno;
    if (err != EEXIST) {
        char proc_path[40];
        std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
        if (linkat(AT_FDCWD, proc_path, dir, file, AT_SYMLINK_FOLLOW) == 0) return 1;
        err = errno;
    }
    if (err == EEXIST || (err == ENOENT && dir_removed(dir))) return 0;
    fail_errno(err);
    return -1;
}

bool create_or_join(const char* name, off_t size, Region* out, Made* made, int* spare) {
    pause_mark("create:start");
    if (!encode_name(name, out->file)) return false;
    for (int round = 0; round < max_rounds; ++round) {
        const int dir = user_dir(true);
        if (dir < 0) return false;
        pause_point("create:lookup");
        const int fd = open_at(dir, out->file, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        const int err = errno;
        if (fd >= 0) {
            switch (join(dir, out->file, fd, &out->size)) {
                case Found::joined:
                    out->fd = fd;
                    out->dir = dir;
                    *made = Made::existing;
                    return true;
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
        if (err != ENOENT) {
            fail_errno(err);
            return false;
        }
        if (*spare < 0 && (*spare = make_file(dir, size)) < 0) return false;
        assert(unnamed_file(*spare));
        const int published = publish(*spare, dir, out->file);
        if (published < 0) return false;
        if (published == 1) {
            pause_mark("publish:linked");
            out->made = true;
            out->fd = *spare;
            out->dir = dir;
            out->size = size;
            *spare = -1;
            *made = Made::fresh;
            return true;
        }
    }
    fail(ERROR_TIMEOUT);
    return false;
}

}  // namespace

bool region_create(const char* name, off_t size, Region* out, Made* made) {
    // A file made in a round that then found the region made by another
    // process is kept for the next round, and closed if none publishes it.
    int spare = -1;
    const bool ok = create_or_join(name, size, out, made, &spare);
    if (spare >= 0) close(spare);
    return ok;
}

bool region_open(const char* name, Region* out) {
    pause_mark("open:start");
    if (!encode_name(name, out->file)) return false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int dir = user_dir(false);
        if (dir < 0) return false;
        pause_point("open:lookup");
        const int fd = open_at(dir, out->file, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            const int err = errno;
            if (err == ENOENT && dir_removed(dir)) continue;
            fail_errno(err);
            return false;
        }
        switch (join(dir, out->file, fd, &out->size)) {
            case Found::joined:
                out->fd = fd;
                out->dir = dir;
                return true;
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

void region_release(Region* region, bool mapped) {
    assert(region->fd >= 0);
    const int fd = region->fd;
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
        if (last) remove_name(region->dir, region->file, fd);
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
