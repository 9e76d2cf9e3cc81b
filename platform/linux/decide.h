// What decide.cpp offers the protocol's files above it: the decision
// whether a region is dead (L4), and the removal of its names (L3).
#pragma once

#include "protocol.h"

namespace layer {

enum class Decided {
    removed,   // the region was dead: its names are gone
    joinable,  // it is held, or a joiner is on its way to holding it
    error,     // the last error is set
};

Decided decide(int place, const char* file, int fd, ino_t ino, int writer = -1);
// The removal of L3: empties the directory `name` in `place` through a
// descriptor of its own (its FIFO first, then its data file) and removes it
// if it is then empty. A data file of another inode than `ino` (if not 0)
// is left where it is.
void clear_dir(int place, const char* name, ino_t ino = 0);

}  // namespace layer
