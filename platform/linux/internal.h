// The Linux layer's internal interface: what each of its files offers the
// ones above it. A call goes down through them and never back up (no two
// files call each other), one line a file, in the order the build checks
// (tests/checks/layer-map.sh, on the built objects):
//
//   kernel32.cpp   the Win32 calls: argument checks, then the files below
//   unload.cpp     counting the calls; what an unload frees (U1)
//   handles.cpp    the handle and view tables and the fork handlers (T1-T4)
//   access.cpp     which rights a handle has and a view needs (pure)
//   --- a region's lifetime: protocol.h holds its terms, lock chart and
//       invariants L1 to L8 ---
//   open.cpp       an open: one look of the name, then a join
//   create.cpp     a create's rounds: publish a region built, or join (L1,
//                  L6, L7)
//   release.cpp    letting go; the last holder decides (L5)
//   sweep.cpp      what the walk finds, removed if no one holds it (L8)
//   join.cpp       joining a region seen held (L2, L4, L6)
//   decide.cpp     deciding whether a region is dead; sealing, removing (L3,
//                  L4)
//   probe.cpp      paths in a region's directory; probing its FIFO
//   lock.cpp       the OFD locks of the lock chart, none waited for (L6)
//   --- below the protocol ---
//   place.cpp      the places a process knows, one per effective user
//   election.cpp   finding or electing a user's place on /dev/shm (P1-P4)
//   hint.cpp       the place's name kept in the user's runtime directory
//   memory.cpp     a region being built, every page reserved
//   name.cpp       region names to file names, and the record
//   walk.cpp       the walk's position through a place (W1-W3)
//   in_flight.cpp  the descriptors in flight, and the fork count
//   system.cpp     the wrapped system calls: retried on EINTR, descriptors
//                  above 2 and close-on-exec; OFD locks; acting as a user
//   error.cpp      the last-error slot and the errno table
//
// The headers: this one is what every file may call, system.h (which it
// includes) the floor of system.cpp and in_flight.cpp, error.h the
// last-error slot below them all, lock_order.h the in-process locks and
// their order, heap.h the layer's memory (it links no C++ runtime);
// handles.h is what kernel32.cpp, handles.cpp and access.cpp share,
// protocol.h what the protocol's files share, and each of those a header
// of its own (probe.h, lock.h, decide.h, join.h, sweep.h) with what it
// offers the files above it; pause_point.h names the steps where a test
// build stops a process.
#pragma once

#include "error.h"
#include "heap.h"
#include "kernel32.h"
#include "lock_order.h"
#include "system.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <new>
#include <sys/stat.h>
#include <sys/types.h>

