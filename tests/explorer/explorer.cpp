// explorer: drives two processes (and, where a case needs one, a third that
// holds the region throughout) through every interleaving of the steps of
// their layer calls, with a SIGKILL at every step, and checks each schedule.
//
//   explorer BIN_DIR [--only TEXT] [--kills N] [--jobs N] [--first-failure] [--verbose]
//
// BIN_DIR holds explore_actor and region_helper built on the layer with live
// pause points. Each schedule starts from fresh processes and a fresh name and
// is run one step at a time: only one process runs at any moment, so a
// schedule is a sequence of choices (run actor X to its next step, or kill
// it), and a depth-first search over those choices, replaying each prefix,
// visits every schedule once. After every step it checks directly:
//   - every process that holds a completed handle holds the file that the
//     name resolves to (so at most one live region per name);
// after every schedule:
//   - a fresh region was all zero, and no call failed other than an open
//     that found nothing;
//   - the outcomes, and which processes share a region, are those of some
//     one-at-a-time order of the same calls that keeps their real-time order
//     (a killed call counts as done or not done), so that a region whose last
//     holder let go is never joined again;
//   - once every process has ended and one more lookup ran, nothing is left.
// Exit status 0 if every schedule passed, 1 otherwise.
#include "regions.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace testing_support;
using Clock = std::chrono::steady_clock;

constexpr int trace_fd_in_child = 3;
constexpr auto settle_limit = std::chrono::seconds(5);

// What one actor does: the call that prepares it, outside the schedule, and
// the call whose steps are explored.
struct ActorPlan {
    const char* setup;  // "-", "create", "open"
    const char* call;   // "create", "open", "close"
};

// A third process, outside the schedule: none, one that holds the region
// throughout, or one that made the region and was killed before the
// schedule begins, leaving its file with no holder.
enum class Third { none, holds, killed };

struct Scenario {
    const char* name;
    Third third;
    ActorPlan actors[2];
};

// Every pair of calls: making a new region, making one that exists, opening,
// releasing as last holder, releasing beside another holder; and the calls
// that meet what a killed holder left.
const Scenario scenarios[] = {
    {"create new | create new", Third::none, {{"-", "create"}, {"-", "create"}}},
    {"create existing | create existing", Third::holds, {{"-", "create"}, {"-", "create"}}},
    {"create new | open", Third::none, {{"-", "create"}, {"-", "open"}}},
    {"create existing | open", Third::holds, {{"-", "create"}, {"-", "open"}}},
    {"open | open", Third::holds, {{"-", "open"}, {"-", "open"}}},
    {"release last | create", Third::none, {{"create", "close"}, {"-", "create"}}},
    {"release last | open", Third::none, {{"create", "close"}, {"-", "open"}}},
    {"release beside holder | create", Third::holds, {{"open", "close"}, {"-", "create"}}},
    {"release beside holder | open", Third::holds, {{"open", "close"}, {"-", "open"}}},
    {"release | release (both last)", Third::none, {{"create", "close"}, {"open", "close"}}},
    {"release | release beside holder", Third::holds, {{"open", "close"}, {"open", "close"}}},
    {"after a killed holder: create | create", Third::killed, {{"-", "create"}, {"-", "create"}}},
    {"after a killed holder: create | open", Third::killed, {{"-", "create"}, {"-", "open"}}},
    {"after a killed holder: open | open", Third::killed, {{"-", "open"}, {"-", "open"}}},
};

enum class Phase { stepping, blocked, done, ended };

struct Actor {
    pid_t pid = -1;
    int trace = -1;
    std::string pending;  // trace bytes not yet parsed
    Phase phase = Phase::stepping;
    std::string step;
    std::string setup_kind;
    std::string kind;  // the explored call's outcome, empty until it returns
    unsigned long error = 0;
    int started = -1;   // index of the transition that first resumed it
    int returned = -1;  // index of the transition in which its call returned
    int killed = -1;
    ino_t setup_inode = 0;
    ino_t inode = 0;  // what its completed call holds
};

struct Choice {
    int actor;
    bool kill;
};

struct Options {
    std::string bin;
    std::string only;
    int kills = 1;
    bool first_failure = false;
    bool verbose = false;
};

[[noreturn]] void fatal(const std::string& what) { throw std::runtime_error(what); }

