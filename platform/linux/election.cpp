// The election of a user's place: which directory on /dev/shm is the one
// a user's regions live in, the same for every process of the user, which
// no other user can take, block, read or feed. Keeps P1 and P2 (below).
// Calls only the layer's wrapped system calls (system.cpp).
////
// CANDIDATES
//   A user's place is a directory on /dev/shm (which must be in RAM: tmpfs
//   or ramfs) owned by the user with mode 0700, named "named-regions.<uid>"
//   (the fixed name) or "named-regions.<uid>." and 32 hex digits (a random
//   name): a candidate. Another user can put anything under any of those
//   names, but cannot make a directory the user owns, nor remove or rename
//   one (/dev/shm is sticky), so whatever is there that is not the user's is
//   never used, changed or removed, whoever runs the call (root included).
//   Each candidate carries a verdict, set once: "@verdict", a symbolic link
//   to "adopted" or to "retired" (a link is made whole or not at all, and
//   only if the name is free). The place is the one adopted candidate; a
//   retired one is never used.
//
// THE ELECTION (every step without waiting for any process)
//   P1  A process adopts a candidate only if the candidate existed before
//       the listing of /dev/shm it last began (it made or opened it before,
//       or an earlier listing showed it), and only once every other
//       candidate that listing showed is retired, by it or by another.
//   P2  An adopted candidate is never retired, and never removed by the
//       layer; a retired one may be.
//   So no two candidates are ever adopted: were A adopted by a and B by b,
//   a's listing did not show B (it would have retired it, or found it
//   adopted), so B was made after that listing began, after A was made;
//   and as much holds the other way round. A listing shows every entry that
//   exists throughout it.
//   The fixed name is the candidate preferred: the first process of a user
//   since boot makes it, lists /dev/shm once and adopts it, and every later
//   process finds it by its name (one open and three looks) without a
//   listing. Where another user took the fixed name first, the user's first
//   process makes a random candidate and adopts that; every later process
//   finds it by a listing of /dev/shm, once.
//
// Every path here is absolute, every directory opened without following a
// link, every mode set whatever the umask.
#include "internal.h"
#include "pause_point.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <string>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>

