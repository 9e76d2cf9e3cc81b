// The user's place as a process knows it: the one directory a user's
// regions live in (election.cpp finds or elects it), kept once found for
// each effective user the process runs as. Calls election.cpp and the walk's
// memory (walk.cpp).
//
// WHEN A PROCESS LOOKS AGAIN
//   A process finds a place once for each effective user it runs as, and
//   keeps its descriptors; every call uses the place of the effective user of
//   that moment, so a process that changes user reaches exactly that user's
//   regions, never a previous one's. A place's directory removed by hand is
//   noticed by the call that fails in it, which finds or elects the place
//   again. So is a place whose descriptor the host closed or put another
//   file under (a kept descriptor, system.h): each call checks the place's
//   directory before it uses it, the walk its file, and a place that fails
//   either is lost for good, found again as a process's first call finds
//   it. A replaced place is never freed and its descriptors never closed,
//   since a call in another thread may still be using them (a lost one's
//   are the host's); all stay on one list, newest first. Places change only
//   with a change of user, a removal by hand or a host's close, so they are
//   few.
#include "heap.h"
#include "internal.h"

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace layer {
namespace {

constexpr const char* walk_name = "@walk";

// Every place the process has found, newest first, linked by `older`.
std::atomic<const Place*> newest_place{nullptr};

// The place's own file: where the walk through it stands, shared by every
// process of the user (walk.cpp). Anything else under its name (a FIFO, a
// directory, a link, another user's file) is replaced by a new file, not
// obeyed: the place is the user's own, and only the layer names a file
// "@..." in it. -1 if it cannot be had: the process then does not walk.
int open_position(int dir, uid_t uid, FileId* id) {
    for (int tries = 0; tries < 2; ++tries) {
        // Not blocking: a FIFO put there opens at once, to be replaced.
        const int fd = open_at(dir, walk_name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
        struct stat st {};
        // Another thread's change of user may have made it another user's
        // (system.h, MADE FOR ITS OWNER).
        if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && give_to(fd, st, uid) &&
            ((st.st_mode & 07777) == 0600 || fchmod(fd, 0600) == 0)) {
            *id = file_id(st);
            return fd;
        }
        if (fd >= 0) close(fd);
        if (fd < 0 && errno != EISDIR && errno != ELOOP && errno != ENXIO) return -1;
        if (unlinkat(dir, walk_name, 0) != 0 && unlinkat(dir, walk_name, AT_REMOVEDIR) != 0) return -1;
    }
    return -1;
}

void close_place(const Place& place) {
    if (place.dir >= 0) close(place.dir);
    if (place.position >= 0) close(place.position);
    delete_walk(place.walk);
}

// A new Place for `uid`, nothing sharing it yet. Null with the last error set.
Place* discover_place(uid_t uid, bool make) {
    Place* found = make_new<Place>();
    if (found == nullptr) {
        fail(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    Place& place = *found;
    place.uid = uid;
    place.dir = place_dir(uid, make);
    struct stat st {};
    if (place.dir >= 0 && fstat(place.dir, &st) != 0) {
        fail_errno(errno);
        close(place.dir);
        place.dir = -1;
    }
    if (place.dir < 0) {
        destroy(found);
        return nullptr;
    }
    place.id = file_id(st);
    place.position = open_position(place.dir, uid, &place.position_id);
    if (place.position >= 0) place.walk = new_walk();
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
    if (current != nullptr && (current != seen || current->id == found->id)) {
        close_place(*found);
        destroy(found);
        return current;
    }
    const Place* head = newest_place.load(std::memory_order_acquire);
    do found->older = head;
    while (!newest_place.compare_exchange_weak(head, found, std::memory_order_acq_rel, std::memory_order_acquire));
    return found;
}

}  // namespace

const Place* known_place(uid_t uid) {
    for (const Place* p = newest_place.load(std::memory_order_acquire); p != nullptr; p = p->older) {
        if (p->uid == uid && !p->lost.load(std::memory_order_acquire)) return p;
    }
    return nullptr;
}

const Place* every_place() { return newest_place.load(std::memory_order_acquire); }

const Place* rediscover_place(const Place* seen, bool make) {
    return seen != nullptr ? rediscover_place_for(seen->uid, seen, make) : current_place(make);
}

const Place* current_place_of(uid_t uid, bool make, PlaceSeen* seen) {
    const Place* place = known_place(uid);
    struct stat st {};
    if (place != nullptr && place_keeps(place, place->dir, place->id, &st)) {
        if (seen != nullptr) *seen = PlaceSeen{st, true};
        return place;
    }
    if (seen != nullptr) seen->known = false;
    return rediscover_place_for(uid, nullptr, make);
}

const Place* current_place(bool make) { return current_place_of(geteuid(), make); }

namespace {
// The newest place whose walk lock_walks took: places found meanwhile by
// another thread are not unlocked. The fork handlers run one fork at a
// time (they hold the handle tables' lock).
const Place* locked_from = nullptr;
}  // namespace

void forget_every_place() {
    const Place* p = newest_place.exchange(nullptr);
    while (p != nullptr) {
        const Place* older = p->older;
        if (!p->lost.load()) close_place(*p);
        destroy(const_cast<Place*>(p));
        p = older;
    }
}

void lock_walks() {
    locked_from = every_place();
    for (const Place* p = locked_from; p != nullptr; p = p->older) lock_walk(p->walk);
}

void unlock_walks() {
    for (const Place* p = locked_from; p != nullptr; p = p->older) unlock_walk(p->walk);
}

}  // namespace layer
