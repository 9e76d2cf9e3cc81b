// The least an open+close of a region can cost as the region protocol lays
// the region out: the system calls its rules need, made directly on the
// region's files with none of the layer's own code, so that the layer's
// figures can be read against what its protocol itself costs.
#pragma once

#include <sys/stat.h>

namespace bench {

struct ProtocolFloor {
    int place = -1;              // the user's place, open once
    struct stat place_st {};     // what it opens, for the checks
    const char* data = nullptr;  // the region's two names inside it
    const char* fifo = nullptr;
};

// Opens the place of the calling user's fixed name, in which the region
// "%2Fdepot-example" lives; false if it cannot.
bool open_protocol_floor(ProtocolFloor* floor);
void close_protocol_floor(ProtocolFloor* floor);

// An open and a close of the region, each call the protocol needs and
// nothing more: its data file opened and checked (its owner, its link
// count, its record), a probe that finds it held (the write end kept for
// the release), the join lock, a check that the file is still linked, the
// hold (a read end), the announcement checked, the join lock let go; then
// the read end closed, the kept write end asked whether any holder is left,
// and the descriptors closed.
bool protocol_open_close(const ProtocolFloor& floor);
// The same with the checks of descriptors kept from one call to the next
// that the layer makes as a guest in its host: the place's directory before
// each call, the read end's identity when it is opened, and each of the
// three kept descriptors before the close.
bool protocol_open_close_checked(const ProtocolFloor& floor);

}  // namespace bench
