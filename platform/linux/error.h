// The last-error slot behind GetLastError, set in one place (error.cpp),
// and the one translation of errno. Below every other file of the layer:
// it calls nothing of the layer's.
#pragma once

#include "kernel32.h"

#include <cstddef>

namespace layer {

// The one place that sets the last-error slot. fail_errno translates errno
// through the table in error.cpp; callers pass errno as soon as the failing
// call returns, before anything else can overwrite it.
void set_error(DWORD code);
std::nullptr_t fail(DWORD code);
std::nullptr_t fail_errno(int err);

}  // namespace layer
