// place_bench: what a call costs as the user's place fills with live
// regions that no creator holds any more.
//
//   place_bench [--counts 1,5000] [--batches B]
//
// For each COUNT, a child process makes COUNT regions and a second child
// opens every one of them and holds them; then the first closes its handles
// and ends, so that the regions are held only by a process that opened them.
// With that beside it, this process measures, in alternating batches of 100
// (the median of B batches each, microseconds per call):
//  - a failed open: OpenFileMappingA of a name no region has;
//  - a create cycle: CreateFileMappingA of a new name and its CloseHandle;
//  - a last close: the CloseHandle alone of a region this process made;
//  - raw shm_open+close of a POSIX object, for scale.
// Then each call's cost at COUNT against its cost at the first count.
// Exit status 0 if every call succeeded.
#include "kernel32.h"
#include "support.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bench::median;
using Clock = std::chrono::steady_clock;

std::string region(int i) { return "/place-bench-" + std::to_string(getppid()) + "-" + std::to_string(i); }

// Blocks until one byte comes from `fd`; false at its end.
bool await(int fd) {
    char byte = 0;
    return read(fd, &byte, 1) == 1;
}

void tell(int fd) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = write(fd, &byte, 1);
}

// The two children: the maker, which ends once the opener holds every
// region, and the opener, which holds them until its input ends.
struct Place {
    pid_t maker = -1;
    pid_t opener = -1;
    int release = -1;  // closed to let the opener go
};

// Makes `count` regions in one child and opens them in another; returns
// once the maker has ended. The children name the regions by this process.
bool fill(Place* place, int count) {
    int made[2];
    int opened[2];
    int go[2];
    int release[2];
    if (pipe(made) != 0 || pipe(opened) != 0 || pipe(go) != 0 || pipe(release) != 0) return false;
    place->maker = fork();
    if (place->maker == 0) {
        close(opened[1]);  // the opener's alone: its end is the opener's failure
        std::vector<HANDLE> handles;
        for (int i = 0; i < count; ++i) {
            HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 256, region(i).c_str());
            if (h == nullptr) _exit(2);
            handles.push_back(h);
        }
        tell(made[1]);
        if (!await(go[0])) _exit(3);
        for (HANDLE h : handles) CloseHandle(h);
        _exit(0);
    }
    close(made[1]);  // so that a maker that fails is an end, not a wait
    if (place->maker < 0 || !await(made[0])) return false;
    place->opener = fork();
    if (place->opener == 0) {
        std::vector<HANDLE> handles;
        for (int i = 0; i < count; ++i) {
            HANDLE h = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, region(i).c_str());
            if (h == nullptr) _exit(2);
            handles.push_back(h);
        }
        tell(opened[1]);
        close(release[1]);
        await(release[0]);  // held until its input ends
        // Closed, not left to the walks of later calls: the benchmark leaves
        // the place as it found it.
        for (HANDLE h : handles) CloseHandle(h);
        _exit(0);
    }
    close(opened[1]);
    if (place->opener < 0 || !await(opened[0])) return false;
    tell(go[1]);
    int status = 0;
    waitpid(place->maker, &status, 0);
    for (const int fd : {made[0], opened[0], go[0], go[1], release[0]}) close(fd);
    place->release = release[1];
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void empty(Place* place) {
    close(place->release);
    waitpid(place->opener, nullptr, 0);
}

const std::string absent = "/place-bench-absent-" + std::to_string(getpid());
const std::string fresh = "/place-bench-fresh-" + std::to_string(getpid());

bool failed_open() {
    return OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, absent.c_str()) == nullptr &&
           GetLastError() == ERROR_FILE_NOT_FOUND;
}

bool create_cycle() {
    HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 256, fresh.c_str());
    return h != nullptr && GetLastError() == ERROR_SUCCESS && CloseHandle(h) != FALSE;
}

// Microseconds per CloseHandle of 100 regions this process made, the
// creates untimed.
double last_closes(bool* ok) {
    std::vector<HANDLE> handles;
    for (int i = 0; i < 100; ++i) {
        const std::string name = fresh + "-" + std::to_string(i);
        handles.push_back(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 256, name.c_str()));
        *ok = handles.back() != nullptr && *ok;
    }
    const auto begin = Clock::now();
    for (HANDLE h : handles) *ok = (h == nullptr || CloseHandle(h) != FALSE) && *ok;
    return std::chrono::duration<double, std::micro>(Clock::now() - begin).count() / 100;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<int> counts = {1, 5000};
    int batches = 21;
    for (int i = 1; i < argc; ++i) {
        const bool has_value = i + 1 < argc;
        if (std::strcmp(argv[i], "--counts") == 0 && has_value) {
            counts = bench::numbers(argv[++i]);
        } else if (std::strcmp(argv[i], "--batches") == 0 && has_value) {
            batches = std::atoi(argv[++i]);
        } else {
            std::fputs("usage: place_bench [--counts LIST] [--batches B]\n", stderr);
            return 64;
        }
    }
    if (counts.empty() || batches < 1) return 64;
    // Thousands of regions held by one process.
    bench::take_hard_limit(RLIMIT_NOFILE);
    if (!bench::make_raw_object()) return 2;
    bool ok = true;
    std::printf(
        "regions   failed open   create cycle   last close   raw shm_open+close   (us; and / at %d)"
        "   each / at %d, quartiles of the batches\n",
        counts.front(), counts.front());
    double first[3] = {0, 0, 0};
    for (const int count : counts) {
        Place place;
        if (!fill(&place, count)) {
            std::printf("could not fill the place with %d regions\n", count);
            return 2;
        }
        std::vector<double> samples[4];
        for (int b = 0; b < batches; ++b) {
            samples[0].push_back(bench::per_call(failed_open, &ok));
            samples[1].push_back(bench::per_call(create_cycle, &ok));
            samples[2].push_back(last_closes(&ok));
            samples[3].push_back(bench::per_call(bench::raw_open_close, &ok));
        }
        double cost[4];
        for (int k = 0; k < 4; ++k) cost[k] = median(samples[k]);
        if (count == counts.front()) std::copy(cost, cost + 3, first);
        std::printf("%7d   %8.2f (%.2f)   %8.2f (%.2f)   %8.2f (%.2f)   %8.2f  ", count, cost[0], cost[0] / first[0],
                    cost[1], cost[1] / first[1], cost[2], cost[2] / first[2], cost[3]);
        for (int k = 0; k < 3; ++k) {
            std::printf("   %.2f %.2f", bench::quantile(samples[k], 0.25) / first[k],
                        bench::quantile(samples[k], 0.75) / first[k]);
        }
        std::printf("\n");
        empty(&place);
    }
    shm_unlink(bench::raw_object);
    if (!ok) std::printf("a call failed\n");
    return ok ? 0 : 1;
}
