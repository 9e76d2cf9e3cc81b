// holders: what one open costs as the number of holders grows.
//
//   holders [--counts 1,10,100,1000,5000] [--handles 1000,2000,4000,8000]
//           [--batches B] [--runs R] DIR
//
// DIR holds picker and region_helper, DIR/bench the static raw reader. The
// region is the programs' own: one region_helper makes it, others join it
// until COUNT processes hold it, for each COUNT in turn. At each count:
//  - one open+close through the layer in this process, against one
//    shm_open+close of a POSIX object, and against the system calls alone
//    that the region protocol needs for it, without and with the checks of
//    kept descriptors (protocol_floor.h), in alternating batches of 100
//    (the median of B batches each, microseconds per call);
//  - at the first and the last count, the whole picker against the static
//    raw reader (which opens, maps and prints a POSIX object as the picker
//    prints the region), R alternating runs each, spawn to exit.
// Then, with one holder again, N handles to the region opened by this one
// process and closed, for each N, against N shm_open calls of one object.
// Exit status 0 if every call and process succeeded.
#include "kernel32.h"
#include "protocol_floor.h"
#include "support.h"

#include <fcntl.h>
#include <signal.h>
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

constexpr char region_name[] = "/depot-example";

double micros_since(Clock::time_point begin) {
    return std::chrono::duration<double, std::micro>(Clock::now() - begin).count();
}

// The processes holding the region: they share one pipe for their input
// (its end releases them all) and one for their "ready" lines.
struct Holders {
    int input = -1;  // write end; closed to release every holder
    int ready = -1;  // read end
    int their_input = -1;
    int their_ready = -1;
    std::vector<pid_t> pids;
};

// Starts holders until `count` hold the region, and waits for each one's
// "ready". False if one could not start or never said it.
bool grow(Holders* h, const std::string& dir, int count) {
    const int before = static_cast<int>(h->pids.size());
    for (int i = before; i < count; ++i) {
        const std::vector<std::string> args =
            i == 0 ? std::vector<std::string>{dir + "/region_helper", "make", "256", "0x41"}
                   : std::vector<std::string>{dir + "/region_helper", "hold"};
        const pid_t pid = bench::spawn(args, h->their_ready, h->their_input);
        if (pid < 0) return false;
        h->pids.push_back(pid);
        // The first must have made the region before any other joins it.
        if (i == 0) {
            char line[6];
            if (read(h->ready, line, sizeof line) != static_cast<ssize_t>(sizeof line)) return false;
        }
    }
    const long lines = count - std::max(before, 1);
    for (long seen = 0; seen < lines;) {
        char buffer[6 * 64];
        const ssize_t n = read(h->ready, buffer, sizeof buffer);
        if (n <= 0) return false;
        seen += std::count(buffer, buffer + n, '\n');
    }
    return true;
}

void release(Holders* h) {
    close(h->input);
    for (pid_t pid : h->pids) waitpid(pid, nullptr, 0);
    h->pids.clear();
}

bool layer_open_close() {
    HANDLE h = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, region_name);
    return h != nullptr && CloseHandle(h) != FALSE;
}

// Microseconds of one whole run of `program`, from spawn to exit; -1 if it
// failed.
double whole_run(const std::string& program) {
    const auto begin = Clock::now();
    const pid_t pid = bench::spawn({program});
    const bool ok = pid > 0 && bench::reap(pid) == 0;
    const double took = micros_since(begin);
    return ok ? took : -1;
}

// The picker against the static raw reader, `runs` alternating runs each.
bool compare_programs(const std::string& dir, int runs, int count) {
    std::vector<double> picker;
    std::vector<double> raw;
    for (int i = 0; i < runs; ++i) {
        picker.push_back(whole_run(dir + "/picker"));
        raw.push_back(whole_run(dir + "/bench/raw_reader_static"));
    }
    if (*std::min_element(picker.begin(), picker.end()) < 0 || *std::min_element(raw.begin(), raw.end()) < 0) {
        std::printf("  a picker or a raw reader failed with %d holding\n", count);
        return false;
    }
    std::printf("  whole picker with %d holding: %.0f us, static raw reader %.0f us, picker / raw = %.3f\n", count,
                median(picker), median(raw), median(picker) / median(raw));
    return true;
}

