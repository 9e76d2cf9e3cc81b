// What a console program of ours has of a Windows process beyond the calls:
// a write to a pipe whose reader has gone fails, and the program goes on,
// for a Windows process has no SIGPIPE. Linked into the programs only,
// never into the layer's library: a library changes no signal disposition
// of the program it is a guest in.
//
// Set during the program's static initialisation, before main, and only if
// the program was started with SIGPIPE at its default: a disposition its
// starter chose stays.
#include <signal.h>

namespace {

bool ignore_sigpipe() noexcept {
    struct sigaction old {};
    if (sigaction(SIGPIPE, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) return false;
    struct sigaction ignored {};
    ignored.sa_handler = SIG_IGN;
    sigemptyset(&ignored.sa_mask);
    return sigaction(SIGPIPE, &ignored, nullptr) == 0;
}

[[maybe_unused]] const bool sigpipe_ignored = ignore_sigpipe();

}  // namespace
