// What probe.cpp offers the protocol's files above it: paths inside a
// region's directory, and the probes of its FIFO.
#pragma once

#include "protocol.h"

namespace layer {

// "FILE/LEAF": a name inside a region's directory, relative to the place.
struct Inside {
    char text[NAME_MAX + 8];
};

Inside inside(const char* file, const char* leaf);
// A description of the data file of the region `file` in `place`, in
// flight: -1 with errno set.
int open_data(int place, const char* file);

enum class Probe { held, unheld, error };

Probe probe_keeping(int place, const char* file, int* writer);
Probe probe(int place, const char* file);
Probe probe_by(int writer);
int open_reader(int place, const char* file);
// Whether the file open as `fd` still has a name.
bool still_linked(int fd);
bool names_this_file(int place, const char* file, int fd);

}  // namespace layer
