// Named regions on a RAM file system, private to each user.
//
// NAMESPACE
//   Each user's regions live in one directory, /dev/shm/named-regions-<euid>,
//   mode 0700. It is used only if it is a real directory (not a link) on a
//   RAM file system, owned by the caller, with no group or other permission
//   bits. Anything else at that path (another user's squat) makes every call
//   fail with ERROR_ACCESS_DENIED: a squatter can make our calls fail, but it
//   never sees our data and never feeds us its own. The region named N is the
//   file whose name is N with every byte outside [A-Za-z0-9._-] written %XX.
//
// LOCKS
//   Every handle is its own open file description of the region's file, and
//   two open-file-description (OFD) locks on that file carry all shared state:
//     HOLDER (byte 0)  every handle holds a read lock on it for its whole life;
//     GATE   (byte 1)  a write lock, held for a few system calls by whoever
//                      joins, reclaims or releases the region.
//   The kernel drops a description's locks when its last reference goes, and
//   so when its process dies at any point: a crash never leaves a lock behind.
//
// INVARIANTS
//   I1  A file is published under its name only once it is sized, its memory
//       reserved and its creator's HOLDER lock taken (O_TMPFILE, then linkat).
//       A published file whose HOLDER no one holds therefore has no holder:
//       it is stale, whatever its contents.
//   I2  The name is unlinked only by a process that holds GATE, has found no
//       HOLDER lock but possibly its own released one, and has checked that
//       the name still names this very file.
//   I3  A handle joins a published file (takes HOLDER) only under GATE and
//       only while some other HOLDER lock is held. A region whose last holder
//       has let go can never be joined again: dead stays dead.
//   I4  A handle is released by dropping HOLDER under GATE; whoever then finds
//       no other HOLDER unlinks the name (I2). With I1 and I3: one live file per
//       name at most, and while a handle is open its name resolves to its file.
//   I5  The directory is removed when it is found empty after a release or a
//       failed lookup. Creation links into a directory descriptor, so a creator
//       whose directory was removed under it gets ENOENT and starts again.
//
// CloseHandle unlocks HOLDER explicitly instead of relying on close(): a view
// keeps the description alive (mmap holds a reference to it), and a view alone
// keeps the memory but, as on Windows, not the name.
#include "internal.h"
#include "pause_point.h"

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace layer {
namespace {

constexpr off_t holder_byte = 0;
constexpr off_t gate_byte = 1;

// Longest region name accepted, as for Win32 object names.
constexpr std::size_t max_name_length = 260;

// A create that keeps losing races (each loss means another process made or
// removed the region meanwhile) gives up after this many rounds.
constexpr int max_create_rounds = 64;

// GATE is held for a few system calls only; a holder that keeps it this long
// is stopped or hostile, and the call fails instead of hanging.
constexpr long gate_patience_ms = 5000;

struct DirPath {
    char text[64];
};

DirPath user_dir_path(uid_t uid) {
    DirPath path{};
    std::snprintf(path.text, sizeof path.text, "/dev/shm/named-regions-%u", static_cast<unsigned>(uid));
    return path;
}

// openat, retried when a signal interrupts it.
int open_at(int dir, const char* path, int flags, mode_t mode = 0) {
    int fd;
    do fd = openat(dir, path, flags, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Opens the calling user's region directory, making it when `make` is set
// (and then also checking that it is in RAM: regions are made only there).
// Returns the descriptor, or -1 with the last error set.
int open_user_dir(bool make) {
    const uid_t uid = geteuid();
    const DirPath path = user_dir_path(uid);
    int dir = -1;
    for (int round = 0; dir < 0 && round < 2; ++round) {
        dir = open_at(AT_FDCWD, path.text, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir >= 0) break;
        const int err = errno;
        if (err != ENOENT || !make) {
            // A link or a file at our path is a squat, not a missing directory.
            fail_errno(err == ELOOP || err == ENOTDIR ? EACCES : err);
            return -1;
        }
        if (mkdir(path.text, 0700) != 0 && errno != EEXIST) {
            fail_errno(errno);
            return -1;
        }
    }
    if (dir < 0) {
        fail(ERROR_PATH_NOT_FOUND);
        return -1;
    }
    struct stat st {};
    struct statfs fs {};
    if (fstat(dir, &st) != 0 || (make && fstatfs(dir, &fs) != 0)) {
        fail_errno(errno);
        close(dir);
        return -1;
    }
    const bool ours = S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0;
    const bool in_ram = !make || fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC;
    if (!ours || !in_ram) {
        fail(ERROR_ACCESS_DENIED);
        close(dir);
        return -1;
    }
    return dir;
}

// Removes the user's directory if it is empty; anyone's region keeps it.
void remove_user_dir_if_empty() {
    const DirPath path = user_dir_path(geteuid());
    (void)rmdir(path.text);
}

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

int set_lock(int fd, short type, off_t byte) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    return fcntl(fd, F_OFD_SETLK, &fl);
}

// 1 if another description holds a HOLDER lock, 0 if none does, -1 on error.
int other_holder(int fd) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = holder_byte;
    fl.l_len = 1;
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) {
        fail_errno(errno);
        return -1;
    }
    return fl.l_type == F_UNLCK ? 0 : 1;
}

long monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

// Takes GATE, waiting a bounded time. False with the last error set.
bool take_gate(int fd) {
    const long deadline = monotonic_ms() + gate_patience_ms;
    long pause_us = 20;
    for (;;) {
        if (set_lock(fd, F_WRLCK, gate_byte) == 0) return true;
        const int err = errno;
        if (err != EAGAIN && err != EACCES && err != EINTR) {
            fail_errno(err);
            return false;
        }
        if (monotonic_ms() >= deadline) {
            fail(ERROR_TIMEOUT);
            return false;
        }
        const timespec pause{0, pause_us * 1000L};
        nanosleep(&pause, nullptr);
        if (pause_us < 5000) pause_us *= 2;
    }
}

void drop_gate(int fd) {
    // Unlocking a lock of our own on an open descriptor cannot fail.
    [[maybe_unused]] const int rc = set_lock(fd, F_UNLCK, gate_byte);
    assert(rc == 0);
}

// 1 if `file` in `dir` is the file open as `fd`, 0 if the name is gone or
// names another file, -1 on error. Sets *size to the file's size if asked.
int names_this_file(int dir, const char* file, int fd, off_t* size = nullptr) {
    struct stat mine {};
    struct stat named {};
    if (fstat(fd, &mine) != 0) {
        fail_errno(errno);
        return -1;
    }
    if (size != nullptr) *size = mine.st_size;
    if (fstatat(dir, file, &named, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return 0;
        fail_errno(errno);
        return -1;
    }
    return mine.st_dev == named.st_dev && mine.st_ino == named.st_ino ? 1 : 0;
}

// True if the file open as `fd` has no name in any directory.
[[maybe_unused]] bool unnamed(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && st.st_nlink == 0;
}

enum class Join { joined, gone, error };

// Joins the published file open as `fd` (I3), or reclaims it if it is stale.
// On joining, *size is the region's size.
Join join(int dir, const char* file, int fd, off_t* size) {
    pause_point("join:opened");
    if (!take_gate(fd)) return Join::error;
    Join result = Join::error;
    const int same = names_this_file(dir, file, fd, size);
    if (same == 0) {
        result = Join::gone;
    } else if (same == 1) {
        const int other = other_holder(fd);
        if (other == 1) {
            pause_point("join:checked");
            if (set_lock(fd, F_RDLCK, holder_byte) == 0) {
                assert(names_this_file(dir, file, fd) == 1);  // GATE keeps the name (I2)
                result = Join::joined;
            } else {
                fail_errno(errno);
            }
        } else if (other == 0) {
            // Stale (I1): its last holder died or let go without unlinking.
            // The name is still this file and GATE keeps it so (I2).
            (void)unlinkat(dir, file, 0);
            pause_point("join:reclaimed");
            result = Join::gone;
        }
    }
    drop_gate(fd);
    return result;
}

// Makes a new region file and publishes it under `file` (I1). Returns 1 with
// *out set, 0 when another process won the race (retry), -1 on error.
int publish(int dir, const char* file, off_t size, int* out) {
    const int fd = open_at(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == ENOENT) return 0;  // directory removed under us (I5)
        fail_errno(errno);
        return -1;
    }
    pause_point("publish:made");
    // Reserve every page now: a full RAM file system fails here, not later
    // with a SIGBUS on first touch. New tmpfs pages are zero.
    int rc;
    do rc = fallocate(fd, 0, 0, size);
    while (rc != 0 && errno == EINTR);
    if (rc != 0 || set_lock(fd, F_RDLCK, holder_byte) != 0) {
        fail_errno(errno);
        close(fd);
        return -1;
    }
    pause_point("publish:locked");
    assert(unnamed(fd));  // nobody can have seen it yet (I1)
    char proc_path[40];
    std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, proc_path, dir, file, AT_SYMLINK_FOLLOW) == 0) {
        pause_point("publish:linked");
        *out = fd;
        return 1;
    }
    int err = errno;
    if (err == ENOENT) {
        struct stat st {};
        if (fstat(dir, &st) == 0 && st.st_nlink == 0) {
            close(fd);
            return 0;  // directory removed under us (I5)
        }
        // No /proc: the direct form needs privilege, but try it.
        if (linkat(fd, "", dir, file, AT_EMPTY_PATH) == 0) {
            *out = fd;
            return 1;
        }
        err = errno;
    }
    close(fd);
    if (err == EEXIST) return 0;  // another creator published first
    fail_errno(err);
    return -1;
}

