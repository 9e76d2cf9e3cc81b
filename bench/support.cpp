/*
 * Runs child programs and times what they cost: spawn starts one with its streams redirected, reap
 * collects its status and resource usage, and the quantile functions condense the timings. Each
 * pid from spawn needs one reap, or it stays a zombie. The raw object must be made before it can
 * be opened, and it outlives the process until someone unlinks it.
 */
#include "support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

extern char** environ;

namespace bench {

bool make_raw_object() {
    const int fd = shm_open(raw_object, O_CREAT | O_RDWR, 0600);
    // The 11 bytes are the ten letters and their NUL.
    const bool ok = fd >= 0 && ftruncate(fd, 256) == 0 && pwrite(fd, "HelloWorld", 11, 0) == 11;
    if (fd >= 0) close(fd);
    return ok;
}

bool raw_open_close() {
    const int fd = shm_open(raw_object, O_RDWR, 0);
    return fd >= 0 && close(fd) == 0;
}

pid_t spawn(const std::vector<std::string>& argv, int out_fd, int in_fd) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // The pointers borrow from argv, which must stay unchanged until posix_spawn returns.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out_fd >= 0) {
        // The duplicate loses close-on-exec, so a pipe made with O_CLOEXEC reaches the child as
        // descriptor 1 only.
        posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    if (in_fd >= 0) posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// A child killed by SIGKILL (9) gives 137.
int reap(pid_t pid, rusage* usage) {
    int status = 0;
    rusage ignored{};
    wait4(pid, &status, 0, usage != nullptr ? usage : &ignored);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

double median(std::vector<double> samples) { return quantile(std::move(samples), 0.5); }

double quantile(std::vector<double> samples, double q) {
    std::sort(samples.begin(), samples.end());
    // With 200 samples, 0.5 picks index 100, the upper of the two middle values; a share of 1
    // would give 200 and is clamped to 199.
    const auto at = static_cast<std::size_t>(q * static_cast<double>(samples.size()));
    return samples.empty() ? 0 : samples[std::min(at, samples.size() - 1)];
}

std::vector<int> numbers(const char* list) {
    std::vector<int> out;
    for (const char* p = list; *p != '\0';) {
        // atoi stops at the comma, so "1,10" gives 1 and then 10; a trailing comma adds nothing.
        out.push_back(std::atoi(p));
        p = std::strchr(p, ',');
        if (p == nullptr) break;
        ++p;
    }
    return out;
}

void take_hard_limit(decltype(RLIMIT_NOFILE) resource) {
    rlimit lim{};
    if (getrlimit(resource, &lim) == 0) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(resource, &lim);
    }
}

}  // namespace bench
