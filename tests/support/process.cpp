#include "process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testing_support {

namespace {

void make_pipe(int fds[2]) {
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + strerror(errno));
}

void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// A test writes to helpers that may have ended: a write to a pipe whose
// reader has gone is then a failed write here, never the end of the test.
// Each child starts with SIGPIPE at its default again, as from a shell.
[[maybe_unused]] const bool pipes_fail_softly = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

}  // namespace

Process Process::start(const std::vector<std::string>& argv, const Limits& limits) {
    int in[2], out[2], err[2], report[2];
    make_pipe(in);
    make_pipe(out);
    make_pipe(err);
    make_pipe(report);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // Taken before the child exists, so that a child's measured life is never
    // shorter than its real one.
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + strerror(errno));
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        setpgid(0, 0);
        signal(SIGPIPE, SIG_DFL);
        // Nothing of ours leaks into the child: it starts with its three
        // standard streams only (the report pipe closes at exec).
        close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        if (limits.uid >= 0) {
            const auto id = static_cast<uid_t>(limits.uid);
            if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) _exit(125);
        }
        for (const std::string& entry : limits.environment) putenv(const_cast<char*>(entry.c_str()));
        if (limits.max_files > 0) {
            const rlimit lim{limits.max_files, limits.max_files};
            if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(125);
        }
        execv(args[0], args.data());
        const int e = errno;
        [[maybe_unused]] const ssize_t reported = write(report[1], &e, sizeof e);
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    close(report[1]);
    int exec_errno = 0;
    const ssize_t n = read(report[0], &exec_errno, sizeof exec_errno);
    close(report[0]);
    Process p;
    p.pid_ = pid;
    p.in_ = in[1];
    p.out_ = out[0];
    p.err_ = err[0];
    p.started_ = started;
    if (n == static_cast<ssize_t>(sizeof exec_errno)) {
        p.wait(milliseconds(1000));
        throw std::runtime_error("exec " + argv[0] + ": " + strerror(exec_errno));
    }
    return p;
}

Process::Process(Process&& other) noexcept
    : pid_(other.pid_),
      in_(other.in_),
      out_(other.out_),
      err_(other.err_),
      out_text_(std::move(other.out_text_)),
      err_text_(std::move(other.err_text_)),
      line_read_(other.line_read_),
      started_(other.started_),
      reaped_(other.reaped_) {
    other.pid_ = -1;
    other.in_ = other.out_ = other.err_ = -1;
    other.reaped_ = true;
}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        discard();
        pid_ = other.pid_;
        in_ = other.in_;
        out_ = other.out_;
        err_ = other.err_;
        out_text_ = std::move(other.out_text_);
        err_text_ = std::move(other.err_text_);
        line_read_ = other.line_read_;
        started_ = other.started_;
        reaped_ = other.reaped_;
        other.pid_ = -1;
        other.in_ = other.out_ = other.err_ = -1;
        other.reaped_ = true;
    }
    return *this;
}

Process::~Process() { discard(); }

void Process::discard() {
    if (!reaped_ && pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        reaped_ = true;
    }
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
}

// Moves what is readable into the buffers: 1 if something arrived or a stream
// ended, 0 if nothing did within the timeout, -1 once both streams ended.
int Process::pump(int timeout_ms) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (out_ < 0 && err_ < 0) return -1;
    const int ready = poll(fds, 2, timeout_ms);
    if (ready <= 0) return 0;
    int* ends[2] = {&out_, &err_};
    std::string* texts[2] = {&out_text_, &err_text_};
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[4096];
        const ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
            texts[i]->append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            close_fd(*ends[i]);
        }
    }
    return 1;
}

std::string Process::read_line(milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const std::size_t end = out_text_.find('\n', line_read_);
        if (end != std::string::npos) {
            std::string line = out_text_.substr(line_read_, end + 1 - line_read_);
            line_read_ = end + 1;
            return line;
        }
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || out_ < 0) return {};
        pump(static_cast<int>(left.count()));
    }
}

bool Process::wait_stopped(milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG | WUNTRACED);
        if (done == pid_) {
            if (WIFSTOPPED(status)) return true;
            reaped_ = true;
            return false;
        }
        pump(5);
    }
    return false;
}

void Process::resume() {
    if (!reaped_) ::kill(pid_, SIGCONT);
}

void Process::close_input() { close_fd(in_); }

void Process::write_input(const std::string& text) {
    if (in_ >= 0) {
        [[maybe_unused]] const ssize_t written = write(in_, text.data(), text.size());
    }
}

void Process::kill(int signal) {
    if (!reaped_) ::kill(pid_, signal);
}

Result Process::wait(milliseconds timeout) {
    Result r;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) break;
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            r.timed_out = true;
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        if (pump(static_cast<int>(std::min<milliseconds::rep>(left.count(), 20))) < 0) {
            // Both streams ended: the child is exiting, or handed them on.
            struct timespec pause {
                0, 1000000
            };
            nanosleep(&pause, nullptr);
        }
    }
    reaped_ = true;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    // Whatever the child wrote is in the pipes now; a pipe that stays open
    // without data was handed on to a process of its own.
    while (pump(50) == 1) {
    }
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = out_text_;
    r.err = err_text_;
    return r;
}

Result run(const std::vector<std::string>& argv, milliseconds timeout, const Limits& limits) {
    Process p = Process::start(argv, limits);
    p.close_input();
    return p.wait(timeout);
}

}  // namespace testing_support
