// The hint: where the user's place has a random name (another user took
// the fixed one), the place's name is kept as the link "named-regions" in
// the user's runtime directory (/run/user/<uid>, where it is the user's own,
// mode 0700), which no other user can write, so that a first call finds the
// place without listing /dev/shm, at a cost that would grow with whatever
// other users put there. It decides nothing (election.cpp): a hint missing,
// stale, or to anything but an adopted candidate of the user's is passed
// over and the listing's place kept in its stead. Without a runtime
// directory (no login session), a first call lists.
#include "internal.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace layer {
namespace {

constexpr const char* hint_name = "named-regions";

// The user's runtime directory, open, if it is the user's own: -1 if not.
int runtime_dir(uid_t uid) {
    char path[48];
    std::snprintf(path, sizeof path, "/run/user/%u", static_cast<unsigned>(uid));
    const int fd = open_at(AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    struct stat st {};
    if (fd >= 0 && (fstat(fd, &st) != 0 || !our_dir(st, uid))) {
        close(fd);
        return -1;
    }
    return fd;
}

// The name `run`'s hint holds, into `name` (`size` bytes); false if none.
bool hint_in(int run, char* name, std::size_t size) {
    const ssize_t n = readlinkat(run, hint_name, name, size - 1);
    if (n <= 0 || static_cast<std::size_t>(n) >= size - 1) return false;
    name[n] = '\0';
    return true;
}

}  // namespace

bool read_hint(uid_t uid, char* name, std::size_t size) {
    const int run = runtime_dir(uid);
    if (run < 0) return false;
    const bool found = hint_in(run, name, size);
    close(run);
    return found;
}

void keep_hint(uid_t uid, const char* name) {
    const DWORD why = GetLastError();
    const int run = runtime_dir(uid);
    char kept[64] = {};
    if (run >= 0 && (!hint_in(run, kept, sizeof kept) || std::strcmp(kept, name) != 0)) {
        // A link made whole under a name of its own, then renamed over the
        // old one: a later call reads the old hint or the new, never part.
        char fresh[40];
        unsigned long long bits = 0;
        random_bytes(&bits, sizeof bits);
        std::snprintf(fresh, sizeof fresh, ".%s.%016llx", hint_name, bits);
        if (symlinkat(name, run, fresh) == 0 &&
            (!give_entry_to(run, fresh, uid) || renameat(run, fresh, run, hint_name) != 0)) {
            (void)unlinkat(run, fresh, 0);
        }
    }
    if (run >= 0) close(run);
    set_error(why);
}

}  // namespace layer