namespace layer {

// The number of the protocol by which processes share regions: the place's
// and a region's layout, the record and the locks, all of it written down
// in PROTOCOL.md. Two builds of one number always meet; a change to any of
// it is a new number, and a new major version of the library.
inline constexpr int protocol_version = 1;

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

// ---- unload.cpp -------------------------------------------------------------

// Counts a Win32 call while it runs (U1, at the top of unload.cpp): a call
// goes on only if entered(); else the library is being unloaded, or the
// program is ending, and the call fails with the last error set
// (ERROR_GEN_FAILURE) without touching anything.
class Call {
public:
    Call() noexcept;
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    bool entered() const { return entered_; }

private:
    bool entered_ = false;
};

// ---- name.cpp ---------------------------------------------------------------

// A region name is shorter than this, as Win32 object names are.
inline constexpr std::size_t max_name_length = 260;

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

// ---- election.cpp -----------------------------------------------------------

// Opens or elects the directory of `uid`'s place (the rules are at the top
// of election.cpp): its descriptor, or -1 with the last error set
// (ERROR_FILE_NOT_FOUND: no place, and not `make`; ERROR_ACCESS_DENIED:
// /dev/shm is not in RAM).
int place_dir(uid_t uid, bool make);

// ---- hint.cpp ---------------------------------------------------------------

// The place's name as `uid`'s runtime directory keeps it, into `name`
// (`size` bytes), if the directory is the user's own and has one: a hint
// that decides nothing; the caller checks what it names.
bool read_hint(uid_t uid, char* name, std::size_t size);
// Keeps `name`, the user's place, as the hint, unless it is kept already.
// The last error stays as it was.
void keep_hint(uid_t uid, const char* name);

// ---- place.cpp --------------------------------------------------------------

class Walk;  // walk.cpp's

// The place of one user: the directory its regions live in, found or
// elected once per effective user (the rules are at the top of place.cpp
// and election.cpp).
// Never changed once found, but for `lost`: set once either of its kept
// descriptors is found not to open its file any more (system.h), after
// which it is never used again, nor are its descriptors closed: they are
// the host's now.
struct Place {
    int dir = -1;                  // the place; its file offset is the walk's (walk.cpp)
    int position = -1;             // "@walk", where the walk stands; or -1: no walk
    FileId id;                     // what `dir` opens
    FileId position_id;            // what `position` opens
    uid_t uid = 0;                 // the effective user it was found for, its owner
    Walk* walk = nullptr;          // this process's side of the walk; or null
    const Place* older = nullptr;  // the place found before this one, kept
    mutable std::atomic<bool> lost{false};
};

// Whether `fd`, one of `place`'s kept descriptors, still opens `id`, the
// file it was opened on (system.h), its status then in *seen if given; if
// not, the place is lost for good.
inline bool place_keeps(const Place* place, int fd, const FileId& id, struct stat* seen = nullptr) {
    if (still_opens(fd, id, seen)) return true;
    place->lost.store(true, std::memory_order_release);
    return false;
}

// What a call saw of its place's directory when it checked it, for the
// walk's step at its end (walk.cpp): the directory's status, if `known`
// (not where the place was found anew).
struct PlaceSeen {
    struct stat st {};
    bool known = false;
};

// The place of the effective user `uid` for this call, found on the first
// call as that user, its directory checked to be still its own (else found
// again), what the check saw in *seen if given. With `make`, elected if the
// user has none (making its directory); without, a user with no place is
// ERROR_FILE_NOT_FOUND. Null with the last error set.
const Place* current_place_of(uid_t uid, bool make, PlaceSeen* seen = nullptr);
const Place* current_place(bool make);
// Finds the place anew for `seen`'s user, whose directory was found removed
// (by hand). Returns the place to use (another thread's, if it was first),
// or null with the last error set.
const Place* rediscover_place(const Place* seen, bool make);
// The newest place known for `uid` and not lost, without a system call;
// null if none.
const Place* known_place(uid_t uid);
// Every place the process has found, newest first (linked by `older`).
const Place* every_place();
// For the fork handlers: every known place's walk locked, then unlocked
// (W3), so that a child never inherits a walk locked by a thread it has not.
void lock_walks();
void unlock_walks();
// For the unload, with no call running (U1): every place forgotten, its
// descriptors closed (but a lost one's, which are the host's), its memory
// freed.
void forget_every_place();

// ---- memory.cpp -------------------------------------------------------------

// The names inside a region's directory.
inline constexpr char data_name[] = "data";
inline constexpr char fifo_name[] = "fifo";

// A region being built in a directory of its own in the place, "+" and 16
// hex digits, before it is published under its name (protocol.h, L1).
struct Building {
    int dir = -1;     // its directory
    int data = -1;    // its data file, `size` bytes reserved, the record kept
    int reader = -1;  // a read end of its FIFO: the builder holds it
    int writer = -1;  // a write end, to ask later whether a reader is left
    ino_t ino = 0;    // the data file's
    char name[24] = {};
};

// Builds a region of `size` bytes made with `protection` for `name` in
// `place`, every name in it the place owner's whichever user the thread
// acts as (system.h, MADE FOR ITS OWNER): every descriptor in flight. False with the last error set
// (a full RAM file system is ERROR_COMMITMENT_LIMIT, a size over the
// file-size limit ERROR_FILE_TOO_LARGE, never SIGXFSZ) and nothing left.
bool build_region(const Place* place, off_t size, DWORD protection, const Name& name, Building* out);
// Removes what `building` still names in `place` and closes what it has
// open. The last error stays as it was.
void discard(int place, Building* building);

// ---- walk.cpp ---------------------------------------------------------------

// The next entry of the place in turn (a region's directory, or one being
// built or cleared), other than `own` if given: its name copied to `name`
// (NAME_MAX + 1 bytes), *start the offset it began at. Whether the place
// holds another directory is told by `seen`, what the call's check saw of
// it (`own` counted there if it was there), or, if not known, by a check of
// the place's directory now. False when the place holds no other
// directory, when the walk is busy in another thread, or when it cannot be
// read. walk_back sets the walk where an entry it answered began, once that
// entry is removed.
bool next_in_walk(const Place* place, const char* own, const PlaceSeen* seen, char* name, long long* start);
void walk_back(const Place* place, long long start);
// A new walk for a place; null without memory. delete_walk frees one.
Walk* new_walk();
void delete_walk(Walk* walk);
// Locks and unlocks a walk (null: none), for lock_walks.
void lock_walk(Walk* walk);
void unlock_walk(Walk* walk);

// ---- create.cpp, open.cpp, release.cpp, memory.cpp (unnamed) --------------

// What a process holds of a region (the terms are protocol.h's), for every
// handle it has to it (one hold, shared by its handles: T3): its own
// description of the region's data file, for its views; a read end of the
// region's FIFO, which keeps the region alive; the place it is named in and
// its name there; and the region's size and protection (a region never
// grows or changes). Between calls no lock is held on `data`. Its descriptors
// are kept ones (system.h): each is checked against `data_id` or `fifo_id` before
// it is used or closed.
struct HandleHold {
    int data = -1;                 // its description of the data file, for its views
    int reader = -1;               // the FIFO's read end; -1 for a region without a name
    int join_lock = -1;            // rarely, a description of the data file keeping the join lock
    int writer = -1;               // a write end of the FIFO, to ask whether a reader is left; or -1
    const Place* place = nullptr;  // the place it is named in (its owner's); null without a name
    FileId data_id;                // what `data` and `join_lock` open
    FileId fifo_id;                // what `reader` and `writer` open
    unsigned long forks = 0;       // forks_so_far() when it was made
    off_t size = 0;
    DWORD protection = PAGE_READWRITE;  // the section's
    char file[NAME_MAX + 1] = {};       // empty for a region without a name

    // Every descriptor the handle keeps (-1 where it keeps none).
    std::array<int, 4> descriptors() const { return {data, reader, join_lock, writer}; }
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
// the names. A view keeps the memory, not the name. The last error stays as
// it was.
void region_release(HandleHold* region);
// Forgets (sets to -1, unclosed) each of the hold's descriptors that no
// longer opens its file: the host closed it, or another file has its number.
void forget_lost(HandleHold* region);
// Whether the name that `held` was reached by, asked for now by the caller,
// would reach it: the caller's effective user is the owner of its place,
// and that place is still the user's. While a process holds a region, its
// name reaches it (protocol.h, L5), so no system call but geteuid is made.
bool region_reached(const HandleHold& held);

}  // namespace layer
