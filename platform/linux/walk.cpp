// The walk through a place: every call in a place that holds other
// directories takes the next one in turn, for sweep.cpp to look at.
//
// THE WALK
//   W1  The position is the directory offset to read on from, kept in the
//       place's file "@walk" and so shared by every process of the user,
//       however short-lived: each call reads it, takes the next entry, and
//       writes the offset past it; or, once the entry it took is removed,
//       the offset it began at, where the next entry begins now on every
//       file system (where offsets count entries, the ones after it have
//       moved up one). At the end of the place the walk starts again from
//       the top, in the same call.
//   W2  A walk only answers names: what it answers may be gone by the time
//       it is looked at, and two calls at once may answer one name twice or
//       pass one over. Only sweep.cpp acts on a name, and only as its rules
//       allow for any name found in the place.
//   W3  One thread of a process walks at a time; a call that finds the walk
//       busy gets nothing, and so does a child forked while its parent was
//       walking, until its own walk lock is free again (the fork handlers
//       take it, handles.cpp).
//   The place's file offset is the walk's cursor: nothing else reads the
//   place's directory through that descriptor. "@walk" is a kept
//   descriptor (system.h), checked before each read or write of the
//   position: one the host closed or reused loses the place (place.cpp),
//   and the walk writes nothing. Where the file system keeps
//   a stable offset for each entry (tmpfs since Linux 6.6), going to a
//   position costs the same wherever it is; elsewhere (ramfs, older tmpfs)
//   the kernel counts entries from the top to reach it.
#include "heap.h"
#include "internal.h"
#include "pause_point.h"

#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace layer {

class Walk {
public:
    RankedMutex lock{LockRank::walk};
    long long from GUARDED_BY(lock) = -1;  // the offset the buffer was read from; -1: none
    long filled GUARDED_BY(lock) = 0;
    struct timespec changed GUARDED_BY(lock) {};  // the place's change time when it was read
    struct timespec modified GUARDED_BY(lock) {};
    alignas(8) char buffer[2048] GUARDED_BY(lock) = {};
};

Walk* new_walk() { return make_new<Walk>(); }

void delete_walk(Walk* walk) { destroy(walk); }

// Taken in one fork handler, let go of in another.
void lock_walk(Walk* walk) NO_THREAD_SAFETY_ANALYSIS {
    if (walk != nullptr) walk->lock.lock();
}

void unlock_walk(Walk* walk) NO_THREAD_SAFETY_ANALYSIS {
    if (walk != nullptr) walk->lock.unlock();
}

