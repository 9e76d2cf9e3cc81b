// The OFD locks of the lock chart (protocol.h): locks that belong to an
// open file description, not to a process, so that a handle's description
// carries its own, and a fork or another descriptor of the same file
// changes nothing of them. Keeps L6's rule for locks: every one is asked
// for without waiting, so that a process stopped anywhere holds no other
// call up. Calls only the system and the last-error slot.
#include "lock.h"

#include <cassert>
#include <cerrno>
#include <fcntl.h>

namespace layer {

namespace {

struct flock lock_request(short type, off_t start, off_t length) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = length;
    return fl;
}

}  // namespace

int set_lock(int fd, short type, off_t start, off_t length) {
    struct flock fl = lock_request(type, start, length);
    return fcntl(fd, F_OFD_SETLK, &fl);
}

void unlock(int fd, off_t start, off_t length) {
    // Unlocking on an open descriptor of our own cannot fail.
    [[maybe_unused]] const int rc = set_lock(fd, F_UNLCK, start, length);
    assert(rc == 0);
}

bool lost_race(int err) { return err == EAGAIN || err == EACCES; }

int lock_seen(int fd, off_t byte) {
    struct flock fl = lock_request(F_WRLCK, byte, 1);
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) {
        fail_errno(errno);
        return -1;
    }
    return fl.l_type;
}

}  // namespace layer
