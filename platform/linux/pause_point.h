// Named steps inside the layer's calls. A test build stops its process at
// them (SIGSTOP), so that a test can run other processes against that exact
// moment, or kill the process there; shipped builds compile every step to
// nothing.
//
// Each step sits just before one system call that another process can
// observe or be affected by (a lookup, a lock, a link, an unlink), so that
// the steps of two processes interleave exactly as their shared effects can.
#pragma once

#include <cstddef>

namespace layer {

#ifdef LAYER_PAUSE_POINTS
// With LAYER_RANDOM_SEED set, fills `out` with bytes that depend only on
// the seed and on how many were asked for before, and is true: names made
// from them are the same in every run, so that a test can replay one.
bool pause_random(void* out, std::size_t size);
void pause_point(const char* step);
// While on, and LAYER_TRACE_FD names a descriptor, every step is written to
// it as "step NAME\n" and the process stops there: a driver resumes it one
// step at a time.
void pause_tracing(bool on);
// A step with no effect on other processes: only LAYER_PAUSE_AT stops there,
// and LAYER_DELAY_AT holds the thread there a while.
void pause_mark(const char* step);
#else
inline bool pause_random(void*, std::size_t) { return false; }
inline void pause_point(const char*) {}
inline void pause_mark(const char*) {}
#endif

}  // namespace layer
