// What the Linux benchmarks share: starting and reaping programs, medians,
// count lists, the process limits they raise, and the raw reader's object.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace bench {

// The POSIX object the raw readers read: 256 bytes, the stocker's text first.
inline constexpr char raw_object[] = "/depot-bench-raw";
// Makes (or refills) it; false if it could not.
bool make_raw_object();
// One shm_open and close of it: the least an open can cost.
bool raw_open_close();

// Starts argv with standard output on `out_fd` (or /dev/null), standard
// input on `in_fd` (or this process's) and standard error on /dev/null; -1
// if it could not be started.
pid_t spawn(const std::vector<std::string>& argv, int out_fd = -1, int in_fd = -1);
// Waits for `pid`: its exit status, or 128 + the signal that ended it.
int reap(pid_t pid, rusage* usage = nullptr);

double median(std::vector<double> samples);
// The value below which the share `q` (0 to 1) of the samples lie: the
// spread of a batch's figures, as its quartiles (0.25, 0.75).
double quantile(std::vector<double> samples, double q);
// Microseconds per call of one batch of 100 calls of `call`; *ok is false
// once a call has failed.
template <typename Call>
double per_call(Call call, bool* ok) {
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) *ok = call() && *ok;
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count() / 100;
}
// "1,10,100" as numbers.
std::vector<int> numbers(const char* list);
// Raises the soft limit of `resource` to its hard limit: thousands of
// processes or descriptors need more than a login's soft limits may allow.
void take_hard_limit(decltype(RLIMIT_NOFILE) resource);

}  // namespace bench
