// The election of a user's place: which directory on /dev/shm is the one
// a user's regions live in, the same for every process of the user, which
// no other user can take, block, read or feed. Keeps P1 to P4 (below).
// Calls only the layer's wrapped system calls (system.cpp) and the hint
// (hint.cpp).
//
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
//   P3  Every election ends, and leaves no candidate of its own making but
//       the place: a process whose candidate another retired makes a new
//       one; one that ends with another place, or none, retires what it made
//       (unless another adopted it) and removes it, and one that made a
//       candidate it cannot open removes it at once. So candidates never
//       pile up, however many processes come and go.
//   P4  A resource the process lacks (descriptors, memory, space) fails
//       the election with its error: it is never taken for a candidate's
//       absence, nor for a verdict, so that it never sends a process to a
//       place of its own.
//   The fixed name is the candidate preferred: the first process of a user
//   since boot makes it, lists /dev/shm once and adopts it, and every later
//   process finds it by its name (one open and three looks) without a
//   listing. Where another user took the fixed name first, the user's first
//   process makes a random candidate and adopts that; every later process
//   finds it by a listing of /dev/shm, once, or by the hint (hint.cpp)
//   with none.
//
// Every path here is absolute, every directory opened without following a
// link, every mode set whatever the umask.
#include "heap.h"
#include "internal.h"
#include "pause_point.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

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

