// Child processes for the tests: started the way a user starts a program,
// with their standard streams on pipes, and always reaped within a timeout.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace testing_support {

using std::chrono::milliseconds;

struct Limits {
    // RLIMIT_NOFILE for the child, 0 to leave it as it is.
    unsigned long max_files = 0;
    // Run the child as this user and group, -1 to stay who we are.
    long uid = -1;
    // "NAME=value" entries added to the child's environment.
    std::vector<std::string> environment;
};

struct Result {
    // The exit status, or 128 + the signal that ended the process.
    int status = -1;
    bool timed_out = false;
    std::string out;
    std::string err;
    double seconds = 0;
};

class Process {
public:
    static Process start(const std::vector<std::string>& argv, const Limits& limits = {});

    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    ~Process();

    // Reads standard output until it holds one full line, and returns that
    // line with its line end; empty if none arrived within the timeout.
    std::string read_line(milliseconds timeout);
    // Ends the child's standard input: the release signal for helpers.
    void close_input();
    void write_input(const std::string& text);
    void kill(int signal);
    // Waits until the child has stopped itself (SIGSTOP); false if it did
    // not within the timeout, or ended instead.
    bool wait_stopped(milliseconds timeout);
    void resume();
    // Collects the rest of the output and the exit status; a child still
    // running at the timeout is killed and reported as timed out.
    Result wait(milliseconds timeout);
    pid_t pid() const { return pid_; }

private:
    Process() = default;
    int pump(int timeout_ms);
    // Kills and reaps a child still running, and closes the pipes.
    void discard();

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string out_text_;
    std::string err_text_;
    std::size_t line_read_ = 0;
    std::chrono::steady_clock::time_point started_;
    bool reaped_ = false;
};

// Starts a program, waits for it and returns what it did.
Result run(const std::vector<std::string>& argv, milliseconds timeout = milliseconds(30000), const Limits& limits = {});

}  // namespace testing_support
