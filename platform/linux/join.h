// What join.cpp offers the protocol's files above it: joining a region
// seen held (L2, L4, L6), and the handle's state once it is held.
#pragma once

#include "protocol.h"

namespace layer {

// What a call knows of a region whose data file it has open: where it is
// and what it is. Built once, when a join has read the file or a create has
// built it, and passed by reference down to the hold.
struct RegionSeen {
    const Place* place;
    const Name& name;
    int data;          // a description of its data file
    ino_t ino;         // the data file's
    off_t size;        // the region's own
    DWORD protection;  // the section's
};

// The handle's state, built in one place once a call holds the region `seen`
// by the read end `reader` (and `kept`, `writer`, where it keeps them): the
// files its descriptors open, for the checks of kept descriptors.
HandleHold hold_of(const RegionSeen& seen, int reader, int kept, int writer);

enum class Joined { joined, dead, sealed, error };

Joined join(const Place* place, const Name& name, int fd, bool create, HandleHold* out);

}  // namespace layer
