// Whole-process cost of a picker run during a hold, against a minimal reader
// and against the floor (a program that only returns), on alternating runs;
// and how many pickers at once one hold serves.
//
//   process_bench [--runs N] [--scale 1,10,...] DIR [LAUNCHER]
//
// DIR holds stocker, picker and region_helper, and DIR/bench the minimal
// reader raw_reader and the floor (all with ".exe" when LAUNCHER, the
// Windows loader, is given). On Linux DIR/bench also holds picker_shared, the
// picker as the Debian packages link it (dynamically, against
// libnamedregions.so.1), which runs beside the others and is compared with
// the reader, also linked dynamically, and raw_reader_beside_a_library, the
// reader linked the same way to a library with nothing in it: the least any
// second shared object costs.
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
#include <thread>
#include <vector>

namespace {

using bench::median;
using bench::reap;
using bench::spawn;
using Clock = std::chrono::steady_clock;

struct Options {
    int runs = 200;
    std::vector<int> scale = {1, 10, 100, 1000};
    std::string dir;
    std::string launcher;
    std::string suffix;
};

std::vector<std::string> command(const Options& o, const std::string& program,
                                 const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv;
    if (!o.launcher.empty()) argv.push_back(o.launcher);
    argv.push_back(o.dir + "/" + program + o.suffix);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// A region held for the whole benchmark: a stocker stores the text, a helper
// keeps the region after the stocker's hold.
struct Hold {
    pid_t stocker = -1;
    pid_t helper = -1;
    int helper_input = -1;
};

Hold hold_region(const Options& o) {
    Hold h;
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) std::exit(2);
    h.stocker = spawn(command(o, "stocker"), ready[1]);
    char c = 0;
    while (read(ready[0], &c, 1) == 1 && c != '\n') {
    }
    int input[2];
    if (pipe2(input, O_CLOEXEC) != 0) std::exit(2);
    h.helper = spawn(command(o, "region_helper", {"hold"}), ready[1], input[0]);
    close(input[0]);
    h.helper_input = input[1];
    while (read(ready[0], &c, 1) == 1 && c != '\n') {
    }
    close(ready[0]);
    close(ready[1]);
    return h;
}

// Ends the hold without waiting out the stocker's ten seconds; one more open
// then clears what the killed stocker left.
void release(const Options& o, const Hold& h) {
    close(h.helper_input);
    reap(h.helper);
    kill(h.stocker, SIGKILL);
    reap(h.stocker);
    reap(spawn(command(o, "picker")));
}

void startup_costs(const Options& o) {
    std::vector<std::pair<std::string, std::vector<std::string>>> programs = {
        {"picker", command(o, "picker")},
        {"raw_reader", command(o, "bench/raw_reader")},
        {"floor", command(o, "bench/floor")},
    };
    if (o.launcher.empty()) {
        programs.push_back({"picker_shared", command(o, "bench/picker_shared")});
        programs.push_back({"raw_reader_beside_a_library", command(o, "bench/raw_reader_beside_a_library")});
    }
    std::vector<std::vector<double>> micros(programs.size());
    for (int run = 0; run < o.runs; ++run) {
        for (std::size_t k = 0; k < programs.size(); ++k) {
            const std::size_t i = (k + static_cast<std::size_t>(run)) % programs.size();
            const auto begin = Clock::now();
            const int status = reap(spawn(programs[i].second));
            const auto end = Clock::now();
            if (status != 0) {
                std::printf("%s failed with status %d\n", programs[i].first.c_str(), status);
                std::exit(1);
            }
            micros[i].push_back(std::chrono::duration<double, std::micro>(end - begin).count());
        }
    }
    std::printf("\nwhole process, median of %d alternating runs:\n", o.runs);
    for (std::size_t i = 0; i < programs.size(); ++i) {
        std::printf("  %-27s %9.1f us\n", programs[i].first.c_str(), median(micros[i]));
    }
    const double picker = median(micros[0]);
    const double raw = median(micros[1]);
    const double floor = median(micros[2]);
    std::printf("  picker / raw_reader = %.2f  (target <= 0.75: %s)\n", picker / raw,
                picker / raw <= 0.75 ? "met" : "not met");
    std::printf("  picker / floor      = %.2f  (target <= 1.10: %s)\n", picker / floor,
                picker / floor <= 1.10 ? "met" : "not met");
    if (programs.size() > 3) {
        const double shared = median(micros[3]);
        const double beside = median(micros[4]);
        std::printf("  picker_shared / raw_reader = %.2f  (both dynamic; target <= 1.05: %s)\n", shared / raw,
                    shared / raw <= 1.05 ? "met" : "not met");
        std::printf("  raw_reader_beside_a_library / raw_reader = %.2f  (the least a second shared object costs)\n",
                    beside / raw);
        std::printf("  picker_shared / raw_reader_beside_a_library = %.2f\n", shared / beside);
    }
}

struct Crowd {
    double ms = 0;
    int failures = 0;
    std::size_t texts = 0;
    long rss_sum = 0;
    long rss_peak = 0;
};

// Starts `count` copies of `program` at once and waits for all of them.
Crowd run_at_once(const Options& o, const std::string& program, int count) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) std::exit(2);
    std::string text;
    std::thread drain([&] {
        char buf[65536];
        ssize_t n;
        while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    });
    Crowd c;
    const auto begin = Clock::now();
    std::vector<pid_t> pids;
    pids.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) pids.push_back(spawn(command(o, program), out[1]));
    close(out[1]);
    for (const pid_t pid : pids) {
        rusage usage{};
        if (reap(pid, &usage) != 0) ++c.failures;
        c.rss_sum += usage.ru_maxrss;
        c.rss_peak = std::max(c.rss_peak, usage.ru_maxrss);
    }
    c.ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    drain.join();
    close(out[0]);
    for (std::size_t at = text.find("HelloWorld"); at != std::string::npos; at = text.find("HelloWorld", at + 1)) {
        ++c.texts;
    }
    return c;
}