namespace layer {
namespace {

// How every directory of the layer's is opened: never through a link.
constexpr int open_dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;
constexpr const char* shm_path = "/dev/shm";
constexpr const char* verdict_name = "@verdict";
constexpr const char* adopted_link = "adopted";
constexpr const char* retired_link = "retired";
// A listing that keeps meeting new candidates gives up after this many.
constexpr int max_listings = 100;

struct Text {
    char text[64];
};

Text fixed_name(uid_t uid) {
    Text name{};
    std::snprintf(name.text, sizeof name.text, "named-regions.%u", static_cast<unsigned>(uid));
    return name;
}

Text random_name(uid_t uid) {
    static const char hex[] = "0123456789abcdef";
    unsigned char bytes[16];
    random_bytes(bytes, sizeof bytes);
    Text name = fixed_name(uid);
    std::size_t at = std::strlen(name.text);
    name.text[at++] = '.';
    for (const unsigned char b : bytes) {
        name.text[at++] = hex[b >> 4];
        name.text[at++] = hex[b & 15];
    }
    name.text[at] = '\0';
    return name;
}

// True if `entry` is the name of one of `uid`'s candidates.
bool candidate_name(const char* entry, uid_t uid) {
    const Text fixed = fixed_name(uid);
    const std::size_t length = std::strlen(fixed.text);
    if (std::strncmp(entry, fixed.text, length) != 0) return false;
    if (entry[length] == '\0') return true;
    if (entry[length] != '.' || std::strlen(entry + length + 1) != 32) return false;
    return std::strspn(entry + length + 1, "0123456789abcdef") == 32;
}

bool in_ram(int fd) {
    struct statfs fs {};
    if (fstatfs(fd, &fs) != 0) return false;
    // The magic numbers are 32 bits; f_type is a signed word of the machine's.
    const auto type = static_cast<std::uint32_t>(fs.f_type);
    return type == TMPFS_MAGIC || type == RAMFS_MAGIC;
}

enum class Verdict { none, adopted, retired };

// One of the user's candidates, open.
struct Candidate {
    int fd = -1;
    ino_t ino = 0;
    Text name{};
};

// The verdict the candidate open as `fd` carries.
Verdict verdict_of(int fd) {
    char target[16] = {};
    const ssize_t n = readlinkat(fd, verdict_name, target, sizeof target - 1);
    if (n < 0) return errno == ENOENT ? Verdict::none : Verdict::retired;
    if (std::strcmp(target, adopted_link) == 0) return Verdict::adopted;
    return Verdict::retired;  // anything else there was put by hand: never used
}

// Gives the candidate `fd` the verdict `which`, if it has none: the verdict
// it carries afterwards, whoever gave it.
Verdict give_verdict(int fd, const char* which) {
    if (symlinkat(which, fd, verdict_name) == 0) {
        return std::strcmp(which, adopted_link) == 0 ? Verdict::adopted : Verdict::retired;
    }
    // Given by another first: what it carries. Removed meanwhile (it was
    // retired), or unwritable: never to be adopted.
    return errno == EEXIST ? verdict_of(fd) : Verdict::retired;
}

// Opens `name` in /dev/shm if it is one of `uid`'s candidates: -1 if it is
// not there or not the user's.
int open_candidate(int shm, const char* name, uid_t uid, ino_t* ino) {
    const int fd = open_at(shm, name, open_dir_flags);
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !our_dir(st, uid)) {
        close(fd);
        return -1;
    }
    *ino = st.st_ino;
    return fd;
}

// Makes a new candidate `name`: -1 with errno set if it could not.
int make_candidate(int shm, const char* name, uid_t uid, ino_t* ino) {
    pause_point("place:candidate");
    if (make_private_dir(shm, name) != 0 && errno != EEXIST) return -1;
    return open_candidate(shm, name, uid, ino);
}

// Every candidate of `uid` that a listing of /dev/shm shows, open. False if
// /dev/shm cannot be read.
bool list_candidates(int shm, uid_t uid, std::vector<Candidate>* out) {
    pause_point("place:list");
    const int fd = open_at(shm, ".", O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    alignas(8) char buffer[8192];
    bool ok = true;
    for (;;) {
        const long got = read_entries(fd, buffer, sizeof buffer);
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        for (long at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const DirectoryEntry*>(buffer + at);
            at += entry->length;
            if (!candidate_name(entry->name, uid)) continue;
            Candidate c;
            c.fd = open_candidate(shm, entry->name, uid, &c.ino);
            if (c.fd < 0) continue;
            std::snprintf(c.name.text, sizeof c.name.text, "%s", entry->name);
            try {
                out->push_back(c);
            } catch (const std::bad_alloc&) {
                close(c.fd);
                ok = false;
            }
        }
    }
    close(fd);
    return ok;
}

void close_all(std::vector<Candidate>* candidates, int keep) {
    for (const Candidate& c : *candidates) {
        if (c.fd != keep) close(c.fd);
    }
    candidates->clear();
}

// The candidate to adopt among those with no verdict: the fixed name if it
// is one, else the first by name.
const Candidate* preferred(const std::vector<Candidate>& open, const Text& fixed) {
    const Candidate* best = nullptr;
    for (const Candidate& c : open) {
        if (std::strcmp(c.name.text, fixed.text) == 0) return &c;
        if (best == nullptr || std::strcmp(c.name.text, best->name.text) < 0) best = &c;
    }
    return best;
}

// Removes a retired candidate of a random name: it never holds a region,
// and its name is never made again (P2). The fixed name stays, retired, so
// that nothing makes it again as a new candidate.
void remove_retired(int shm, const Candidate& c) {
    (void)unlinkat(c.fd, verdict_name, 0);
    (void)unlinkat(shm, c.name.text, AT_REMOVEDIR);
}

bool known(const std::vector<ino_t>& before, ino_t ino) {
    return std::find(before.begin(), before.end(), ino) != before.end();
}

// One listing of the election: the adopted candidate's descriptor if this
// listing ends it (adopted before, or by this process now); -1 to list
// again, with `before` the candidates that then existed before the next
// listing; -2 with the last error set if /dev/shm cannot be read.
int elect_once(int shm, uid_t uid, std::vector<ino_t>* before) {
    std::vector<Candidate> listed;
    if (!list_candidates(shm, uid, &listed)) {
        close_all(&listed, -1);
        fail(ERROR_ACCESS_DENIED);
        return -2;
    }
    std::vector<Candidate> open;
    const Text fixed = fixed_name(uid);
    for (const Candidate& c : listed) {
        const Verdict v = verdict_of(c.fd);
        if (v == Verdict::adopted) {
            const int fd = c.fd;
            close_all(&listed, fd);
            return fd;
        }
        if (v == Verdict::none) open.push_back(c);
        if (v == Verdict::retired && std::strcmp(c.name.text, fixed.text) != 0) remove_retired(shm, c);
    }
    const Candidate* target = preferred(open, fixed);
    if (target == nullptr || !known(*before, target->ino)) {
        // None left to adopt, or the one to adopt is new to this process:
        // a candidate of its own, or the next listing, makes it known (P1).
        before->clear();
        for (const Candidate& c : open) before->push_back(c.ino);
        close_all(&listed, -1);
        return -1;
    }
    for (const Candidate& c : open) {
        if (&c == target) continue;
        pause_point("place:retire");
        if (give_verdict(c.fd, retired_link) == Verdict::adopted) {
            const int fd = c.fd;
            close_all(&listed, fd);
            return fd;
        }
    }
    pause_point("place:adopt");
    const int fd = give_verdict(target->fd, adopted_link) == Verdict::adopted ? target->fd : -1;
    close_all(&listed, fd);
    return fd;
}

// Elects the place of `uid` (the rules are under THE ELECTION above): the
// adopted candidate's descriptor, or -1 with the last error set.
int elect(int shm, uid_t uid, int fixed) {
    std::vector<ino_t> before;
    ino_t ino = 0;
    if (fixed >= 0) {
        struct stat st {};
        if (fstat(fixed, &st) == 0) before.push_back(st.st_ino);
        close(fixed);
    }
    for (int listing = 0; listing < max_listings; ++listing) {
        if (before.empty()) {
            const Text own = random_name(uid);
            const int fd = make_candidate(shm, own.text, uid, &ino);
            if (fd < 0) {
                fail_errno(errno);
                return -1;
            }
            close(fd);
            before.push_back(ino);
        }
        const int found = elect_once(shm, uid, &before);
        if (found != -1) return found >= 0 ? found : -1;
    }
    fail(ERROR_TIMEOUT);
    return -1;
}

// Finds the place of `uid` without making anything: the fixed name adopted,
// or else a listing's adopted candidate. -1 if there is none yet.
int find_adopted(int shm, uid_t uid, int fixed) {
    if (fixed >= 0 && verdict_of(fixed) == Verdict::adopted) return fixed;
    if (fixed >= 0) close(fixed);
    std::vector<Candidate> listed;
    (void)list_candidates(shm, uid, &listed);
    for (const Candidate& c : listed) {
        if (verdict_of(c.fd) == Verdict::adopted) {
            const int fd = c.fd;
            close_all(&listed, fd);
            return fd;
        }
    }
    close_all(&listed, -1);
    return -1;
}

}  // namespace

// Opens or elects the directory of `uid`'s place: its descriptor, or -1
// with the last error set (ERROR_FILE_NOT_FOUND: no place, and not `make`).
int place_dir(uid_t uid, bool make) {
    pause_mark("place:look");
    const Text fixed = fixed_name(uid);
    char path[80];
    std::snprintf(path, sizeof path, "%s/%s", shm_path, fixed.text);
    ino_t ino = 0;
    int dir = open_candidate(AT_FDCWD, path, uid, &ino);
    if (dir >= 0 && in_ram(dir) && verdict_of(dir) == Verdict::adopted) return dir;
    // Only a fixed name that nothing has is made a candidate.
    struct stat there {};
    const bool absent = dir < 0 && lstat(path, &there) != 0 && errno == ENOENT;
    const int shm = open_at(AT_FDCWD, shm_path, open_dir_flags);
    if (shm < 0 || !in_ram(shm)) {
        // Nothing is made, or used, where it would not be in RAM.
        if (shm < 0) fail_errno(errno);
        if (shm >= 0) fail(ERROR_ACCESS_DENIED);
        if (shm >= 0) close(shm);
        if (dir >= 0) close(dir);
        return -1;
    }
    if (absent && make) dir = make_candidate(shm, fixed.text, uid, &ino);
    const int found = make ? elect(shm, uid, dir) : find_adopted(shm, uid, dir);
    close(shm);
    if (found < 0 && !make) fail(ERROR_FILE_NOT_FOUND);
    return found;
}

}  // namespace layer
