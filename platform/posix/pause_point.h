// Named steps inside the layer's calls. A test build stops its process at one
// of them (SIGSTOP), so that a test can run other processes against that
// exact moment, or kill the process there; shipped builds compile every step
// to nothing.
#pragma once

namespace layer {

#ifdef LAYER_PAUSE_POINTS
void pause_point(const char* step);
#else
inline void pause_point(const char*) {}
#endif

}  // namespace layer
