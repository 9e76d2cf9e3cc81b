// Test builds only. Ways to hold a process at named steps, or to starve it
// there:
//   LAYER_PAUSE_AT=STEP      stop the first time STEP is reached; the test
//                            resumes the process with SIGCONT or kills it
//                            there;
//   LAYER_DELAY_AT=STEP:MS   the thread that reaches STEP sleeps MS
//                            milliseconds there, every time: a window other
//                            threads of the process can run in;
//   LAYER_TRACE_FD=N         while tracing is on, report every step on
//                            descriptor N and stop at each one (the explorer);
//   LAYER_LIST_STEPS=N       report every step a call passes, marks included,
//                            as "step NAME" on descriptor N, and go on;
//   LAYER_SHORT_AT=STEP      from the first time STEP is reached, the process
//                            opens no descriptor beyond those it has: its
//                            limit is lowered to its lowest free one; with
//                            STEP:memory, it maps no memory beyond what it
//                            has (its address-space limit).
// And LAYER_RANDOM_SEED=N makes the layer's random names the same in every
// run of the process (pause_random).
#include "pause_point.h"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace layer {

namespace {

std::atomic<bool> tracing{false};

int trace_fd() {
    static const int fd = [] {
        const char* text = std::getenv("LAYER_TRACE_FD");
        return text == nullptr ? -1 : static_cast<int>(std::strtol(text, nullptr, 10));
    }();
    return fd;
}

// The bytes the process has mapped, as /proc/self/statm counts its pages.
rlim_t mapped_bytes() {
    char text[64] = {};
    const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    const ssize_t n = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
    if (fd >= 0) close(fd);
    const unsigned long pages = n > 0 ? std::strtoul(text, nullptr, 10) : 0;
    return static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace

void pause_tracing(bool on) { tracing = on; }

bool pause_random(void* out, std::size_t size) {
    static const char* const seed_text = std::getenv("LAYER_RANDOM_SEED");
    if (seed_text == nullptr) return false;
    static std::atomic<unsigned long long> state{std::strtoull(seed_text, nullptr, 10) * 0x9E3779B97F4A7C15ULL + 1};
    auto* bytes = static_cast<unsigned char*>(out);
    for (std::size_t i = 0; i < size; ++i) {
        unsigned long long x = state.fetch_add(0x9E3779B97F4A7C15ULL);
        x ^= x >> 31;
        x *= 0xBF58476D1CE4E5B9ULL;
        x ^= x >> 29;
        bytes[i] = static_cast<unsigned char>(x >> 56);
    }
    return true;
}

void pause_mark(const char* step) {
    static const char* const listing = std::getenv("LAYER_LIST_STEPS");
    if (listing != nullptr) {
        char line[128];
        const int n = std::snprintf(line, sizeof line, "step %s\n", step);
        [[maybe_unused]] const ssize_t written =
            write(static_cast<int>(std::strtol(listing, nullptr, 10)), line, static_cast<std::size_t>(n));
    }
    static const char* const delayed = std::getenv("LAYER_DELAY_AT");
    if (delayed != nullptr) {
        const char* colon = std::strrchr(delayed, ':');
        if (colon != nullptr && std::strncmp(delayed, step, static_cast<std::size_t>(colon - delayed)) == 0 &&
            std::strlen(step) == static_cast<std::size_t>(colon - delayed)) {
            const long ms = std::strtol(colon + 1, nullptr, 10);
            timespec pause{ms / 1000, (ms % 1000) * 1000000L};
            while (nanosleep(&pause, &pause) != 0) {
            }
        }
    }
    static const char* const short_at = std::getenv("LAYER_SHORT_AT");
    const std::size_t length = std::strlen(step);
    if (short_at != nullptr && std::strncmp(short_at, step, length) == 0) {
        rlimit limit{};
        if (short_at[length] == '\0') {
            const int lowest = fcntl(2, F_DUPFD, 0);
            if (lowest >= 0 && close(lowest) == 0 && getrlimit(RLIMIT_NOFILE, &limit) == 0) {
                limit.rlim_cur = static_cast<rlim_t>(lowest);
                (void)setrlimit(RLIMIT_NOFILE, &limit);
            }
        } else if (std::strcmp(short_at + length, ":memory") == 0 && getrlimit(RLIMIT_AS, &limit) == 0) {
            limit.rlim_cur = mapped_bytes();
            (void)setrlimit(RLIMIT_AS, &limit);
        }
    }
    static const char* const wanted = std::getenv("LAYER_PAUSE_AT");
    static std::atomic<bool> paused{false};
    if (wanted != nullptr && std::strcmp(wanted, step) == 0 && !paused.exchange(true)) {
        std::raise(SIGSTOP);
    }
}

void pause_point(const char* step) {
    if (tracing && trace_fd() >= 0) {
        char line[128];
        const int n = std::snprintf(line, sizeof line, "step %s\n", step);
        // The driver reads the line once it sees the stop; a lost line shows
        // there as a step without a name, never as a wrong schedule.
        [[maybe_unused]] const ssize_t written = write(trace_fd(), line, static_cast<std::size_t>(n));
        std::raise(SIGSTOP);
        return;
    }
    pause_mark(step);
}

}  // namespace layer