bool holds_handle(const std::string& kind) { return kind == "fresh" || kind == "existing" || kind == "opened"; }

// ---- Processes ------------------------------------------------------------

pid_t spawn(const std::vector<std::string>& argv, int trace_write, int input_read) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) fatal("fork failed");
    if (pid == 0) {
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

// True if the file at `path` carries a read lock (its holders') on the byte
// the layer locks, and no write lock.
bool read_locked(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    const bool locked = fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type == F_RDLCK;
    close(fd);
    return locked;
}

// The inodes of the regular files on the regions' file system that process
// `pid` has open: its region files (a creator's descriptor of a file it made
// unnamed and then linked still reads as "#inode (deleted)", so they are
// told by device, not by name).
std::vector<ino_t> held_inodes(pid_t pid, dev_t regions_device) {
    std::vector<ino_t> found;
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
    return found;
}

// ---- One schedule -----------------------------------------------------------

class Schedule {
public:
    Schedule(const Options& options, const Scenario& scenario, const std::string& name)
        : options_(options), scenario_(scenario), name_(name) {
        // The file system the user's regions are made on.
        const std::string runtime = runtime_dir(geteuid());
        struct stat st {};
        if (stat(runtime.empty() ? "/dev/shm" : runtime.c_str(), &st) != 0) fatal("no place for regions");
        device_ = st.st_dev;
    }
    Schedule(const Schedule&) = delete;
    Schedule& operator=(const Schedule&) = delete;
    ~Schedule() { cleanup(); }

    // Runs the schedule that takes `forced` choices first, then the first
    // choice at every later point. Returns the choices offered at each point
    // and the index taken; `failure` is empty if every check passed.
    std::vector<std::pair<std::vector<Choice>, std::size_t>> run(const std::vector<std::size_t>& forced) {
        std::vector<std::pair<std::vector<Choice>, std::size_t>> decisions;
        start();
        for (int index = 0; failure_.empty(); ++index) {
            std::vector<Choice> options = choices();
            if (options.empty()) break;
            const std::size_t depth = decisions.size();
            std::size_t pick = depth < forced.size() ? forced[depth] : 0;
            if (depth == 0 && pick >= options.size()) {
                absent_ = true;  // this part of the search has no schedule
                break;
            }
            if (pick >= options.size()) {
                failure_ = "the schedule did not replay: a step is not deterministic (choice " + std::to_string(pick) +
                           " of " + std::to_string(options.size()) + " at depth " + std::to_string(depth) + ")";
                break;
            }
            decisions.emplace_back(options, pick);
            apply(options[pick], index);
            if (failure_.empty()) check_holders();
        }
        if (failure_.empty()) finish();
        cleanup();
        return decisions;
    }

    const std::string& failure() const { return failure_; }
    bool absent() const { return absent_; }
    const std::string& log() const { return log_; }

private:
    std::string actor_name(int i) const { return std::string(1, static_cast<char>('A' + i)); }

    void start() {
        if (scenario_.third != Third::none) {
            int input[2];
            if (pipe2(input, O_CLOEXEC) != 0) fatal("pipe2 failed");
            holder_input_ = input[1];
            int out[2];
            if (pipe2(out, O_CLOEXEC) != 0) fatal("pipe2 failed");
            // region_helper prints "ready" once it holds the region.
            holder_ = spawn({options_.bin + "/region_helper", "make", "256", "0x68", name_}, -1, input[0]);
            close(input[0]);
            close(out[0]);
            close(out[1]);
            // Its standard output is /dev/null: wait until it holds the file
            // that the name resolves to (it holds its file before publishing
            // it) with a holder's read lock (it may still be settling it).
            const auto deadline = Clock::now() + settle_limit;
            for (;;) {
                const std::vector<ino_t> held = held_inodes(holder_, device_);
                struct stat st {};
                if (held.size() == 1 && lstat(region_file(name_).c_str(), &st) == 0 && st.st_ino == held.front() &&
                    read_locked(region_file(name_))) {
                    holder_inode_ = held.front();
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
            settle(i, -1);
            if (!failure_.empty()) return;
            if (a.phase != Phase::stepping) {
                failure_ = actor_name(i) + "'s call returned before any step";
                return;
            }
            if (std::strcmp(scenario_.actors[i].setup, "-") != 0) {
                const std::vector<ino_t> held = held_inodes(a.pid, device_);
                if (held.size() != 1 || !holds_handle(a.setup_kind)) {
                    failure_ = actor_name(i) + "'s setup failed: " + a.setup_kind;
                    return;
                }
                a.setup_inode = held.front();
            }
        }
    }

    std::vector<Choice> choices() const {
        std::vector<Choice> options;
        for (int i = 0; i < 2; ++i) {
            if (actors_[i].phase == Phase::stepping) options.push_back({i, false});
        }
        if (kills_ < options_.kills) {
            for (int i = 0; i < 2; ++i) {
                const Phase p = actors_[i].phase;
                if (p == Phase::stepping || p == Phase::blocked || p == Phase::done) options.push_back({i, true});
            }
        }
        // Blocked actors with nothing left to run that could free them.
        return options;
    }

    void apply(const Choice& choice, int index) {
        Actor& a = actors_[choice.actor];
        if (a.started < 0) a.started = index;
        if (choice.kill) {
            log_ += actor_name(choice.actor) + " killed at " + (a.phase == Phase::done ? "done" : a.step) + "\n";
            ::kill(a.pid, SIGKILL);
            int status = 0;
            waitpid(a.pid, &status, 0);
            a.phase = Phase::ended;
            a.killed = index;
            ++kills_;
            settle_blocked(index);
            return;
        }
        log_ += actor_name(choice.actor) + " " + a.step + "\n";
        ::kill(a.pid, SIGCONT);
        settle(choice.actor, index);
        settle_blocked(index);
    }

    // Consumes complete trace lines of actor i; returns the last event seen.
    enum class Event { none, step, done, eof };
    Event read_trace(int i, int index) {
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
                words >> a.setup_kind;
            } else if (word == "result") {
                words >> a.kind >> a.error;
                a.returned = index;
            } else if (word == "done") {
                last = Event::done;
            }
        }
        return last;
    }

    // Lets actor i run until it stops at its next step, reports done, ends,
    // or sleeps in a lock wait.
    void settle(int i, int index) {
        Actor& a = actors_[i];
        const auto deadline = Clock::now() + settle_limit;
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
                    const std::vector<ino_t> held = held_inodes(a.pid, device_);
                    a.inode = held.empty() ? 0 : held.front();
                    if (holds_handle(a.kind) && held.size() != 1) {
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
            if (waits_for_lock(a.pid)) {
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
    void settle_blocked(int index) {
        for (int i = 0; i < 2 && failure_.empty(); ++i) {
            if (actors_[i].phase != Phase::blocked) continue;
            usleep(500);
            if (!waits_for_lock(actors_[i].pid)) {
                log_ += actor_name(i) + " woken\n";
                settle(i, index);
            }
        }
    }

    // Every completed handle, outside any call, holds the file of the name.
    void check_holders() {
        struct stat st {};
        const ino_t named = lstat(region_file(name_).c_str(), &st) == 0 ? st.st_ino : 0;
        auto expect = [&](const std::string& who, ino_t held) {
            if (held != named && failure_.empty()) {
                failure_ = who + " holds file " + std::to_string(held) + " but the name resolves to " +
                           (named == 0 ? std::string("nothing") : "file " + std::to_string(named));
            }
        };
        if (holder_ > 0) expect("the third holder", holder_inode_);
        for (int i = 0; i < 2; ++i) {
            const Actor& a = actors_[i];
            if (a.phase == Phase::ended) continue;
            if (a.setup_inode != 0 && std::strcmp(scenario_.actors[i].call, "close") != 0) {
                expect(actor_name(i) + "'s setup handle", a.setup_inode);
            }
            if (a.phase == Phase::done && holds_handle(a.kind)) expect(actor_name(i), a.inode);
        }
    }

    void finish() {
        for (int i = 0; i < 2; ++i) {
            if (actors_[i].phase == Phase::blocked) {
                failure_ = actor_name(i) + " waits for a lock that no process can release: deadlock";
                return;
            }
            const std::string& kind = actors_[i].kind;
            if (kind == "dirty") failure_ = actor_name(i) + " made a region that was not all zero";
            if (kind == "failed" && !(std::strcmp(scenario_.actors[i].call, "open") == 0 && actors_[i].error == 2)) {
                failure_ = actor_name(i) + "'s call failed with error " + std::to_string(actors_[i].error);
            }
        }
        if (failure_.empty() && !linearizable())
            failure_ = "no one-at-a-time order of these calls gives these outcomes";
        if (!failure_.empty()) return;
        // Everyone ends; one more lookup; then nothing may be left.
        end_all();
        const Result probe =
            testing_support::run({options_.bin + "/region_helper", "dump", name_}, std::chrono::milliseconds(5000));
        if (probe.status != 2) {
            failure_ = "a lookup after everyone ended found a region (" + probe.out.substr(0, 16) + "...)";
        }
        struct stat st {};
        if (failure_.empty() && lstat(region_file(name_).c_str(), &st) == 0) failure_ = "a file was left behind";
    }

    // ---- The one-at-a-time model ----

    struct Event2 {
        int actor;
        bool death;
        int start;
        int end;  // -1 while still in the call when killed
    };

    struct Model {
        bool live = false;
        long live_region = 0;
        std::map<int, long> holds[2];  // 0: setup handle, 1: the call's handle
        int holder_count(long region, bool third) const {
            int n = third ? 1 : 0;
            for (const auto& h : holds) {
                for (const auto& [slot, r] : h) n += r == region ? 1 : 0;
            }
            return n;
        }
    };

    // Regions are named by inode; a region made by a call that was killed
    // before reporting gets a number of its own below zero, bound to an
    // inode when some other call is seen holding it.
    bool linearizable() const {
        std::vector<Event2> events;
        std::vector<int> killed_in_call;
        for (int i = 0; i < 2; ++i) {
            const Actor& a = actors_[i];
            if (a.started < 0) continue;
            const bool returned = a.returned >= 0;
            if (returned || a.killed >= 0) events.push_back({i, false, a.started, returned ? a.returned : -1});
            if (a.killed >= 0) events.push_back({i, true, a.killed, a.killed});
            if (!returned && a.killed >= 0) killed_in_call.push_back(static_cast<int>(events.size()) - 2);
        }
        // A killed call may have taken effect or not: try both.
        const std::size_t variants = std::size_t{1} << killed_in_call.size();
        for (std::size_t v = 0; v < variants; ++v) {
            std::vector<Event2> chosen;
            for (std::size_t e = 0; e < events.size(); ++e) {
                bool dropped = false;
                for (std::size_t k = 0; k < killed_in_call.size(); ++k) {
                    if (static_cast<std::size_t>(killed_in_call[k]) == e && ((v >> k) & 1) == 0) dropped = true;
                }
                if (!dropped) chosen.push_back(events[e]);
            }
            std::vector<std::size_t> order(chosen.size());
            for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
            do {
                if (respects_real_time(chosen, order) && replays(chosen, order)) return true;
            } while (std::next_permutation(order.begin(), order.end()));
        }
        return false;
    }

    static bool respects_real_time(const std::vector<Event2>& events, const std::vector<std::size_t>& order) {
        for (std::size_t x = 0; x < order.size(); ++x) {
            for (std::size_t y = x + 1; y < order.size(); ++y) {
                const Event2& later = events[order[x]];
                const Event2& earlier = events[order[y]];
                // `earlier` is placed after `later`: wrong if it ended before `later` began.
                if (earlier.end >= 0 && earlier.end < later.start) return false;
                // A process's own call comes before its death.
                if (later.actor == earlier.actor && later.death && !earlier.death) return false;
            }
        }
        return true;
    }

    bool replays(const std::vector<Event2>& events, const std::vector<std::size_t>& order) const {
        Model m;
        std::map<long, ino_t> bound;  // model region -> inode
        long next_new = -1;
        const bool third = scenario_.third == Third::holds;
        if (third) {
            m.live = true;
            m.live_region = static_cast<long>(holder_inode_);
        }
        for (int i = 0; i < 2; ++i) {
            if (actors_[i].setup_inode != 0) {
                m.holds[i][0] = static_cast<long>(actors_[i].setup_inode);
                m.live = true;
                m.live_region = static_cast<long>(actors_[i].setup_inode);
            }
        }
        auto same = [&](long region, ino_t inode) {
            if (region > 0) return static_cast<ino_t>(region) == inode;
            const auto it = bound.find(region);
            if (it != bound.end()) return it->second == inode;
            bound[region] = inode;
            return true;
        };
        auto drop = [&](int actor, int slot) {
            const auto it = m.holds[actor].find(slot);
            if (it == m.holds[actor].end()) return;
            const long region = it->second;
            m.holds[actor].erase(it);
            if (m.live && m.live_region == region && m.holder_count(region, third) == 0) m.live = false;
        };
        for (const std::size_t e : order) {
            const Event2& ev = events[e];
            const Actor& a = actors_[ev.actor];
            if (ev.death) {
                drop(ev.actor, 0);
                drop(ev.actor, 1);
                continue;
            }
            const std::string call = scenario_.actors[ev.actor].call;
            const bool observed = ev.end >= 0;
            std::string kind;
            if (call == "close") {
                drop(ev.actor, 0);
                kind = "closed";
            } else if (m.live) {
                kind = call == "create" ? "existing" : "opened";
                m.holds[ev.actor][1] = m.live_region;
                if (observed && !same(m.live_region, a.inode)) return false;
            } else if (call == "create") {
                kind = "fresh";
                const long region = observed ? static_cast<long>(a.inode) : next_new--;
                m.live = true;
                m.live_region = region;
                m.holds[ev.actor][1] = region;
            } else {
                kind = "failed";
            }
            if (observed && kind != a.kind) return false;
        }
        // A region that some process was seen to hold must be one of the model's.
        for (const auto& [region, inode] : bound) {
            if (inode == holder_inode_ || inode == actors_[0].setup_inode || inode == actors_[1].setup_inode) {
                return false;
            }
        }
        return true;
    }

    void end_all() {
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

    void cleanup() {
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

    const Options& options_;
    const Scenario& scenario_;
    std::string name_;
    dev_t device_ = 0;
    Actor actors_[2];
    pid_t holder_ = -1;
    int holder_input_ = -1;
    ino_t holder_inode_ = 0;
    int kills_ = 0;
    bool absent_ = false;
    std::string failure_;
    std::string log_;
};

// ---- The search -------------------------------------------------------------

struct Tally {
    long schedules = 0;
    long failures = 0;
    double seconds = 0;
};

// Explores every schedule of `scenario` whose first choice is `first`,
// writing what failed to `out`.
Tally explore(const Options& options, const Scenario& scenario, std::size_t first, FILE* out) {
    Tally tally;
    const auto began = Clock::now();
    std::vector<std::size_t> forced{first};
    // Process ids are reused, and a broken layer under a mutation check may
    // leave files behind: a random part keeps every run's names its own.
    const std::string run = std::to_string(std::random_device{}());
    for (int counter = 0;; ++counter) {
        const std::string name = "/explore-" + std::to_string(getpid()) + "-" + run + "-" + std::to_string(counter);
        Schedule schedule(options, scenario, name);
        const auto decisions = schedule.run(forced);
        if (schedule.absent()) break;
        ++tally.schedules;
        if (!schedule.failure().empty()) {
            ++tally.failures;
            if (tally.failures <= 3 || options.verbose) {
                std::fprintf(out, "FAIL [%s]: %s\n  schedule:\n", scenario.name, schedule.failure().c_str());
                std::istringstream lines(schedule.log());
                for (std::string line; std::getline(lines, line);) std::fprintf(out, "    %s\n", line.c_str());
            }
            if (options.first_failure) break;
        }
        // The next schedule: the deepest point with an untried choice, the
        // first choice staying as given.
        std::size_t depth = decisions.size();
        while (depth > 1 && decisions[depth - 1].second + 1 >= decisions[depth - 1].first.size()) --depth;
        if (depth <= 1) break;
        forced.clear();
        for (std::size_t d = 0; d + 1 < depth; ++d) forced.push_back(decisions[d].second);
        forced.push_back(decisions[depth - 1].second + 1);
    }
    tally.seconds = std::chrono::duration<double>(Clock::now() - began).count();
    return tally;
}

// Runs every (scenario, first choice) part in a process of its own, up to
// `jobs` at once: the parts share nothing but the machine.
int run_all(const Options& options, int jobs) {
    struct Part {
        const Scenario* scenario;
        std::size_t first;
        FILE* out;
        pid_t pid;
    };
    // The first point of every scenario offers at most: run A, run B, kill A, kill B.
    constexpr std::size_t max_first_choices = 4;
    std::vector<Part> parts;
    for (const Scenario& scenario : scenarios) {
        if (!options.only.empty() && std::string(scenario.name).find(options.only) == std::string::npos) continue;
        for (std::size_t first = 0; first < max_first_choices; ++first)
            parts.push_back({&scenario, first, nullptr, -1});
    }
    const auto began = Clock::now();
    std::size_t next = 0;
    int running = 0;
    while (next < parts.size() || running > 0) {
        if (next < parts.size() && running < jobs) {
            Part& part = parts[next++];
            part.out = std::tmpfile();
            if (part.out == nullptr) fatal("tmpfile failed");
            std::fflush(stdout);
            part.pid = fork();
            if (part.pid < 0) fatal("fork failed");
            if (part.pid == 0) {
                int status = 0;
                try {
                    const Tally t = explore(options, *part.scenario, part.first, part.out);
                    std::fprintf(part.out, "TALLY %ld %ld %f\n", t.schedules, t.failures, t.seconds);
                    status = t.failures > 0 ? 1 : 0;
                } catch (const std::exception& e) {
                    std::fprintf(part.out, "FAIL [%s]: explorer: %s\nTALLY 0 1 0\n", part.scenario->name, e.what());
                    status = 2;
                }
                std::fflush(part.out);
                _exit(status);
            }
            ++running;
            continue;
        }
        int status = 0;
        const pid_t ended = wait(&status);
        if (ended <= 0) continue;
        --running;
        // A reaped part's pid may be reused by any process on the machine:
        // forget it at once, so that only parts still running are stopped.
        for (Part& part : parts) {
            if (part.pid == ended) part.pid = 0;
        }
        if (options.first_failure && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
            // One failure is the answer: stop the other parts. Their stopped
            // actors, orphaned, are ended by the kernel (SIGHUP).
            for (const Part& other : parts) {
                if (other.pid > 0) ::kill(other.pid, SIGKILL);
            }
            while (wait(nullptr) > 0) {
            }
            parts.resize(next);
            break;
        }
    }
    Tally total;
    const Scenario* shown = nullptr;
    Tally scenario_total;
    auto report = [&] {
        if (shown == nullptr) return;
        std::printf("%-40s %6ld schedules, %ld failed, %6.1f s\n", shown->name, scenario_total.schedules,
                    scenario_total.failures, scenario_total.seconds);
    };
    for (Part& part : parts) {
        if (part.scenario != shown) {
            report();
            shown = part.scenario;
            scenario_total = Tally{};
        }
        std::rewind(part.out);
        char line[4096];
        while (std::fgets(line, sizeof line, part.out) != nullptr) {
            Tally t;
            std::istringstream words(line);
            std::string word;
            if (words >> word >> t.schedules >> t.failures >> t.seconds && word == "TALLY") {
                scenario_total.schedules += t.schedules;
                scenario_total.failures += t.failures;
                scenario_total.seconds += t.seconds;
                total.schedules += t.schedules;
                total.failures += t.failures;
            } else {
                std::fputs(line, stdout);
            }
        }
        std::fclose(part.out);
    }
    report();
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    std::printf("%ld schedules explored, %ld failed, in %.1f s with %d jobs (kills per schedule: up to %d)\n",
                total.schedules, total.failures, seconds, jobs, options.kills);
    return total.failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    int jobs = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    bool usage = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--only" && i + 1 < argc) {
            options.only = argv[++i];
        } else if (arg == "--kills" && i + 1 < argc) {
            options.kills = static_cast<int>(std::strtol(argv[++i], nullptr, 10));
        } else if (arg == "--jobs" && i + 1 < argc) {
            jobs = static_cast<int>(std::strtol(argv[++i], nullptr, 10));
        } else if (arg == "--first-failure") {
            options.first_failure = true;
        } else if (arg == "--verbose") {
            options.verbose = true;
        } else if (options.bin.empty()) {
            options.bin = arg;
        } else {
            usage = true;
        }
    }
    if (usage || options.bin.empty() || jobs < 1) {
        std::fprintf(stderr,
                     "usage: explorer BIN_DIR [--only TEXT] [--kills N] [--jobs N] [--first-failure] [--verbose]\n");
        return 64;
    }
    signal(SIGPIPE, SIG_IGN);
    try {
        return run_all(options, jobs);
    } catch (const std::exception& e) {
        std::printf("explorer: %s\n", e.what());
        return 2;
    }
}