// The protocol's number is in the name of every place but protocol 1's
// (PROTOCOL.md), so that processes of two protocols never share a place.
Text fixed_name(uid_t uid) {
    Text name{};
    const auto user = static_cast<unsigned>(uid);
    if (protocol_version == 1) {
        std::snprintf(name.text, sizeof name.text, "named-regions.%u", user);
    } else {
        std::snprintf(name.text, sizeof name.text, "named-regions-%d.%u", protocol_version, user);
    }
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

// One of the user's candidates, as a listing showed it; `ino` once it has
// been opened.
struct Candidate {
    ino_t ino = 0;
    Text name{};
};

enum class Verdict {
    none,
    adopted,
    retired,
    error,  // it could not be read or given: the last error is set
};

// Whether `err`, from an open of a candidate's name, means that no candidate
// of the user's is there (nothing, a file, a link, another user's
// directory), rather than a resource the process or the system lacks.
bool not_there(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP || err == EACCES || err == EPERM; }

Verdict verdict_of(int fd);

// Whether the directory open as `fd`, `st` its status, is the user's place
// with its mode changed (by hand): the user's, adopted, but not 0700. It is
// neither used, since others may reach into it, nor replaced by another
// place, which would make two once its mode is set back.
bool place_opened_to_others(int fd, const struct stat& st, uid_t uid) {
    return S_ISDIR(st.st_mode) && st.st_uid == uid && !our_dir(st, uid) && verdict_of(fd) == Verdict::adopted;
}

// Opens the candidate `name` in `shm` (any directory, for the fixed path)
// if it is one of `uid`'s: -1 if it is not there or not the user's, -2 with
// the last error set if a resource ran short, or if it is the user's place
// opened to others (ERROR_ACCESS_DENIED).
int open_candidate(int shm, const char* name, uid_t uid, ino_t* ino) {
    const int fd = open_at(shm, name, open_dir_flags);
    if (fd < 0) {
        if (not_there(errno)) return -1;
        fail_errno(errno);
        return -2;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        fail_errno(errno);
        close(fd);
        return -2;
    }
    if (!our_dir(st, uid)) {
        const bool refused = place_opened_to_others(fd, st, uid);
        close(fd);
        if (refused) fail(ERROR_ACCESS_DENIED);
        return refused ? -2 : -1;
    }
    *ino = st.st_ino;
    return fd;
}

// Opens the candidate a listing showed as `c` again, if it is still the
// same directory: -1 if it is gone, -2 with the last error set.
int reopen_candidate(int shm, const Candidate& c, uid_t uid) {
    ino_t ino = 0;
    const int fd = open_candidate(shm, c.name.text, uid, &ino);
    if (fd >= 0 && ino != c.ino) {
        close(fd);
        return -1;
    }
    return fd;
}

// The verdict the candidate open as `fd` carries.
Verdict verdict_of(int fd) {
    char target[16] = {};
    const ssize_t n = readlinkat(fd, verdict_name, target, sizeof target - 1);
    if (n < 0 && errno == ENOENT) return Verdict::none;
    if (n < 0 && errno == EINVAL) return Verdict::retired;  // not a link: put there by hand, never used
    if (n < 0) {
        fail_errno(errno);
        return Verdict::error;
    }
    if (std::strcmp(target, adopted_link) == 0) return Verdict::adopted;
    return Verdict::retired;  // anything else there was put by hand: never used
}

// Gives `uid`'s candidate `fd` the verdict `which`, if it has none: the
// verdict it carries afterwards, whoever gave it. The link is the user's,
// whichever user the thread acts as (system.h, MADE FOR ITS OWNER).
Verdict give_verdict(int fd, const char* which, uid_t uid) {
    if (symlinkat(which, fd, verdict_name) == 0) {
        if (!give_entry_to(fd, verdict_name, uid)) {
            fail_errno(errno);
            (void)unlinkat(fd, verdict_name, 0);
            return Verdict::error;
        }
        return std::strcmp(which, adopted_link) == 0 ? Verdict::adopted : Verdict::retired;
    }
    if (errno == EEXIST) return verdict_of(fd);    // given by another first
    if (errno == ENOENT) return Verdict::retired;  // removed meanwhile: it was retired
    fail_errno(errno);
    return Verdict::error;
}

// Makes a new candidate `name`: its descriptor; -1 if another user took
// the name first; -2 with the last error set.
int make_candidate(int shm, const char* name, uid_t uid, ino_t* ino) {
    pause_point("place:candidate");
    const bool made = make_private_dir(shm, name, uid) == 0;
    if (!made && errno != EEXIST) {
        fail_errno(errno);
        return -2;
    }
    const int fd = open_candidate(shm, name, uid, ino);
    // Made but not to be had (a resource ran short): removed again, so that
    // it never stays without a verdict. One adopted meanwhile is not empty,
    // and stays.
    if (fd == -2 && made) (void)unlinkat(shm, name, AT_REMOVEDIR);
    return fd;
}

// Every name of one of `uid`'s candidates that a listing of /dev/shm shows,
// whoever made it: each is opened only when it is looked at, so a listing
// needs two descriptors however many there are. False with the last error
// set if /dev/shm cannot be read.
bool list_candidates(int shm, uid_t uid, Growing<Candidate>* out) {
    pause_point("place:list");
    const int fd = open_at(shm, ".", O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        fail_errno(errno);
        return false;
    }
    alignas(8) char buffer[8192];
    bool ok = true;
    for (;;) {
        const long got = retry([&] { return getdents64(fd, buffer, sizeof buffer); });
        if (got < 0) fail_errno(errno);
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        for (long at = 0; at < got && ok;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            at += entry->d_reclen;
            if (!candidate_name(entry->d_name, uid)) continue;
            Candidate c;
            const std::size_t length = std::strlen(entry->d_name);
            if (length >= sizeof c.name.text) continue;  // no candidate's name is that long
            std::memcpy(c.name.text, entry->d_name, length + 1);
            if (!out->push(c)) {
                fail(ERROR_NOT_ENOUGH_MEMORY);
                ok = false;
            }
        }
        if (!ok) break;
    }
    close(fd);
    return ok;
}

// The candidate to adopt among those with no verdict: the fixed name if it
// is one, else the first by name.
// Its index; open.size() if there is none.
std::size_t preferred(const Growing<Candidate>& open, const Text& fixed) {
    std::size_t best = open.size();
    for (std::size_t i = 0; i < open.size(); ++i) {
        if (std::strcmp(open[i].name.text, fixed.text) == 0) return i;
        if (best == open.size() || std::strcmp(open[i].name.text, open[best].name.text) < 0) best = i;
    }
    return best;
}

// Removes a retired candidate of a random name, open as `fd`: it never
// holds a region, and its name is never made again (P2). The fixed name
// stays, retired, so that nothing makes it again as a new candidate.
void remove_retired(int shm, const Candidate& c, int fd, const Text& fixed) {
    if (std::strcmp(c.name.text, fixed.text) == 0) return;
    (void)unlinkat(fd, verdict_name, 0);
    (void)unlinkat(shm, c.name.text, AT_REMOVEDIR);
}

bool known(const Growing<ino_t>& before, ino_t ino) {
    for (const ino_t seen : before) {
        if (seen == ino) return true;
    }
    return false;
}

// Retires each of `open` but the one at `keep` (candidates a listing showed with no
// verdict): the descriptor of the candidate adopted meanwhile if one was
// (by another process), -1 once all are retired, -2 with the last error
// set. *name is the one adopted, if any.
int retire_others(int shm, uid_t uid, const Growing<Candidate>& open, std::size_t keep, Text* name) {
    const Text fixed = fixed_name(uid);
    for (std::size_t i = 0; i < open.size(); ++i) {
        if (i == keep) continue;
        const Candidate& c = open[i];
        const int fd = reopen_candidate(shm, c, uid);
        if (fd == -2) return -2;
        if (fd < 0) continue;  // retired and removed by another
        pause_point("place:retire");
        const Verdict v = give_verdict(fd, retired_link, uid);
        if (v == Verdict::adopted) {
            *name = c.name;
            return fd;
        }
        if (v == Verdict::retired) remove_retired(shm, c, fd, fixed);
        close(fd);
        if (v == Verdict::error) return -2;
    }
    return -1;
}

// One listing of the election: the adopted candidate's descriptor if this
// listing ends it (adopted before, or by this process now); -1 to list
// again, with `before` the candidates that then existed before the next
// listing; -2 with the last error set. *name is the adopted candidate's.
int elect_once(int shm, uid_t uid, Growing<ino_t>* before, Text* name) {
    Growing<Candidate> listed;
    if (!list_candidates(shm, uid, &listed)) return -2;
    Growing<Candidate> open;  // those with no verdict
    const Text fixed = fixed_name(uid);
    int adopted = -1;
    for (Candidate& c : listed) {
        const int fd = open_candidate(shm, c.name.text, uid, &c.ino);
        if (fd == -1) continue;
        const Verdict v = fd >= 0 ? verdict_of(fd) : Verdict::error;
        if (v == Verdict::adopted && adopted < 0) {
            adopted = fd;
            *name = c.name;
            continue;
        }
        if (v == Verdict::retired) remove_retired(shm, c, fd, fixed);
        if (fd >= 0) close(fd);
        const bool kept = v != Verdict::none || open.push(c);
        if (!kept) fail(ERROR_NOT_ENOUGH_MEMORY);
        if (v == Verdict::error || !kept) {
            if (adopted >= 0) close(adopted);
            return -2;
        }
    }
    if (adopted >= 0) {
        // The place is found. Candidates without a verdict can never be
        // adopted now (P1): retired, so that none pile up.
        Text other_name{};
        const int other = retire_others(shm, uid, open, open.size(), &other_name);
        if (other >= 0) close(other);  // never: no two are adopted
        return adopted;
    }
    const std::size_t target = preferred(open, fixed);
    if (target == open.size() || !known(*before, open[target].ino)) {
        // None left to adopt, or the one to adopt is new to this process:
        // a candidate of its own, or the next listing, makes it known (P1).
        before->clear();
        for (const Candidate& c : open) {
            if (!before->push(c.ino)) {
                fail(ERROR_NOT_ENOUGH_MEMORY);
                return -2;
            }
        }
        return -1;
    }
    const int first = retire_others(shm, uid, open, target, name);
    if (first != -1) return first;
    const int fd = reopen_candidate(shm, open[target], uid);
    if (fd < 0) return fd;
    pause_point("place:adopt");
    const Verdict v = give_verdict(fd, adopted_link, uid);
    if (v == Verdict::adopted) {
        *name = open[target].name;
        return fd;
    }
    close(fd);
    return v == Verdict::error ? -2 : -1;
}

// Elects the place of `uid` (the rules are under THE ELECTION above): the
// adopted candidate's descriptor, or -1 with the last error set. A listing
// comes first: a process makes a candidate of its own only where the
// listing shows none to adopt, and retires it again if it fails. *name is
// the adopted candidate's.
int elect(int shm, uid_t uid, int fixed, Text* name) {
    Growing<ino_t> before;
    if (fixed >= 0) {
        struct stat st {};
        // Short of memory, the next listing makes it known instead.
        if (fstat(fixed, &st) == 0) (void)before.push(st.st_ino);
        close(fixed);
    }
    int own = -1;  // this process's own candidate, while it has one
    Text own_name{};
    int found = -1;
    for (int listing = 0; listing < max_listings && found == -1; ++listing) {
        found = elect_once(shm, uid, &before, name);
        if (found == -1 && before.empty()) {
            // The listing showed no candidate to adopt: its own, if it had
            // one, was retired by another process (which may then have
            // given up): a new one of its own.
            if (own >= 0) close(own);
            ino_t ino = 0;
            own_name = random_name(uid);
            own = make_candidate(shm, own_name.text, uid, &ino);
            if (own == -2) found = -2;
            if (own >= 0 && !before.push(ino)) {
                fail(ERROR_NOT_ENOUGH_MEMORY);
                found = -2;
            }
        }
    }
    if (found == -1) fail(ERROR_TIMEOUT);
    if (own >= 0 && own != found) {
        // Its own candidate is not the place: retired, unless another
        // process adopted it meanwhile, which ends a failed election after
        // all; and removed at once, so that none pile up, whether the
        // election failed or found another (whose listing may have failed
        // to retire it).
        const DWORD why = GetLastError();
        const Verdict v = give_verdict(own, retired_link, uid);
        if (v == Verdict::adopted && found < 0) {
            found = own;
            *name = own_name;
        } else if (v == Verdict::retired) {
            remove_retired(shm, Candidate{0, own_name}, own, fixed_name(uid));
        } else if (v == Verdict::error) {
            // No verdict to be had: still empty, it is removed as it is (a
            // verdict given meanwhile keeps it: it is then not empty).
            (void)unlinkat(shm, own_name.text, AT_REMOVEDIR);
        }
        if (own != found) close(own);
        set_error(why);
    }
    return found >= 0 ? found : -1;
}

// Finds the place of `uid` without making anything: the fixed name adopted,
// or else a listing's adopted candidate (*name). -1 if there is none yet,
// -2 with the last error set.
int find_adopted(int shm, uid_t uid, int fixed, Text* name) {
    if (fixed >= 0) {
        const Verdict v = verdict_of(fixed);
        *name = fixed_name(uid);
        if (v == Verdict::adopted) return fixed;
        close(fixed);
        if (v == Verdict::error) return -2;
    }
    Growing<Candidate> listed;
    if (!list_candidates(shm, uid, &listed)) return -2;
    for (Candidate& c : listed) {
        const int fd = open_candidate(shm, c.name.text, uid, &c.ino);
        if (fd == -1) continue;
        const Verdict v = fd >= 0 ? verdict_of(fd) : Verdict::error;
        if (v == Verdict::adopted) {
            *name = c.name;
            return fd;
        }
        if (fd >= 0) close(fd);
        if (v == Verdict::error) return -2;
    }
    return -1;
}

// The place the hint names (hint.cpp), if it is the user's adopted
// candidate: its descriptor, else -1.
int place_by_hint(int shm, uid_t uid) {
    Text hinted{};
    if (!read_hint(uid, hinted.text, sizeof hinted.text) || !candidate_name(hinted.text, uid)) return -1;
    ino_t ino = 0;
    const int fd = open_candidate(shm, hinted.text, uid, &ino);
    if (fd >= 0 && verdict_of(fd) == Verdict::adopted) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

}  // namespace

// The fixed name first; then the hint, where the fixed name is another's;
// then the election, or, without `make`, a listing for the adopted one.
int place_dir(uid_t uid, bool make) {
    pause_mark("place:look");
    const Text fixed = fixed_name(uid);
    char path[80];
    std::snprintf(path, sizeof path, "%s/%s", shm_path, fixed.text);
    ino_t ino = 0;
    int dir = open_candidate(AT_FDCWD, path, uid, &ino);
    if (dir == -2) return -1;
    const Verdict v = dir >= 0 && in_ram(dir) ? verdict_of(dir) : Verdict::none;
    if (v == Verdict::adopted) return dir;
    if (v == Verdict::error) {
        close(dir);
        return -1;
    }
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
    if (dir == -2) {
        close(shm);
        return -1;
    }
    // The fixed name is there but not the place: the hint, if it names it.
    if (!absent) {
        const int hinted = place_by_hint(shm, uid);
        if (hinted >= 0) {
            if (dir >= 0) close(dir);
            close(shm);
            return hinted;
        }
    }
    Text name{};
    const int found = make ? elect(shm, uid, dir, &name) : find_adopted(shm, uid, dir, &name);
    if (found >= 0 && std::strcmp(name.text, fixed.text) != 0) keep_hint(uid, name.text);
    close(shm);
    if (found == -1 && !make) fail(ERROR_FILE_NOT_FOUND);
    return found >= 0 ? found : -1;
}

}  // namespace layer
