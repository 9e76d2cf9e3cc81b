// The Linux layer's internal interface: what each of its files offers the
// ones above it. A call goes down through them and never back up:
//
//   kernel32.cpp  the Win32 calls: argument checks, the handle and view
//        |        tables, the timed wait, the process-wide set-up
//   region.cpp    a region's lifetime: its terms, holds, locks and
//        |        invariants; create, open, release
//        +------------------+------------------+
//   place.cpp            memory.cpp           |
//   where the user's     a new region file,   |
//   regions live         every page reserved  |
//        |                  +-----------------+
//        |               name.cpp
//        |               region names to file names, and the record
//        |               (full name, size, protection) a file keeps
//        +------------------+
//   system.cpp    the wrapped system calls: retried on EINTR, descriptors
//        |        above 2 and close-on-exec; OFD locks; acting as a user
//   error.cpp     the last-error slot and the errno table
//
// pause_point.h names the steps where a test build stops a process.
#pragma once

#include "kernel32.h"

#include <cerrno>
#include <chrono>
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
// A new anonymous memory file, close-on-exec and above 2; -1 with errno set.
int open_memory();
// Makes the FIFO `name` in `dir` with mode 0600 whatever the umask: 0, or
// -1 with errno set (EEXIST: the name is taken) and nothing made.
int make_private_fifo(int dir, const char* name);

// DESCRIPTORS IN FLIGHT: a region descriptor (a region file's description,
// a read or write end of its FIFO, a memory file) that a call has open and
// no handle owns. Every one is opened and recorded under one lock, which
// the fork handlers hold across fork too, and closed and forgotten under
// it; a handle takes its descriptors out of flight when it is published and
// puts them back when it is taken to be released (kernel32.cpp, T4). So a
// child forked while another thread is inside a call closes what that call
// had open: it has either the finished handle or nothing of the call.
// open_in_flight and open_memory_in_flight: as open_at and open_memory, the
// descriptor recorded (-1 with errno set, ENOMEM if it cannot be).
int open_in_flight(int dir, const char* path, int flags, mode_t mode = 0);
int open_memory_in_flight();
void close_in_flight(int fd);
// For kernel32.cpp, which holds the handle table's lock: `fd` (if >= 0) is a
// handle's now, or in flight again.
void own_in_flight(int fd);
void put_in_flight(int fd);
// PRESENCE: a process that holds regions it made or joined by a create in a
// place keeps one read end of the place's FIFO `fifo` (made if missing) for
// as long as it holds any there, inherited by a fork as the holds are. hold_presence counts a new
// hold in `dir`; drop_presence counts one let go, and is true if it was the
// process's last there. A presence only tells a call that some process may
// hold regions in the place (region.cpp's sweep): without a descriptor to
// spare, a hold goes without one.
void hold_presence(int dir, const char* fifo);
bool drop_presence(int dir);
// The names in a directory, read from a description of its own (so the
// caller's descriptor keeps its offset) a buffer at a time, "." and ".."
// left out. next() answers each name with its type (DT_REG, DT_FIFO, ...,
// or DT_UNKNOWN), then null at the end or if the directory cannot be read.
class DirectoryListing {
public:
    explicit DirectoryListing(int dir);
    ~DirectoryListing();
    DirectoryListing(const DirectoryListing&) = delete;
    DirectoryListing& operator=(const DirectoryListing&) = delete;
    const char* next(unsigned char* type);

private:
    int fd_ = -1;
    long filled_ = 0;
    long at_ = 0;
    alignas(8) char buffer_[4096] = {};
};

// A walk through a directory's names that goes on, from one call to the
// next, where the last one stopped, and starts again from the top after the
// end. Where the file system keeps user attributes on a directory (tmpfs
// since Linux 6.6), the position is kept there too, so that the walk goes on
// from one process to the next; elsewhere each process walks from the top.
// Names are read a buffer at a time, from a description opened for the read
// and closed at once; a name may be stale by the time it is answered, and
// two processes walking at once may answer a name twice or skip one. One
// thread of a process walks at a time: a call that finds the walk busy (as a
// child forked during a walk does for good) gets nothing. next() copies the
// next name that `wanted` accepts ("." and ".." left out), and its type; or
// is false: at the end of a pass, after one read of the directory that
// found none, busy, or the directory unreadable.
class DirectoryWalk {
public:
    bool next(int dir, bool (*wanted)(const char* name, unsigned char type), char* name, std::size_t size,
              unsigned char* type);

private:
    bool refill(int dir);
    std::mutex lock_;
    long long resume_ = 0;  // where the next read begins: the kernel's offset after the last entry
    long filled_ = 0;
    long at_ = 0;
    alignas(8) char buffer_[4096] = {};
};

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
// bytes from `start` without waiting: 0, or -1 with errno set (EAGAIN or
// EACCES, which lost_race recognises: another description's lock is in the
// way). unlock drops one, and cannot fail on a description of our own.
// lock_seen answers the lock other descriptions hold on `byte`: F_UNLCK,
// F_RDLCK or F_WRLCK; -1 with the last error set. wait_for_lock takes the
// lock on `byte` once no other description's is in the way, waiting at most
// `limit`: 0, or -1 with errno set (ETIMEDOUT: still in the way).
int set_lock(int fd, short type, off_t start, off_t length = 1);
void unlock(int fd, off_t start, off_t length = 1);
bool lost_race(int err);
int lock_seen(int fd, off_t byte);
int wait_for_lock(int fd, short type, off_t byte, std::chrono::milliseconds limit);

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
    char file[NAME_MAX + 1] = {};  // the region's file name
};

