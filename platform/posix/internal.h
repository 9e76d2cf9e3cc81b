// Internal interface between the parts of the POSIX layer.
#pragma once

#include "kernel32.h"

#include <climits>
#include <sys/types.h>

namespace layer {

// The one place that sets the last-error slot. fail_errno translates errno
// through the table in error.cpp; callers pass errno as soon as the failing
// call returns, before anything else can overwrite it.
void set_error(DWORD code);
std::nullptr_t fail(DWORD code);
std::nullptr_t fail_errno(int err);

// A handle's state: its own open file description of the region's file,
// holding a read lock on it (see region.cpp), the directory the file is
// named in and its name there, and the region's size when the handle was
// made (a region never grows).
struct Region {
    int fd = -1;
    int dir = -1;
    off_t size = 0;
    bool made = false;             // this handle made the region (it did not join it)
    char file[NAME_MAX + 1] = {};  // empty for a region without a name
};

// Outcome of region_create: which of the two things happened.
enum class Made { fresh, existing };

// Each returns true and fills *out, or returns false with the last error set.
bool region_create(const char* name, off_t size, Region* out, Made* made);
bool region_open(const char* name, Region* out);
// A region no name reaches; it lives as long as its handle or a view of it.
bool region_create_unnamed(off_t size, Region* out);
// Releases the holder's lock and the descriptor; the last holder removes the
// name. `mapped`: a view of this handle still exists.
void region_release(Region* region, bool mapped);

}  // namespace layer
