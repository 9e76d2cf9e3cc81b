// The Linux layer's internal interface: what each of its files offers the
// ones above it. A call goes down through them and never back up:
//
//   kernel32.cpp  the Win32 calls: argument checks, the handle and view
//        |        tables, the timed wait, the fork handlers
//   region.cpp    a region's lifetime: its terms, holds, locks and
//        |        invariants; create, open, release, and what the walk finds
//        +-------------------+-------------------+
//   place.cpp           memory.cpp           walk.cpp
//   the user's place,   a region being        the walk's position through
//   found or elected    built, every page     the place, shared by every
//        |              reserved              process
//        |                   |                    |
//        |               name.cpp                 |
//        |               region names to file     |
//        |               names, and the record    |
//        +-------------------+--------------------+
//   system.cpp    the wrapped system calls: retried on EINTR, descriptors
//        |        above 2 and close-on-exec; descriptors in flight; OFD
//        |        locks; acting as a user
//   error.cpp     the last-error slot and the errno table
//
// pause_point.h names the steps where a test build stops a process.
#pragma once

#include "kernel32.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <sys/types.h>

namespace layer {

// ---- Section protections ----------------------------------------------------

// The protections a section can be made with, and what each lets its views
// do beyond reading and copy-on-write, which every one allows: write shared
// pages, and execute. kernel32.cpp maps a view by it; name.cpp checks that a
// region file records one of these.
struct SectionProtection {
    DWORD value;
    bool writes;
    bool executes;
};

inline constexpr SectionProtection section_protections[] = {
    {PAGE_READONLY, false, false},    {PAGE_READWRITE, true, false},        {PAGE_WRITECOPY, false, false},
    {PAGE_EXECUTE_READ, false, true}, {PAGE_EXECUTE_READWRITE, true, true}, {PAGE_EXECUTE_WRITECOPY, false, true},
};

// The entry for `value`, or null if no section is made with it.
inline const SectionProtection* section_protection(DWORD value) {
    for (const SectionProtection& p : section_protections) {
        if (p.value == value) return &p;
    }
    return nullptr;
}

// A T built during static initialisation and never destroyed: the layer's
// process-wide tables, which a call from another thread or a destructor of
// the program's may still use while static destruction runs.
template <typename T>
class Immortal {
public:
    Immortal() noexcept { ::new (static_cast<void*>(storage_)) T(); }
    T& operator*() noexcept { return *std::launder(reinterpret_cast<T*>(storage_)); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

// ---- error.cpp --------------------------------------------------------------

// The one place that sets the last-error slot. fail_errno translates errno
// through the table in error.cpp; callers pass errno as soon as the failing
// call returns, before anything else can overwrite it.
void set_error(DWORD code);
std::nullptr_t fail(DWORD code);
std::nullptr_t fail_errno(int err);

// ---- system.cpp -------------------------------------------------------------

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
// Makes the directory `name` in `dir` with mode 0700 whatever the umask: 0,
// or -1 with errno set (EEXIST: the name is taken) and nothing made.
int make_private_dir(int dir, const char* name);
// Sets the mode of what `fd` opens to `mode` if the umask took bits off the
// mode it was made with (*st, if given, is its status). False with errno set.
bool keep_mode(int fd, mode_t mode, struct stat* st = nullptr);
// Opens `name` in `dir`, just made by the caller with `mode`, in flight
// (below), its mode kept as keep_mode does: by name first where the umask
// took the owner's own right to open it. -1 with errno set.
int open_made(int dir, const char* name, int flags, mode_t mode);
// Fills `out` with `size` random bytes: from the kernel, or, where it
// gives none, from the clock and the process.
void random_bytes(void* out, std::size_t size);

// DESCRIPTORS IN FLIGHT: a descriptor a call has open that no handle owns
// (a region's data file, a read or write end of its FIFO, the directory of
// a region being built, a memory file). Every one is opened and recorded
// under one lock, which the fork handlers hold across fork too, and closed
// and forgotten under it; a handle takes its descriptors out of flight when
// it is published and puts them back when it is taken to be released
// (kernel32.cpp, T4). So a child forked while another thread is inside a
// call closes what that call had open: it has either the finished handle or
// nothing of the call. open_in_flight and open_memory_in_flight: as openat
// and memfd_create, close-on-exec and above 2, the descriptor recorded (-1
// with errno set, ENOMEM if it cannot be).
int open_in_flight(int dir, const char* path, int flags, mode_t mode = 0);
int open_memory_in_flight();
void close_in_flight(int fd);
// For kernel32.cpp, which holds the handle table's lock: `fd` (if >= 0) is a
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

// OFD locks, which belong to an open file description (not to a process):
// set_lock takes, changes or drops this description's lock on `length`
// bytes from `start` (0: to the end of any file) without waiting: 0, or -1
// with errno set (EAGAIN or EACCES, which lost_race recognises: another
// description's lock is in the way). unlock drops one, and cannot fail on a
// description of our own. lock_seen answers the lock other descriptions
// hold on `byte`: F_UNLCK, F_RDLCK or F_WRLCK; -1 with the last error set.
// Nothing here waits for a lock.
int set_lock(int fd, short type, off_t start, off_t length = 1);
void unlock(int fd, off_t start, off_t length = 1);
bool lost_race(int err);
int lock_seen(int fd, off_t byte);

// A directory's entries as the kernel writes them into a buffer: each a
// DirectoryEntry, `length` bytes long. read_entries reads the next ones of
// the directory open as `fd` from its offset into `buffer` (getdents64):
// the bytes written, 0 at the end, or -1 with errno set.
struct DirectoryEntry {
    ino64_t ino;
    off64_t next;  // the directory offset past this entry
    unsigned short length;
    unsigned char type;
    char name[1];
};
long read_entries(int fd, void* buffer, std::size_t size);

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
    int previous_ = -1;  // the thread's file-system user before, if changed
};

// ---- name.cpp ---------------------------------------------------------------

// A region name as the layer reads it (the rules are at the top of name.cpp).
struct Name {
    const char* text = nullptr;    // the name proper, inside the caller's string
    bool long_form = false;        // `file` is a digest; the name is kept in the file
    char file[NAME_MAX + 1] = {};  // the region's directory name in its place
};

// Reads `name` into *out. False with the last error set when the name is not
// one the layer accepts. A pure function of its argument.
bool parse_name(const char* name, Name* out);
// The size of the data file of a region of `size` bytes: the end of its
// record. False with the last error set if that is past what a file can hold.
bool file_size_for(off_t size, off_t* file_size);
// Writes the record of a region named `name` of `size` bytes made with
// `protection` past its bytes in the new file `fd`. False with the last error
// set.
bool keep_record(int fd, const Name& name, off_t size, DWORD protection);
// Whether the file open as `fd`, *size bytes long, was made for `name`;
// *size and *protection are then the region's own. False with the last error
// set otherwise (ERROR_INVALID_HANDLE: the file holds another name's region,
// as a name held by another kind of object does on Windows).
bool made_for(int fd, const Name& name, off_t* size, DWORD* protection);

// ---- place.cpp --------------------------------------------------------------

class Walk;  // walk.cpp's

// The place of one user: the directory its regions live in, found or
// elected once per effective user (the rules are at the top of place.cpp).
// Never changed once found.
struct Place {
    int dir = -1;       // the place; its file offset is the walk's (walk.cpp)
    int position = -1;  // "@walk", where the walk stands; or -1: no walk
    dev_t dev = 0;      // identity of `dir`
    ino_t ino = 0;
    uid_t uid = 0;                 // the effective user it was found for, its owner
    Walk* walk = nullptr;          // this process's side of the walk; or null
    const Place* older = nullptr;  // the place found before this one, kept
};

// The place of the effective user `uid` for this call, found on the first
// call as that user. With `make`, elected if the user has none (making its
// directory); without, a user with no place is ERROR_FILE_NOT_FOUND. Null
// with the last error set.
const Place* current_place_of(uid_t uid, bool make);
const Place* current_place(bool make);
// Finds the place anew for `seen`'s user, whose directory was found removed
// (by hand). Returns the place to use (another thread's, if it was first),
// or null with the last error set.
const Place* rediscover_place(const Place* seen, bool make);
// The newest place known for `uid`, without a system call; null if none.
const Place* known_place(uid_t uid);
// Every place the process has found, newest first (linked by `older`).
const Place* every_place();
// True if the directory open as `dir` has been removed.
bool removed(int dir);
// True if `st` is a data file of the caller's as the layer makes them: a
// regular file owned by `uid`, mode 0600.
bool our_file(const struct stat& st, uid_t uid);
// True if `st` is a directory of the caller's as the layer makes them: owned
// by `uid`, mode 0700.
bool our_dir(const struct stat& st, uid_t uid);

// ---- memory.cpp -------------------------------------------------------------

// The names inside a region's directory.
inline constexpr char data_name[] = "data";
inline constexpr char fifo_name[] = "fifo";

// A region being built in a directory of its own in the place, "+" and 16
// hex digits, before it is published under its name (region.cpp, L1).
struct Building {
    int dir = -1;     // its directory
    int data = -1;    // its data file, `size` bytes reserved, the record kept
    int reader = -1;  // a read end of its FIFO: the builder holds it
    int writer = -1;  // a write end, to ask later whether a reader is left
    ino_t ino = 0;    // the data file's
    char name[24] = {};
};

// Builds a region of `size` bytes made with `protection` for `name` in the
// place `place`: every descriptor in flight. False with the last error set
// (a full RAM file system is ERROR_COMMITMENT_LIMIT, a size over the
// file-size limit ERROR_FILE_TOO_LARGE, never SIGXFSZ) and nothing left.
bool build_region(int place, off_t size, DWORD protection, const Name& name, Building* out);
// Removes what `building` still names in `place` and closes what it has
// open. The last error stays as it was.
void discard(int place, Building* building);
// Empties the directory `name` in `place` through a descriptor of its own
// (its FIFO first, then its data file) and removes it if it is then empty.
// A data file of another inode than `ino` (if not 0) is left where it is.
void clear_dir(int place, const char* name, ino_t ino = 0);

// ---- walk.cpp ---------------------------------------------------------------

// The next entry of the place in turn (a region's directory, or one being
// built or cleared), other than `own` if given: its name copied to `name`
// (NAME_MAX + 1 bytes), *start the offset it began at. False when the place
// holds no other directory, when the walk is busy in another thread, or when
// it cannot be read. walk_back sets the walk where an entry it answered
// began, once that entry is removed.
bool next_in_walk(const Place* place, const char* own, char* name, long long* start);
void walk_back(const Place* place, long long start);
// A new walk for a place; null without memory. delete_walk frees one.
Walk* new_walk();
void delete_walk(Walk* walk);
// For the fork handlers: every known place's walk locked, then unlocked
// (W3), so that a child never inherits a walk locked by a thread it has not.
void lock_walks();
void unlock_walks();

// ---- region.cpp -------------------------------------------------------------

// What one handle holds of its region (the terms are region.cpp's): its own
// description of the region's data file, for its views; a read end of the
// region's FIFO, which keeps the region alive; the place it is named in and
// its name there; and the region's size and protection (a region never
// grows or changes). Between calls no lock is held on `fd`.
struct HandleHold {
    int fd = -1;
    int reader = -1;          // the FIFO's read end; -1 for a region without a name
    int kept = -1;            // rarely, a description of the data file keeping the join lock
    int writer = -1;          // a write end of the FIFO, to ask whether a reader is left; or -1
    int dir = -1;             // the place
    ino_t ino = 0;            // the data file's
    uid_t uid = 0;            // the owner of the place
    unsigned long forks = 0;  // forks_so_far() when it was made
    off_t size = 0;
    DWORD protection = PAGE_READWRITE;  // the section's
    char file[NAME_MAX + 1] = {};       // empty for a region without a name

    // Every descriptor the handle keeps (-1 where it keeps none).
    std::array<int, 4> descriptors() const { return {fd, reader, kept, writer}; }
};

// Outcome of region_create: which of the two things happened.
enum class Made { fresh, existing };

// Each returns true and fills *out, or returns false with the last error set.
// A new region gets `protection`; an existing one keeps its own.
bool region_create(const char* name, off_t size, DWORD protection, HandleHold* out, Made* made);
bool region_open(const char* name, HandleHold* out);
// A region no name reaches, a memory file; it lives as long as its handle
// or a view of it.
bool region_create_unnamed(off_t size, DWORD protection, HandleHold* out);
// Lets go of the hold and closes the descriptors; the last holder removes
// the names. A view keeps the memory, not the name.
void region_release(HandleHold* region);
// Whether the name that `held` was reached by, asked for now by the caller,
// would reach it: the caller's effective user is the owner of its place,
// and that place is still the user's. While a process holds a region, its
// name reaches it (region.cpp, L5), so no system call but geteuid is made.
bool region_reached(const HandleHold& held);

}  // namespace layer
