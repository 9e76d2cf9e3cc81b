// The region protocol's open+close, replayed on its files (protocol_floor.h).
#include "protocol_floor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace bench {

namespace {

// A file shorter than 65536 + 280 = 65816 bytes gives a short read and fails the cycle.
constexpr off_t record_at = 65536;  // a 256-byte region's record
constexpr int record_size = 280;

// F_OFD_SETLK ties the lock to the open file description and returns -1 at once on a conflict
// instead of waiting. These locks need l_pid to be 0, which the empty initialiser provides.
int set_lock(int fd, short type, off_t start, off_t length) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = length;
    return fcntl(fd, F_OFD_SETLK, &fl);
}

// Asks whether a write lock on byte 0 would conflict, without taking it: the kernel leaves F_UNLCK
// when nothing stands in the way. The join lock starts at byte 1, so joiners never look like an
// announcement.
bool announced(int fd) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    return fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

bool same(int fd, const struct stat& was) {
    struct stat st {};
    return fstat(fd, &st) == 0 && st.st_ino == was.st_ino && st.st_dev == was.st_dev;
}

// One open+close; `checked` adds the kept descriptors' checks.
bool cycle(const ProtocolFloor& floor, bool checked) {
    if (checked && !same(floor.place, floor.place_st)) return false;
    const int data = openat(floor.place, floor.data, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    char record[record_size];
    // The order matters: each later step runs only while ok holds, yet every descriptor starts at
    // -1 or a real value, so the closes at the end work after any failure.
    bool ok = data >= 0 && fstat(data, &st) == 0 && st.st_uid == geteuid() && st.st_nlink > 0 &&
              pread(data, record, sizeof record, record_at) == record_size;
    // Opening a FIFO for writing with O_NONBLOCK fails when no process has its read end open, so
    // success proves that a holder exists.
    const int writer = ok ? openat(floor.place, floor.fifo, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC) : -1;
    // Length 0 means from byte 1 to the end of the file, however far it grows.
    ok = writer >= 0 && set_lock(data, F_RDLCK, 1, 0) == 0;
    // The file may have been unlinked between the open and the lock, so the link count is read
    // again under the lock.
    ok = ok && fstat(data, &st) == 0 && st.st_nlink > 0;
    const int reader = ok ? openat(floor.place, floor.fifo, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC) : -1;
    ok = reader >= 0 && !announced(data);
    if (data >= 0) set_lock(data, F_UNLCK, 1, 0);
    struct stat fifo {};
    if (checked) ok = ok && fstat(reader, &fifo) == 0;
    // The close.
    if (checked) {
        ok = ok && same(floor.place, floor.place_st) && same(data, st) && same(reader, fifo) && same(writer, fifo);
    }
    // The read end must go before the poll, or this call's own hold would count as a remaining
    // holder. POLLERR on the write end means that no reader is left.
    if (reader >= 0) close(reader);
    struct pollfd asked {};
    asked.fd = writer;
    asked.events = POLLOUT;
    ok = ok && poll(&asked, 1, 0) == 1 && (asked.revents & POLLERR) == 0;
    if (writer >= 0) close(writer);
    if (data >= 0) close(data);
    return ok;
}

}  // namespace

// For user 1000 the place is "/dev/shm/named-regions.1000". The two names are string literals, so
// only the directory descriptor needs closing.
bool open_protocol_floor(ProtocolFloor* floor) {
    const std::string place = "/dev/shm/named-regions." + std::to_string(geteuid());
    floor->place = open(place.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    floor->data = "%2Fdepot-example/data";
    floor->fifo = "%2Fdepot-example/fifo";
    return floor->place >= 0 && fstat(floor->place, &floor->place_st) == 0;
}

void close_protocol_floor(ProtocolFloor* floor) {
    if (floor->place >= 0) close(floor->place);
    floor->place = -1;
}

bool protocol_open_close(const ProtocolFloor& floor) { return cycle(floor, false); }

bool protocol_open_close_checked(const ProtocolFloor& floor) { return cycle(floor, true); }

}  // namespace bench