namespace {

// Whether `name` is one of the place's directories: not ".", "..", nor the
// place's own files ("@...").
bool directory_entry(const char* name) {
    return name[0] != '@' && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

// Whether the walk's buffer holds the entry that begins at offset `at`:
// the buffer was read from there, or an entry in it ends there and another
// follows it.
bool buffered(const Walk* walk, long long at) REQUIRES(walk->lock) {
    if (walk->filled <= 0) return false;
    if (walk->from == at) return true;
    for (long pos = 0; pos < walk->filled;) {
        const auto* entry = reinterpret_cast<const dirent64*>(walk->buffer + pos);
        pos += entry->d_reclen;
        if (entry->d_off == at && pos < walk->filled) return true;
    }
    return false;
}

// Reads the place's entries from offset `at` into the walk's buffer. False
// at the end of the place, or if it cannot be read.
bool read_from(const Place* place, Walk* walk, long long at) REQUIRES(walk->lock) {
    walk->from = -1;
    walk->filled = 0;
    if (lseek(place->dir, static_cast<off_t>(at), SEEK_SET) < 0) return false;
    const long got = retry([&] { return getdents64(place->dir, walk->buffer, sizeof walk->buffer); });
    if (got <= 0) return false;
    walk->from = at;
    walk->filled = got;
    return true;
}

// An entry the walk answers: its name (NAME_MAX + 1 bytes, the caller's),
// the offset it begins at, and the offset past it.
struct Answer {
    char* name;
    long long start = 0;
    long long next = 0;
};

// The first directory entry other than `own` among the buffer's entries
// from the one that begins at offset `at`, into *answer. False if there is
// none; answer->next is then the offset past the buffer's last entry.
bool first_from(const Walk* walk, long long at, const char* own, Answer* answer) REQUIRES(walk->lock) {
    long long begins = walk->from;
    bool reached = false;
    for (long pos = 0; pos < walk->filled;) {
        const auto* entry = reinterpret_cast<const dirent64*>(walk->buffer + pos);
        pos += entry->d_reclen;
        reached = reached || begins == at;
        answer->start = begins;
        begins = entry->d_off;
        answer->next = entry->d_off;
        if (!reached || !directory_entry(entry->d_name)) continue;
        if (own != nullptr && std::strcmp(entry->d_name, own) == 0) continue;
        std::memcpy(answer->name, entry->d_name, std::strlen(entry->d_name) + 1);
        return true;
    }
    return false;
}

// Whether the place holds directories other than `own`, as its link count
// tells (each directory in it links back to it): the count the call's check
// of the place saw, if `seen` knows it, else the count now, read by a check
// of the place's directory. The buffer is forgotten if the place changed
// since it was read.
bool holds_others(const Place* place, Walk* walk, const char* own, const PlaceSeen* seen) REQUIRES(walk->lock) {
    const bool known = seen != nullptr && seen->known;
    struct stat now {};
    if (!known && !place_keeps(place, place->dir, place->id, &now)) return false;
    const struct stat& st = known ? seen->st : now;
    if (st.st_ctim.tv_sec != walk->changed.tv_sec || st.st_ctim.tv_nsec != walk->changed.tv_nsec ||
        st.st_mtim.tv_sec != walk->modified.tv_sec || st.st_mtim.tv_nsec != walk->modified.tv_nsec) {
        walk->filled = 0;
        walk->changed = st.st_ctim;
        walk->modified = st.st_mtim;
    }
    const nlink_t directories = st.st_nlink > 2 ? st.st_nlink - 2 : 0;
    return directories > (own != nullptr ? 1U : 0U);
}

long long read_position(const Place* place) {
    long long at = 0;
    if (pread(place->position, &at, sizeof at, 0) != static_cast<ssize_t>(sizeof at) || at < 0) at = 0;
    return at;
}

void write_position(const Place* place, long long at) {
    // A position that is not written only makes the next call look at this
    // entry again.
    [[maybe_unused]] const ssize_t written = pwrite(place->position, &at, sizeof at, 0);
}

}  // namespace

bool next_in_walk(const Place* place, const char* own, const PlaceSeen* seen, char* name, long long* start) {
    Walk* walk = place->walk;
    if (walk == nullptr || place->position < 0) return false;
    if (!walk->lock.try_lock()) return false;  // busy in another thread
    const Holding hold(walk->lock, Holding::adopt);
    if (!holds_others(place, walk, own, seen) || !place_keeps(place, place->position, place->position_id)) {
        return false;
    }
    pause_mark("walk:next");
    const long long was = read_position(place);
    long long at = was;
    bool from_top = at == 0;
    // A few reads a call at most: where the walk stands, on past the place's
    // own files, and at the end of the place, once more from its top.
    for (int reads = 0; reads < 4; ++reads) {
        if (!buffered(walk, at) && !read_from(place, walk, at)) {
            if (from_top) break;  // nothing else in the place, or unreadable
            at = 0;
            from_top = true;
            continue;
        }
        Answer answer{name, 0, at};
        if (first_from(walk, at, own, &answer)) {
            *start = answer.start;
            if (answer.next != was) write_position(place, answer.next);  // an unchanged one is not written again
            return true;
        }
        at = answer.next;
    }
    write_position(place, 0);
    return false;
}

void walk_back(const Place* place, long long start) {
    Walk* walk = place->walk;
    if (walk == nullptr || place->position < 0) return;
    const Holding hold(walk->lock);
    walk->filled = 0;
    if (place_keeps(place, place->position, place->position_id)) write_position(place, start);
}

}  // namespace layer
