// What sweep.cpp offers the protocol's files above it: the walk's step of
// a call (L8).
#pragma once

#include "protocol.h"

namespace layer {

void walk_on(const Place* place, const char* own);

}  // namespace layer
