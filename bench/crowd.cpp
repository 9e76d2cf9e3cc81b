// crowd: many stockers started at once, with pickers started among them, all
// against the one region, as a shell loop of "stocker &" would start them.
// Every one must succeed: each stocker prints its address line and exits 0
// after its hold, each picker prints the text and exits 0.
//
//   crowd [--stockers N] [--pickers M] DIR
//
// DIR holds stocker and picker. The first stocker is started alone and
// waited for, so that the region exists before any picker looks; then the
// others and the pickers are started interleaved, as fast as they can be.
// It also times one open+close of the region through the layer in this
// process as the number of holders grows: the cost of one call against the
// number of processes holding the region.
// Exit status 0 if every process succeeded.
#include "kernel32.h"
#include "support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr char region_name[] = "/depot-example";

// Starts `program` with standard output and error in files of its own.
pid_t spawn(const std::string& program, const std::string& out, const std::string& err) {
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Median microseconds of an open+close of the region through the layer.
double open_close_micros() {
    std::vector<double> samples;
    for (int i = 0; i < 51; ++i) {
        const auto begin = Clock::now();
        HANDLE h = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, region_name);
        if (h == nullptr) return -1;
        CloseHandle(h);
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int stockers = 5000;
    int pickers = 600;
    std::string dir;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--stockers") == 0 && i + 1 < argc) {
            stockers = static_cast<int>(std::strtol(argv[++i], nullptr, 10));
        } else if (std::strcmp(argv[i], "--pickers") == 0 && i + 1 < argc) {
            pickers = static_cast<int>(std::strtol(argv[++i], nullptr, 10));
        } else {
            dir = argv[i];
        }
    }
    if (dir.empty() || stockers < 1 || pickers < 0) {
        std::fputs("usage: crowd [--stockers N] [--pickers M] DIR\n", stderr);
        return 64;
    }
    bench::take_hard_limit(RLIMIT_NPROC);
    char folder[] = "/tmp/depot-crowd-XXXXXX";
    if (mkdtemp(folder) == nullptr) return 2;
    const std::string work = folder;
    struct Child {
        pid_t pid;
        bool stocker;
        std::string out;
        std::string err;
        int status = -1;
    };
    std::vector<Child> children;
    children.reserve(static_cast<std::size_t>(stockers + pickers));
    auto start = [&](bool stocker) {
        const std::string base = work + "/" + std::to_string(children.size());
        const pid_t pid = spawn(dir + (stocker ? "/stocker" : "/picker"), base + ".out", base + ".err");
        if (pid < 0) {
            std::printf("could not start process %zu\n", children.size());
            std::exit(2);
        }
        children.push_back({pid, stocker, base + ".out", base + ".err"});
    };

    const auto began = Clock::now();
    start(true);
    while (slurp(children.front().out).find('\n') == std::string::npos) usleep(1000);
    // It prints its address before it stores the text: wait for the text, so
    // that every picker started from here on must read it.
    for (;;) {
        const std::string probe = work + "/probe";
        const pid_t pid = spawn(dir + "/picker", probe + ".out", probe + ".err");
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid) return 2;
        const bool stored = slurp(probe + ".out").find("\nHelloWorld\n") != std::string::npos;
        unlink((probe + ".out").c_str());
        unlink((probe + ".err").c_str());
        if (stored) break;
        usleep(1000);
    }
    const double alone = open_close_micros();

    // The rest, a picker after every few stockers.
    const int every = pickers > 0 ? std::max(1, (stockers - 1) / pickers) : stockers;
    int started_pickers = 0;
    for (int s = 1; s < stockers; ++s) {
        start(true);
        if (s % every == 0 && started_pickers < pickers) {
            start(false);
            ++started_pickers;
        }
    }
    while (started_pickers < pickers) {
        start(false);
        ++started_pickers;
    }
    const double launched_s = std::chrono::duration<double>(Clock::now() - began).count();
    // Every stocker still holds (their hold is ten seconds): the cost of one
    // call with all of them holding.
    const double crowded = open_close_micros();

    for (Child& c : children) {
        int status = 0;
        waitpid(c.pid, &status, 0);
        c.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    const double total_s = std::chrono::duration<double>(Clock::now() - began).count();

    int failed_stockers = 0;
    int failed_pickers = 0;
    std::string example;
    for (const Child& c : children) {
        const std::string out = slurp(c.out);
        const std::string err = slurp(c.err);
        const bool ok = c.status == 0 && err.empty() &&
                        (c.stocker ? out.rfind("sender mapped address: ", 0) == 0
                                   : out.find("\nHelloWorld\n") != std::string::npos);
        if (!ok) {
            ++(c.stocker ? failed_stockers : failed_pickers);
            if (example.empty()) {
                example = std::string(c.stocker ? "stocker" : "picker") + " (status " + std::to_string(c.status) +
                          "): " + err + out;
            }
        }
        unlink(c.out.c_str());
        unlink(c.err.c_str());
    }
    rmdir(work.c_str());
    std::printf("%d stockers and %d pickers: started in %.1f s, all ended in %.1f s\n", stockers, pickers, launched_s,
                total_s);
    std::printf("  failed: %d stockers, %d pickers\n", failed_stockers, failed_pickers);
    std::printf("  one open+close through the layer: %.1f us with 1 holder, %.1f us with %d holding\n", alone, crowded,
                stockers);
    if (!example.empty()) std::printf("  first failure: %s\n", example.c_str());
    return failed_stockers + failed_pickers == 0 ? 0 : 1;
}