void scale(const Options& o) {
    std::printf("\npickers at once during one hold, and as many minimal readers at once:\n");
    std::printf("  %6s %10s %12s %16s %16s %12s %14s\n", "count", "ms", "pickers/s", "mean max RSS KiB",
                "peak max RSS KiB", "readers ms", "pickers/readers");
    for (const int count : o.scale) {
        const Crowd pickers = run_at_once(o, "picker", count);
        const Crowd readers = run_at_once(o, "bench/raw_reader", count);
        const double ratio = pickers.ms / readers.ms;
        std::printf("  %6d %10.1f %12.0f %16.0f %16ld %12.1f %9.2f%s\n", count, pickers.ms,
                    count / (pickers.ms / 1000.0), static_cast<double>(pickers.rss_sum) / count, pickers.rss_peak,
                    readers.ms, ratio,
                    count >= 1000 ? (ratio <= 1.10 ? "  (target <= 1.10: met)" : "  (target <= 1.10: not met)") : "");
        if (pickers.failures != 0 || pickers.texts != static_cast<std::size_t>(count)) {
            std::printf("  %d of %d pickers failed, %zu printed the text\n", pickers.failures, count, pickers.texts);
            std::exit(1);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Options o;
    int i = 1;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
        if (i + 1 >= argc) break;
        if (std::strcmp(argv[i], "--runs") == 0) o.runs = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--scale") == 0) o.scale = bench::numbers(argv[i + 1]);
    }
    if (i >= argc) {
        std::fputs("usage: process_bench [--runs N] [--scale 1,10,...] DIR [LAUNCHER]\n", stderr);
        return 64;
    }
    o.dir = argv[i];
    if (i + 1 < argc) {
        o.launcher = argv[i + 1];
        o.suffix = ".exe";
    }
    // A thousand pickers need more processes and descriptors than a login's
    // soft limits may allow; take the hard limits.
    bench::take_hard_limit(RLIMIT_NPROC);

    // The raw reader's object, with the same text the stocker stores.
    if (!bench::make_raw_object()) {
        std::fputs("cannot make the raw reader's object\n", stderr);
        return 2;
    }
    const Hold hold = hold_region(o);
    startup_costs(o);
    if (!o.scale.empty() && o.scale.front() > 0) scale(o);
    release(o, hold);
    shm_unlink(bench::raw_object);
    return 0;
}
