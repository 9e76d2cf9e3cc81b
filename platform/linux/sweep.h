// What sweep.cpp offers the protocol's files above it: the walk's step of
// a call (L8).
#pragma once

#include "protocol.h"

namespace layer {

// The walk's step of a call in `place` (L8), `own` the call's own region,
// if any, and `seen` what the call's check of the place saw (null, or not
// known: the walk checks the place itself). `own` is counted in `seen` if
// it was there then, or in the place now.
void walk_on(const Place* place, const char* own, const PlaceSeen* seen = nullptr);

}  // namespace layer