// Opens `n` handles with `open`, then closes them with `close_one`:
// microseconds for all of it.
template <typename Open, typename Close>
double many(int n, Open open, Close close_one, bool* ok) {
    std::vector<decltype(open())> handles;
    handles.reserve(static_cast<std::size_t>(n));
    const auto begin = Clock::now();
    for (int i = 0; i < n; ++i) handles.push_back(open());
    for (auto h : handles) *ok = close_one(h) && *ok;
    return micros_since(begin);
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<int> counts = {1, 10, 100, 1000, 5000};
    std::vector<int> handle_counts = {1000, 2000, 4000, 8000};
    int batches = 21;
    int runs = 200;
    std::string dir;
    for (int i = 1; i < argc; ++i) {
        const bool has_value = i + 1 < argc;
        if (std::strcmp(argv[i], "--counts") == 0 && has_value) {
            counts = bench::numbers(argv[++i]);
        } else if (std::strcmp(argv[i], "--handles") == 0 && has_value) {
            handle_counts = bench::numbers(argv[++i]);
        } else if (std::strcmp(argv[i], "--batches") == 0 && has_value) {
            batches = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--runs") == 0 && has_value) {
            runs = std::atoi(argv[++i]);
        } else {
            dir = argv[i];
        }
    }
    if (dir.empty() || counts.empty() || counts.front() < 1 || batches < 1 || runs < 1) {
        std::fputs("usage: holders [--counts LIST] [--handles LIST] [--batches B] [--runs R] DIR\n", stderr);
        return 64;
    }
    // Thousands of holders and of handles.
    bench::take_hard_limit(RLIMIT_NOFILE);
    bench::take_hard_limit(RLIMIT_NPROC);
    signal(SIGPIPE, SIG_IGN);

    // The raw reader's object: 256 bytes, the text first.
    if (!bench::make_raw_object()) {
        std::fputs("could not make the raw object\n", stderr);
        return 2;
    }

    Holders holders;
    int input[2];
    int ready[2];
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(ready, O_CLOEXEC) != 0) return 2;
    holders.their_input = input[0];
    holders.input = input[1];
    holders.ready = ready[0];
    holders.their_ready = ready[1];

    bool ok = true;
    std::printf(
        "holders   layer open+close   raw shm_open+close   layer / raw   layer / layer at %d"
        "   protocol's calls / raw   with checks / raw   layer / with checks   layer / raw, quartiles of the batches\n",
        counts.front());
    double first = 0;
    bench::ProtocolFloor floor;
    for (const int count : counts) {
        if (!grow(&holders, dir, count) || (floor.place < 0 && !bench::open_protocol_floor(&floor))) {
            std::printf("could not start %d holders\n", count);
            ok = false;
            break;
        }
        std::vector<double> layer_samples;
        std::vector<double> raw_samples;
        std::vector<double> floor_samples;
        std::vector<double> checked_samples;
        for (int b = 0; b < batches; ++b) {
            layer_samples.push_back(bench::per_call(layer_open_close, &ok));
            raw_samples.push_back(bench::per_call(bench::raw_open_close, &ok));
            floor_samples.push_back(bench::per_call([&] { return bench::protocol_open_close(floor); }, &ok));
            checked_samples.push_back(bench::per_call([&] { return bench::protocol_open_close_checked(floor); }, &ok));
        }
        const double layer = median(layer_samples);
        const double raw_cost = median(raw_samples);
        const double checked = median(checked_samples);
        std::vector<double> ratios;  // each batch's against the raw batch beside it
        for (std::size_t b = 0; b < layer_samples.size(); ++b) ratios.push_back(layer_samples[b] / raw_samples[b]);
        if (count == counts.front()) first = layer;
        std::printf("%7d   %13.2f us   %15.2f us   %11.2f   %14.2f   %22.2f   %17.2f   %19.2f   %16.2f %.2f\n", count,
                    layer, raw_cost, layer / raw_cost, layer / first, median(floor_samples) / raw_cost,
                    checked / raw_cost, layer / checked, bench::quantile(ratios, 0.25), bench::quantile(ratios, 0.75));
        if (count == counts.front() || count == counts.back()) ok = compare_programs(dir, runs, count) && ok;
    }
    bench::close_protocol_floor(&floor);
    release(&holders);
    close(holders.their_input);

    // N handles in one process, one holder (this process's first handle).
    std::printf("handles in one process   layer open, then close all   raw shm_open, then close all\n");
    HANDLE first_handle = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 256, region_name);
    if (first_handle == nullptr) ok = false;
    for (const int n : handle_counts) {
        const double layer = many(
            n, [] { return OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, region_name); },
            [](HANDLE h) { return h != nullptr && CloseHandle(h) != FALSE; }, &ok);
        const double raw_cost = many(
            n, [] { return shm_open(bench::raw_object, O_RDWR, 0); }, [](int fd) { return fd >= 0 && close(fd) == 0; },
            &ok);
        std::printf("%22d   %20.0f us (%.2f us each)   %20.0f us (%.2f us each)\n", n, layer, layer / n, raw_cost,
                    raw_cost / n);
    }
    if (first_handle != nullptr) CloseHandle(first_handle);
    shm_unlink(bench::raw_object);
    close(holders.their_ready);
    close(holders.ready);
    if (!ok) std::printf("a call or a process failed\n");
    return ok ? 0 : 1;
}