// Reads `name` into *out. False with the last error set when the name is not
// one the layer accepts. A pure function of its argument.
bool parse_name(const char* name, Name* out);
// The size of the file of a region of `size` bytes: the end of its record.
// False with the last error set if that is past what a file can hold.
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

// ---- memory.cpp -------------------------------------------------------------

// A new, unnamed region file in `dir` (O_TMPFILE): mode 0600 whatever the
// umask, `size` bytes with every page reserved (a full RAM file system is
// ERROR_COMMITMENT_LIMIT here), within the file-size limit (else
// ERROR_FILE_TOO_LARGE, never SIGXFSZ), its record kept past its bytes;
// *ino is its inode number. -1 with the last error set.
int new_region_file(int dir, off_t size, DWORD protection, const Name& name, ino_t* ino);

// ---- place.cpp --------------------------------------------------------------

// Where a process looks for the user's regions and publishes new ones (the
// rules are at the top of place.cpp). Never changed once found.
struct AbsenceStamp;  // place.cpp's

struct Place {
    int dir = -1;          // looked in first; new regions are published here
    int shared = -1;       // the shared place, looked in second when `dir` is
                           // the runtime place; or -1
    bool runtime = false;  // `dir` is the runtime place
    dev_t dev = 0;         // identity of `dir`, to notice it being replaced
    ino_t ino = 0;
    uid_t uid = 0;                    // the effective user it was found for
    AbsenceStamp* absence = nullptr;  // a shared place's: when its user last had no runtime directory
    DirectoryWalk* walk = nullptr;    // through `dir`, for the sweep a new region brings (region.cpp)
    const Place* older = nullptr;     // the place found before this one, kept
};

// The place of the caller's effective user for this call, found on the
// first call as that user (making the user's directory there if `make`).
// Null with the last error set.
const Place* current_place(bool make);
// The same, for the effective user `uid` the caller has just read.
const Place* current_place_of(uid_t uid, bool make);
// Finds the place of the effective user anew, in place of `seen`. Returns
// the place to use (another thread's, if it was first; `seen` itself if
// nothing changed), or null with the last error set.
const Place* rediscover_place(const Place* seen, bool make);
// True if `place` is still the user's: the same effective user, and no
// runtime directory come or gone (the runtime place still at its path). Asked
// where a lookup found nothing, when a new region is made and when a name
// the process holds a region by is asked for again, so that a login or
// logout is noticed before a region is reported missing or made, or a name
// resolved; a removed shared directory is noticed by the call that fails in
// it.
bool still_current(const Place* place);
// The same, but for the effective user, which the caller has checked.
bool place_unchanged(const Place* place);
// True if the directory open as `dir` has been removed.
bool removed(int dir);
// Opens the published region file `file` in `dir`, never through a link, its
// descriptor in flight (close it with close_in_flight); -1 with errno set.
int open_region_file(int dir, const char* file);
// Opens the published file `file`: in the place, then in its shared place.
// Returns the descriptor and sets *dir to where it was found, or returns -1
// with errno set (ENOENT: in neither).
int look_up(const Place* place, const char* file, int* dir);
// True if `st` is a region file of the caller's as the layer makes them.
bool our_file(const struct stat& st, uid_t uid);

// ---- region.cpp -------------------------------------------------------------

// What one handle holds of its region (the terms are region.cpp's): its own
// description of the region's file, for its views; a read end of the
// region's FIFO, which keeps the region alive; the directory the file is
// named in and its name there; and the region's size and protection (a
// region never grows or changes). Between calls no lock is held on `fd`.
struct HandleHold {
    int fd = -1;
    int reader = -1;  // the FIFO's read end; -1 for a region without a name
    int kept = -1;    // rarely, a description of the file keeping the join lock
    int writer = -1;  // a write end of the FIFO, to ask whether a reader is left; or -1
    int dir = -1;
    ino_t ino = 0;            // the file's, which names its FIFO
    uid_t uid = 0;            // the owner of the place it is named in
    bool present = false;     // counted in the process's presence there (a create's)
    unsigned long forks = 0;  // forks_so_far() when it was made
    off_t size = 0;
    DWORD protection = PAGE_READWRITE;  // the section's
    char file[NAME_MAX + 1] = {};       // empty for a region without a name
};

// Outcome of region_create: which of the two things happened.
enum class Made { fresh, existing };

// Each returns true and fills *out, or returns false with the last error set.
// A new region gets `protection`; an existing one keeps its own.
bool region_create(const char* name, off_t size, DWORD protection, HandleHold* out, Made* made);
bool region_open(const char* name, HandleHold* out);
// A region no name reaches, a memory file of memory.cpp's; it lives as long
// as its handle or a view of it.
bool region_create_unnamed(off_t size, DWORD protection, HandleHold* out);
// Lets go of the hold and closes the descriptors; the last holder removes
// the names. A view keeps the memory, not the name.
void region_release(HandleHold* region);
// Whether the name that `held` was reached by, looked up now by the caller,
// would resolve to it: the caller's place is the one it is named in (the
// same effective user), and that place is still the user's (still_current).
// While a process holds a region, its name resolves to it (region.cpp, L5),
// so nothing is looked up: at most one fstatat.
bool region_reached(const HandleHold& held);

}  // namespace layer
