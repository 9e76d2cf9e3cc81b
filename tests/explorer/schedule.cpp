// One schedule: the processes, their steps, and the checks (schedule.h).
//
// Only one process runs at any moment, so a schedule is a sequence of
// choices (run actor X to its next step, or kill it). After every step it
// checks directly that every process holding a completed handle holds the
// file the name resolves to (so at most one live region per name) and that
// the file's FIFO has a reader; after every schedule, that a fresh region
// was all zero, that no call failed other than an open that found nothing,
// that the model (model.h) finds a one-at-a-time order giving the outcomes
// seen, and that once every process has ended and one more lookup ran,
// nothing is left, FIFOs included.
#include "schedule.h"

#include "regions.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace explore {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int trace_fd_in_child = 3;
// How long a process may take to reach its next stop.
constexpr auto stop_limit = std::chrono::seconds(5);

std::string actor_name(int i) { return std::string(1, static_cast<char>('A' + i)); }

// ---- Processes --------------------------------------------------------------

pid_t spawn(const std::vector<std::string>& argv, int trace_write, int input_read) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) fatal("fork failed");
    if (pid == 0) {
        // An actor goes with the part that drives it, even stopped: a part
        // killed when another part failed first leaves no actor behind.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
        const int null = open("/dev/null", O_RDWR);
        dup2(input_read >= 0 ? input_read : null, 0);
        dup2(null, 1);
        if (trace_write >= 0) {
            dup2(trace_write, trace_fd_in_child);
            putenv(const_cast<char*>("LAYER_TRACE_FD=3"));
        }
        setpgid(0, 0);
        for (int fd = trace_fd_in_child + 1; fd < 1024; ++fd) close(fd);
        if (trace_write < 0) close(trace_fd_in_child);
        putenv(const_cast<char*>("ASAN_OPTIONS=detect_leaks=0"));
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// True if some process holds the region of file `id`: its FIFO has a reader.
bool held(RegionId id) {
    const int fd = open(testing_support::liveness_fifo_of(id).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// True if the file at `path` carries no write lock on the first bytes the
// layer locks: no creator's making lock and no remover's seal.
bool unsealed(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 3;
    const bool free_of_seal = fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_WRLCK;
    close(fd);
    return free_of_seal;
}

// The regions (inodes) of the regular files on the regions' file system that
// process `pid` has open: its region files (a creator's descriptor of a file
// it made unnamed and then linked still reads as "#inode (deleted)", so they
// are told by device, not by name).
std::vector<RegionId> held_regions(pid_t pid, dev_t regions_device) {
    std::vector<RegionId> found;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(fds.c_str());
    if (dir == nullptr) return found;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        struct stat st {};
        const std::string link = fds + "/" + entry->d_name;
        if (stat(link.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == regions_device) {
            found.push_back(st.st_ino);
        }
    }
    closedir(dir);
    // A handle may keep a second description of its file (the join lock).
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

// The region the name resolves to now; 0 if none.
RegionId named_region(const std::string& name) {
    struct stat st {};
    return lstat(testing_support::region_file(name).c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

void fatal(const std::string& what) { throw std::runtime_error(what); }

// ---- One schedule -----------------------------------------------------------

Schedule::Schedule(const Options& options, const Scenario& scenario, const std::string& name)
    : options_(options), scenario_(scenario), name_(name) {
    if (options_.fresh_places) {
        if (mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777,size=64m") != 0) {
            fatal("no /dev/shm of the schedule's own");
        }
        mounted_ = true;
    }
    // The file system the user's regions are made on.
    const std::string runtime = testing_support::runtime_dir(geteuid());
    struct stat st {};
    if (stat(runtime.empty() ? "/dev/shm" : runtime.c_str(), &st) != 0) fatal("no place for regions");
    device_ = st.st_dev;
    for (int i = 0; i < 2; ++i) {
        if (!call_named(scenario_.actors[i].call, &actors_[i].history.call)) fatal("no such call");
    }
}

Schedule::~Schedule() {
    cleanup();
    if (mounted_) umount2("/dev/shm", MNT_DETACH);
}

std::vector<Decision> Schedule::run(const std::vector<std::size_t>& forced, std::size_t part) {
    std::vector<Decision> decisions;
    start();
    for (int index = 0; failure_.empty(); ++index) {
        std::vector<Choice> offered = choices();
        if (offered.empty()) break;
        const std::size_t depth = decisions.size();
        const std::size_t pick = depth < forced.size() ? forced[depth] : 0;
        if (depth < part && pick >= offered.size()) {
            absent_ = true;  // this part of the search has no schedule
            break;
        }
        if (pick >= offered.size()) {
            failure_ = "the schedule did not replay: a step is not deterministic (choice " + std::to_string(pick) +
                       " of " + std::to_string(offered.size()) + " at depth " + std::to_string(depth) + ")";
            break;
        }
        decisions.emplace_back(offered, pick);
        apply(offered[pick], index);
        if (failure_.empty()) check_holders();
    }
    // A schedule shorter than the part's choices belongs to the part whose
    // missing choices are all the first.
    for (std::size_t d = decisions.size(); d < part && !absent_; ++d) absent_ = forced[d] != 0;
    if (failure_.empty() && !absent_) finish();
    cleanup();
    return decisions;
}

// The third process: region_helper, which holds its region (or is killed,
// leaving it with no holder) before the actors start.
void Schedule::start_third() {
    int input[2];
    if (pipe2(input, O_CLOEXEC) != 0) fatal("pipe2 failed");
    holder_input_ = input[1];
    holder_ = spawn({options_.bin + "/region_helper", "make", "256", "0x68", name_}, -1, input[0]);
    close(input[0]);
    // Its standard output is /dev/null: wait until it holds the file that the
    // name resolves to (it has its file open before publishing it), the
    // region live and its making lock gone (it may still be making it live).
    const auto deadline = Clock::now() + stop_limit;
    for (;;) {
        const std::vector<RegionId> files = held_regions(holder_, device_);
        if (files.size() == 1 && named_region(name_) == files.front() && held(files.front()) &&
            unsealed(testing_support::region_file(name_))) {
            holder_region_ = files.front();
            break;
        }
        if (Clock::now() > deadline) fatal("the third holder never held the region");
        usleep(200);
    }
    if (scenario_.third == Third::killed) {
        ::kill(holder_, SIGKILL);
        waitpid(holder_, nullptr, 0);
        holder_ = -1;
    }
}

void Schedule::start() {
    if (scenario_.third != Third::none) start_third();
    for (int i = 0; i < 2; ++i) {
        int trace[2];
        if (pipe2(trace, O_CLOEXEC) != 0) fatal("pipe2 failed");
        Actor& a = actors_[i];
        a.trace = trace[0];
        fcntl(a.trace, F_SETFL, O_NONBLOCK);
        a.pid = spawn({options_.bin + "/explore_actor", name_, scenario_.actors[i].setup, scenario_.actors[i].call},
                      trace[1], -1);
        close(trace[1]);
        // Its setup runs untraced; it stops at the first step of its call.
        run_until_stopped(i, -1);
        if (!failure_.empty()) return;
        if (a.phase != Phase::stepping) {
            failure_ = actor_name(i) + "'s call returned before any step";
            return;
        }
        if (std::strcmp(scenario_.actors[i].setup, "-") != 0) {
            const std::vector<RegionId> held = held_regions(a.pid, device_);
            if (held.size() != 1 || !holds_handle(a.setup_outcome)) {
                failure_ = actor_name(i) + "'s setup failed: " + word_for(a.setup_outcome);
                return;
            }
            a.history.setup_region = held.front();
        }
    }
}

std::vector<Choice> Schedule::choices() const {
    std::vector<Choice> offered;
    for (int i = 0; i < 2; ++i) {
        if (actors_[i].phase == Phase::stepping) offered.push_back({i, false});
    }
    if (kills_ < options_.kills) {
        for (int i = 0; i < 2; ++i) {
            const Phase p = actors_[i].phase;
            if (p == Phase::stepping || p == Phase::blocked || p == Phase::done) offered.push_back({i, true});
        }
    }
    // Blocked actors with nothing left to run that could free them.
    return offered;
}

void Schedule::apply(const Choice& choice, int index) {
    Actor& a = actors_[choice.actor];
    if (a.history.started < 0) a.history.started = index;
    if (choice.kill) {
        log_ += actor_name(choice.actor) + " killed at " + (a.phase == Phase::done ? "done" : a.step) + "\n";
        ::kill(a.pid, SIGKILL);
        int status = 0;
        waitpid(a.pid, &status, 0);
        a.phase = Phase::ended;
        a.history.killed = index;
        ++kills_;
        wake_blocked(index);
        return;
    }
    log_ += actor_name(choice.actor) + " " + a.step + "\n";
    ::kill(a.pid, SIGCONT);
    run_until_stopped(choice.actor, index);
    wake_blocked(index);
}

// Consumes complete trace lines of actor i; returns the last event seen.
Schedule::Event Schedule::read_trace(int i, int index) {
    Actor& a = actors_[i];
    char buf[512];
    for (;;) {
        const ssize_t n = read(a.trace, buf, sizeof buf);
        if (n > 0) {
            a.pending.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) {
            if (!a.pending.empty()) break;
            return Event::eof;
        }
        break;
    }
    Event last = Event::none;
    for (std::size_t end; (end = a.pending.find('\n')) != std::string::npos;) {
        const std::string line = a.pending.substr(0, end);
        a.pending.erase(0, end + 1);
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (word == "step") {
            words >> a.step;
            last = Event::step;
        } else if (word == "setup") {
            std::string outcome;
            words >> outcome;
            a.setup_outcome = outcome_named(outcome);
        } else if (word == "result") {
            std::string outcome;
            words >> outcome >> a.error;
            a.history.outcome = outcome_named(outcome);
            a.history.returned = index;
        } else if (word == "done") {
            last = Event::done;
        }
    }
    return last;
}

// Lets actor i run until it stops at its next step, reports done, ends, or
// sleeps in a lock wait.
void Schedule::run_until_stopped(int i, int index) {
    Actor& a = actors_[i];
    const auto deadline = Clock::now() + stop_limit;
    for (;;) {
        pollfd p{a.trace, POLLIN, 0};
        poll(&p, 1, 1);
        const Event e = read_trace(i, index);
        if (e == Event::step || e == Event::done) {
            int status = 0;
            if (waitpid(a.pid, &status, WUNTRACED) != a.pid || !WIFSTOPPED(status)) {
                failure_ = actor_name(i) + " ended instead of stopping";
                a.phase = Phase::ended;
                return;
            }
            a.phase = e == Event::step ? Phase::stepping : Phase::done;
            if (a.phase == Phase::done) {
                const std::vector<RegionId> held = held_regions(a.pid, device_);
                a.history.region = held.empty() ? 0 : held.front();
                if (holds_handle(a.history.outcome) && held.size() != 1) {
                    failure_ = actor_name(i) + " holds " + std::to_string(held.size()) + " region files";
                }
            }
            return;
        }
        if (e == Event::eof) {
            int status = 0;
            waitpid(a.pid, &status, 0);
            a.phase = Phase::ended;
            failure_ = actor_name(i) + " ended unexpectedly (status " + std::to_string(status) + ")";
            return;
        }
        if (testing_support::waits_for_lock(a.pid)) {
            a.phase = Phase::blocked;
            log_ += actor_name(i) + " waits for a lock\n";
            return;
        }
        if (Clock::now() > deadline) {
            failure_ = actor_name(i) + " neither stopped nor waited: hung after " + a.step;
            return;
        }
    }
}

// An actor waiting for a lock may have been woken by the last transition.
// The layer asks for the lock again after a nap of 5 ms at most, so an actor
// still napping after a little longer than that is still waiting.
void Schedule::wake_blocked(int index) {
    constexpr auto longest_nap = std::chrono::milliseconds(12);
    for (int i = 0; i < 2 && failure_.empty(); ++i) {
        if (actors_[i].phase != Phase::blocked) continue;
        const auto deadline = Clock::now() + longest_nap;
        bool waiting = true;
        while (waiting && Clock::now() < deadline) {
            usleep(500);
            waiting = testing_support::waits_for_lock(actors_[i].pid);
        }
        if (!waiting) {
            log_ += actor_name(i) + " woken\n";
            run_until_stopped(i, index);
        }
    }
}

// Every completed handle, outside any call, holds the file of the name, and
// that file's FIFO has a reader.
void Schedule::check_holders() {
    const RegionId named = named_region(name_);
    if (named != 0) seen_.push_back(named);
    auto expect = [&](const std::string& who, RegionId file) {
        if (file != named && failure_.empty()) {
            failure_ = who + " holds file " + std::to_string(file) + " but the name resolves to " +
                       (named == 0 ? std::string("nothing") : "file " + std::to_string(named));
        }
        if (file == named && !held(named) && failure_.empty()) {
            failure_ = who + " holds file " + std::to_string(file) + " but its FIFO has no reader";
        }
    };
    if (holder_ > 0) expect("the third holder", holder_region_);
    for (int i = 0; i < 2; ++i) {
        const Actor& a = actors_[i];
        if (a.phase == Phase::ended) continue;
        if (a.history.setup_region != 0 && a.history.call != Call::close) {
            expect(actor_name(i) + "'s setup handle", a.history.setup_region);
        }
        if (a.phase == Phase::done && holds_handle(a.history.outcome)) expect(actor_name(i), a.history.region);
    }
}

History Schedule::history() const {
    History h;
    h.third_holds = scenario_.third == Third::holds;
    h.third_region = holder_region_;
    for (int i = 0; i < 2; ++i) h.actors[i] = actors_[i].history;
    return h;
}

void Schedule::finish() {
    constexpr unsigned long file_not_found = 2;
    for (int i = 0; i < 2; ++i) {
        const Actor& a = actors_[i];
        if (a.phase == Phase::blocked) {
            failure_ = actor_name(i) + " waits for a lock that no process can release: deadlock";
            return;
        }
        if (a.history.outcome == Outcome::dirty) failure_ = actor_name(i) + " made a region that was not all zero";
        if (a.history.outcome == Outcome::failed && !(a.history.call == Call::open && a.error == file_not_found)) {
            failure_ = actor_name(i) + "'s call failed with error " + std::to_string(a.error);
        }
    }
    if (failure_.empty() && !linearizable(history())) {
        failure_ = "no one-at-a-time order of these calls gives these outcomes";
    }
    if (!failure_.empty()) return;
    // Everyone ends; one more lookup; then nothing may be left.
    end_all();
    const testing_support::Result probe =
        testing_support::run({options_.bin + "/region_helper", "dump", name_}, std::chrono::milliseconds(5000));
    if (probe.status != 2) {
        failure_ = "a lookup after everyone ended found a region (" + probe.out.substr(0, 16) + "...)";
    }
    if (failure_.empty() && named_region(name_) != 0) failure_ = "a file was left behind";
    seen_.push_back(holder_region_);
    for (const Actor& a : actors_) {
        seen_.push_back(a.history.setup_region);
        seen_.push_back(a.history.region);
    }
    for (const RegionId id : seen_) {
        struct stat st {};
        if (failure_.empty() && id != 0 && lstat(testing_support::liveness_fifo_of(id).c_str(), &st) == 0) {
            failure_ = "the FIFO of file " + std::to_string(id) + " was left behind";
        }
    }
}

void Schedule::end_all() {
    for (Actor& a : actors_) {
        if (a.phase == Phase::ended || a.pid <= 0) continue;
        ::kill(a.pid, SIGCONT);
        int status = 0;
        waitpid(a.pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            failure_ = "an actor failed to release at its end";
        }
        a.phase = Phase::ended;
    }
    if (holder_ > 0) {
        close(holder_input_);
        holder_input_ = -1;
        int status = 0;
        waitpid(holder_, &status, 0);
        holder_ = -1;
    }
}

void Schedule::cleanup() {
    for (Actor& a : actors_) {
        if (a.pid > 0 && a.phase != Phase::ended) {
            ::kill(a.pid, SIGKILL);
            waitpid(a.pid, nullptr, 0);
            a.phase = Phase::ended;
        }
        if (a.trace >= 0) close(a.trace);
        a.trace = -1;
    }
    if (holder_ > 0) {
        ::kill(holder_, SIGKILL);
        waitpid(holder_, nullptr, 0);
        holder_ = -1;
    }
    if (holder_input_ >= 0) close(holder_input_);
    holder_input_ = -1;
}

}  // namespace explore
