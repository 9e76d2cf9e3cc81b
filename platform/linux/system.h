// The floor of the layer: the system calls it wraps (system.cpp), the
// descriptors in flight and the fork count (in_flight.cpp). internal.h
// includes it; nothing here calls up into the layer.
#pragma once

#include "kernel32.h"

#include <cerrno>
#include <cstddef>
#include <sys/stat.h>
#include <sys/types.h>

namespace layer {

// Runs `call` again while it fails with EINTR: for the calls that report
// failure as -1 with errno set.
template <typename Call>
auto retry(Call call) {
    decltype(call()) rc;
    do rc = call();
    while (rc == -1 && errno == EINTR);
    return rc;
}

// Keeps a descriptor above the standard three, close-on-exec. With standard
// output closed, say, the next descriptor would be 1, and the caller's own
// writes to standard output would land in a region. Errors pass through.
int above_standard(int fd);
// openat, close-on-exec and above 2; -1 with errno set.
int open_at(int dir, const char* path, int flags, mode_t mode = 0);
// MADE FOR ITS OWNER: a thread's file-system user follows the process's
// effective user, which another thread may change at any moment (glibc's
// seteuid changes every thread's), so what a call makes for a user may be
// made as another, one privileged enough to make it where the user's
// things are. give_to gives what `fd` opens, which the caller has just
// made and found of status `st`, to `owner` if another user made it: true
// if it is `owner`'s, false with errno set if it could not be given (the
// caller then removes it). give_entry_to does the same for the entry
// `name` in `dir`, a link not followed.
bool give_to(int fd, const struct stat& st, uid_t owner);
bool give_entry_to(int dir, const char* name, uid_t owner);
// Makes the directory `name` in `dir`, `owner`'s, with mode 0700 whatever
// the umask: 0, or -1 with errno set (EEXIST: the name is taken) and nothing
// made.
int make_private_dir(int dir, const char* name, uid_t owner);
// Sets the mode of what `fd` opens to `mode` if the umask took bits off the
// mode it was made with (*st, if given, is its status). False with errno set.
bool keep_mode(int fd, mode_t mode, struct stat* st = nullptr);
// Opens `name` in `dir`, just made by the caller with `mode`, in flight
// (below), its mode kept as keep_mode does (*st, if given, its status): by
// name first where the umask took the owner's own right to open it. -1 with
// errno set.
int open_made(int dir, const char* name, int flags, mode_t mode, struct stat* st = nullptr);
// Fills `out` with `size` random bytes: from the kernel, or, where it
// gives none, from the clock and the process.
void random_bytes(void* out, std::size_t size);

// DESCRIPTORS IN FLIGHT: a descriptor a call has open that no handle owns
// (a region's data file, a read or write end of its FIFO, the directory of
// a region being built or emptied, a file the layer has just made, a
// memory file). Every one is opened and recorded
// under one lock, which the fork handlers hold across fork too, and closed
// and forgotten under it; a handle takes its descriptors out of flight when
// it is published and puts them back when it is taken to be released
// (handles.cpp, T4). So a child forked while another thread is inside a
// call closes what that call had open: it has either the finished handle or
// nothing of the call. open_in_flight and open_memory_in_flight: as openat
// and memfd_create, close-on-exec and above 2, the descriptor recorded (-1
// with errno set, ENOMEM if it cannot be).
int open_in_flight(int dir, const char* path, int flags, mode_t mode = 0);
int open_memory_in_flight();
void close_in_flight(int fd);
// For handles.cpp, which holds the handle tables' lock: `fd` (if >= 0) is a
// handle's now, or in flight again.
void own_in_flight(int fd);
void put_in_flight(int fd);

// How many forks this process and its forebears have been through since the
// process image began: a description opened when it was n, with forks_so_far
// still n, is no other process's. The fork handler counts each one before
// the fork, so parent and child both see it.
unsigned long forks_so_far();
void count_fork();
// For the fork handlers.
void lock_in_flight();
void unlock_in_flight();
void close_in_flight_in_child();
// For the unload, with no call running: the table's memory freed.
void free_in_flight();

// KEPT DESCRIPTORS: a descriptor the layer keeps from one call to the next
// (a place's, a handle's) is the host's to close as much as ours: a daemon
// closes every descriptor it has, and the next file it opens takes the
// number. So each is checked before it is used or closed, against the file
// it was opened on (device, inode and type); one that no longer opens that
// file is never used or closed again. file_id is a file's identity; still_opens
// whether `fd` (-1 never does) still opens the file `id`, and, given `seen`,
// the file's status as the check read it (so that a caller who needs it
// makes no second call).
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t type = 0;  // the S_IFMT bits
};
FileId file_id(const struct stat& st);
bool still_opens(int fd, const FileId& id, struct stat* seen = nullptr);
inline bool operator==(const FileId& a, const FileId& b) {
    return a.dev == b.dev && a.ino == b.ino && a.type == b.type;
}

// True if the directory open as `dir` has been removed.
bool removed(int dir);
// True if `st` is a data file of the caller's as the layer makes them: a
// regular file owned by `uid`, mode 0600.
bool our_file(const struct stat& st, uid_t uid);
// True if `st` is a directory of the caller's as the layer makes them: owned
// by `uid`, mode 0700.
bool our_dir(const struct stat& st, uid_t uid);

// For as long as it lives, the calling thread acts on files as `uid`: its
// file-system user, which only this thread's file system calls use (the
// process's effective user, and every other thread, are untouched). So a
// call that finishes work in its place after the process changed user still
// acts as that place's owner. Nothing changes if the thread acts as `uid`
// already, or may not (then the calls fail as they would have).
class ActingAs {
public:
    explicit ActingAs(uid_t uid) noexcept;
    ~ActingAs();
    ActingAs(const ActingAs&) = delete;
    ActingAs& operator=(const ActingAs&) = delete;

private:
    int previous_ = -1;     // the thread's file-system user before, if changed
    int death_signal_ = 0;  // the process's parent-death signal before
};

}  // namespace layer