bool create_or_join(const char* name, off_t size, Region* out, Made* made) {
    pause_point("create:start");
    if (!encode_name(name, out->file)) return false;
    for (int round = 0; round < max_create_rounds; ++round) {
        const int dir = open_user_dir(true);
        if (dir < 0) return false;
        int fd = open_at(dir, out->file, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0) {
            const Join j = join(dir, out->file, fd, &out->size);
            if (j == Join::joined) {
                close(dir);
                out->fd = fd;
                *made = Made::existing;
                return true;
            }
            close(fd);
            if (j == Join::error) {
                close(dir);
                return false;
            }
        } else if (errno != ENOENT) {
            fail_errno(errno);
            close(dir);
            return false;
        }
        const int published = publish(dir, out->file, size, &fd);
        close(dir);
        if (published < 0) return false;
        if (published == 1) {
            out->fd = fd;
            out->size = size;
            *made = Made::fresh;
            return true;
        }
    }
    fail(ERROR_TIMEOUT);
    return false;
}

}  // namespace

bool region_create(const char* name, off_t size, Region* out, Made* made) {
    if (create_or_join(name, size, out, made)) return true;
    // A failed create leaves nothing behind, not even the directory it made.
    remove_user_dir_if_empty();
    return false;
}

bool region_open(const char* name, Region* out) {
    pause_point("open:start");
    if (!encode_name(name, out->file)) return false;
    const int dir = open_user_dir(false);
    if (dir < 0) return false;
    bool ok = false;
    const int fd = open_at(dir, out->file, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        fail_errno(errno);
    } else {
        switch (join(dir, out->file, fd, &out->size)) {
            case Join::joined:
                out->fd = fd;
                ok = true;
                break;
            case Join::gone:
                close(fd);
                fail(ERROR_FILE_NOT_FOUND);
                break;
            case Join::error:
                close(fd);
                break;
        }
    }
    close(dir);
    if (!ok && GetLastError() == ERROR_FILE_NOT_FOUND) remove_user_dir_if_empty();
    return ok;
}

void region_release(Region* region) {
    assert(region->fd >= 0);
    const int fd = region->fd;
    // Without GATE (a stopped process kept it too long) HOLDER is dropped all
    // the same; if that was the last hold the file is stale and the next
    // caller reclaims it.
    const bool gated = take_gate(fd);
    [[maybe_unused]] const int rc = set_lock(fd, F_UNLCK, holder_byte);
    assert(rc == 0);
    bool removed = false;
    if (gated) {
        const int others = other_holder(fd);
        pause_point("release:checked");
        if (others == 0) {
            const int dir = open_user_dir(false);
            if (dir >= 0) {
                if (names_this_file(dir, region->file, fd) == 1) {
                    removed = unlinkat(dir, region->file, 0) == 0;
                    pause_point("release:unlinked");
                }
                close(dir);
            }
        }
        drop_gate(fd);
    }
    close(fd);
    region->fd = -1;
    if (removed) remove_user_dir_if_empty();
}

}  // namespace layer
