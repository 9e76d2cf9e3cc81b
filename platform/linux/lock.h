// What lock.cpp offers the protocol's files above it: the OFD locks of the
// lock chart (protocol.h), none of them waited for (L6).
#pragma once

#include "protocol.h"

namespace layer {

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

}  // namespace layer
