// Test builds only: stops the process at the step named by LAYER_PAUSE_AT,
// the first time it is reached. The test resumes it with SIGCONT.
#include "pause_point.h"

#include <csignal>
#include <cstdlib>
#include <cstring>

namespace layer {

void pause_point(const char* step) {
    static const char* const wanted = std::getenv("LAYER_PAUSE_AT");
    static bool paused = false;
    if (wanted != nullptr && !paused && std::strcmp(wanted, step) == 0) {
        paused = true;
        std::raise(SIGSTOP);
    }
}

}  // namespace layer
