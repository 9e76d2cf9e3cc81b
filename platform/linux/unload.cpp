// What the layer leaves in its host when it is unloaded (dlclose) or the
// program ends: nothing. Every call is counted while it runs; the
// library's destructor lets go of every handle the program left open, then
// closes the places' descriptors and frees what the layer took, unless a
// call is running (another thread at exit), which would still use it.
// Calls only the tables (handles.cpp), the places (place.cpp) and the
// descriptors in flight (in_flight.cpp).
//
// THE UNLOAD (against a call in another thread; every access sequentially
// consistent)
//   U1  A call counts itself in `calls` before it looks at `unloading`,
//       and fails at once (ERROR_GEN_FAILURE) if it is set; the unload
//       sets `unloading` before it looks at `calls`, and frees nothing if
//       any call is counted. So either the call sees `unloading` and
//       touches nothing, or the unload sees the call and frees nothing:
//       nothing is ever freed under a call.
#include "handles.h"

#include <atomic>

namespace layer {
namespace {

std::atomic<long> calls{0};
std::atomic<bool> unloading{false};

// The library's destructor: at dlclose, or at the end of the program.
__attribute__((destructor)) void unload() {
    unloading.store(true);
    if (calls.load() != 0) return;  // the process is ending under a call (U1)
    release_every_handle();
    forget_every_place();
    free_in_flight();
}

}  // namespace

Call::Call() noexcept {
    calls.fetch_add(1);
    entered_ = !unloading.load();
    if (!entered_) set_error(ERROR_GEN_FAILURE);
}

Call::~Call() { calls.fetch_sub(1); }

}  // namespace layer
