// One schedule: the processes, their steps, and the checks (schedule.h).
//
// Only one process runs at any moment, so a schedule is a sequence of
// choices (run actor X to its next step, or kill it). After every step it
// checks directly that every process holding a completed handle holds the
// data file its name resolves to (so at most one live region per name) and
// that the region's FIFO has a reader, and that no process waits for
// another; after every schedule, that a fresh region was all zero, that no
// call failed other than an open that found nothing, that the model
// (model.h) finds a one-at-a-time order giving the outcomes seen, and that
// once every process has ended, at most as many further calls as the place
// then holds directories, and one more, leave nothing in it.
#include "schedule.h"

#include "fault.h"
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
#include <climits>
#include <string_view>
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
// Every call is bounded: one that takes more steps than this goes round in
// circles, whatever the other process does.
constexpr int max_steps = 100;

std::string actor_name(int i) { return std::string(1, static_cast<char>('A' + i)); }

// ---- Processes --------------------------------------------------------------

// Starts `argv`, its names made from random bytes the same in every replay
// (`seed`, LAYER_RANDOM_SEED).
pid_t spawn(const std::vector<std::string>& argv, int trace_write, int input_read, int seed) {
    const std::string seed_setting = "LAYER_RANDOM_SEED=" + std::to_string(seed);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) fatal("fork failed");
    if (pid == 0) {
        // An actor goes with the part that drives it, even stopped: it dies
        // with it (a parent-death signal, which a change of its user
        // clears), and it stays in the part's process group, which the
        // explorer kills whole when another part failed first.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
        const int null = open("/dev/null", O_RDWR);
        dup2(input_read >= 0 ? input_read : null, 0);
        dup2(null, 1);
        if (trace_write >= 0) {
            dup2(trace_write, trace_fd_in_child);
            putenv(const_cast<char*>("LAYER_TRACE_FD=3"));
        }
        for (int fd = trace_fd_in_child + 1; fd < 1024; ++fd) close(fd);
        if (trace_write < 0) close(trace_fd_in_child);
        putenv(const_cast<char*>("ASAN_OPTIONS=detect_leaks=0"));
        putenv(const_cast<char*>(seed_setting.c_str()));
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// True if some process holds the region the name reaches in `uid`'s place:
// its FIFO has a reader.
bool held(const std::string& name, uid_t uid) {
    const int fd =
        open(testing_support::liveness_fifo(name, uid).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// The regions (the inodes of their data files) that process `pid` has open
// on the regions' file system: a data file is told by its name, "data" in
// its region's directory (" (deleted)" after it once it is removed), and by
// device, not by the rest of its path.
std::vector<RegionId> held_regions(pid_t pid, dev_t regions_device) {
    std::vector<RegionId> found;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(fds.c_str());
    if (dir == nullptr) return found;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        struct stat st {};
        const std::string link = fds + "/" + entry->d_name;
        char target[PATH_MAX] = {};
        const std::string_view path(
            target, static_cast<std::size_t>(std::max<ssize_t>(0, readlink(link.c_str(), target, sizeof target - 1))));
        const bool data = path.size() >= 5 && (path.substr(path.size() - 5) == "/data" ||
                                               path.find("/data (deleted)") != std::string_view::npos);
        if (data && stat(link.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == regions_device) {
            found.push_back(st.st_ino);
        }
    }
    closedir(dir);
    // A handle may keep a second description of its file (the join lock).
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

// The user's directories on /dev/shm named as its candidates are: the
// fixed name, or it and a dot and more.
struct CandidateSeen {
    bool fixed;
    bool adopted;  // it carries the verdict "adopted"
    std::string path;
};

std::vector<CandidateSeen> user_candidates(uid_t uid) {
    const std::string fixed = "named-regions." + std::to_string(uid);
    std::vector<CandidateSeen> seen;
    DIR* shm = opendir("/dev/shm");
    if (shm == nullptr) return seen;
    while (const dirent* entry = readdir(shm)) {
        const std::string name = entry->d_name;
        if (name.rfind(fixed, 0) != 0 || (name.size() != fixed.size() && name[fixed.size()] != '.')) continue;
        const std::string path = "/dev/shm/" + name;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) continue;
        char target[16] = {};
        const bool adopted =
            readlink((path + "/@verdict").c_str(), target, sizeof target - 1) > 0 && std::string(target) == "adopted";
        seen.push_back({name == fixed, adopted, path});
    }
    closedir(shm);
    return seen;
}

// How many of them are adopted: more than one, and the user's processes
// could miss each other.
int adopted_places(uid_t uid) {
    const std::vector<CandidateSeen> seen = user_candidates(uid);
    return static_cast<int>(std::count_if(seen.begin(), seen.end(), [](const CandidateSeen& c) { return c.adopted; }));
}

// How many of a random name are not the place. The fixed name is one name
// whatever befell it: left with no verdict by a failed election, the next
// election adopts it; retired, it stays so that it is never made again.
int unadopted_candidates(uid_t uid) {
    const std::vector<CandidateSeen> seen = user_candidates(uid);
    return static_cast<int>(
        std::count_if(seen.begin(), seen.end(), [](const CandidateSeen& c) { return !c.adopted && !c.fixed; }));
}

// The first entry in one of `uid`'s candidates, or in a directory there,
// that is not `uid`'s: what a call that acted as another user left in the
// user's place. Empty if none.
std::string foreign_entry(uid_t uid) {
    for (const CandidateSeen& c : user_candidates(uid)) {
        std::vector<std::string> dirs{c.path};
        for (std::size_t d = 0; d < dirs.size(); ++d) {
            DIR* dir = opendir(dirs[d].c_str());
            if (dir == nullptr) continue;
            while (const dirent* entry = readdir(dir)) {
                const std::string name = entry->d_name;
                if (name == "." || name == "..") continue;
                const std::string path = dirs[d] + "/" + name;
                struct stat st {};
                if (lstat(path.c_str(), &st) != 0) continue;
                if (st.st_uid != uid) {
                    closedir(dir);
                    return path + " (owned by " + std::to_string(st.st_uid) + ")";
                }
                if (S_ISDIR(st.st_mode) && d == 0) dirs.push_back(path);
            }
            closedir(dir);
        }
    }
    return {};
}

// The region (its data file) the name resolves to now in `uid`'s place; 0
// if none.
RegionId named_region(const std::string& name, uid_t uid) {
    struct stat st {};
    return lstat(testing_support::region_file(name, uid).c_str(), &st) == 0 ? st.st_ino : 0;
}

// A create whose thread was switched to root inside it.
bool switched_create(const ActorHistory& a) { return a.call == Call::create && a.fault == user_switch; }

}  // namespace

void fatal(const std::string& what) { throw std::runtime_error(what); }

// ---- One schedule -----------------------------------------------------------

Schedule::Schedule(const Options& options, const Scenario& scenario, const std::string& name)
    : options_(options),
      scenario_(scenario),
      name_(name),
      user_(scenario.faults == Faults::switch_to_root ? fault_user : geteuid()) {
    if (scenario_.faults == Faults::switch_to_root &&
        (scenario_.third != Third::none || scenario_.place != Place::first_calls)) {
        fatal("a scenario of another user has no third process and no place elected before");
    }
    if (options_.fresh_places) {
        if (mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777,size=64m") != 0) {
            fatal("no /dev/shm of the schedule's own");
        }
        mounted_ = true;
    }
    // The file system the user's regions are made on.
    struct stat st {};
    if (stat("/dev/shm", &st) != 0) fatal("no place for regions");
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
        if (offered[pick].actor == ends_schedule) break;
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
    holder_name_ = scenario_.where == Where::here ? name_ : name_ + "-elsewhere";
    holder_ = spawn({options_.bin + "/region_helper", "make", "256", "0x68", holder_name_}, -1, input[0], 3);
    close(input[0]);
    // Its standard output is /dev/null: wait until it holds the data file
    // that its name resolves to (it has it open before publishing it), the
    // region held.
    const auto deadline = Clock::now() + stop_limit;
    for (;;) {
        const std::vector<RegionId> files = held_regions(holder_, device_);
        if (files.size() == 1 && named_region(holder_name_, user_) == files.front() && held(holder_name_, user_)) {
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
    if (scenario_.place == Place::name_taken) {
        // Something that is not a place of the user's at the place's name.
        const std::string fixed = "/dev/shm/named-regions." + std::to_string(user_);
        const int fd = open(fixed.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) fatal("could not take the place's name");
        close(fd);
    }
    if (scenario_.third != Third::none) {
        start_third();
    } else if (scenario_.place == Place::elected) {
        // A region made and let go of elects the place and leaves it empty.
        int input[2];
        if (pipe2(input, O_CLOEXEC) != 0) fatal("pipe2 failed");
        const pid_t elector =
            spawn({options_.bin + "/region_helper", "make", "256", "-", name_ + "-elector"}, -1, input[0], 4);
        close(input[0]);
        close(input[1]);
        int status = 0;
        if (waitpid(elector, &status, 0) != elector || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            fatal("no place could be elected");
        }
    }
    for (int i = 0; i < 2; ++i) {
        int trace[2];
        if (pipe2(trace, O_CLOEXEC) != 0) fatal("pipe2 failed");
        Actor& a = actors_[i];
        a.trace = trace[0];
        fcntl(a.trace, F_SETFL, O_NONBLOCK);
        std::vector<std::string> argv{options_.bin + "/explore_actor", name_, scenario_.actors[i].setup,
                                      scenario_.actors[i].call};
        if (scenario_.faults == Faults::switch_to_root) argv.emplace_back("other");
        a.pid = spawn(argv, trace[1], -1, i + 1);
        close(trace[1]);
        // Its setup runs untraced; it stops at the first step of its call.
        run_until_stopped(i, -1);
        if (!failure_.empty()) return;
        // Closing one of two handles to a region is no step of any other
        // process's: it may return at once.
        const bool may_return = std::strcmp(scenario_.actors[i].setup, "share") == 0;
        if (a.phase != Phase::stepping && !(may_return && a.phase == Phase::done)) {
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
            a.history.setup_twice = std::strcmp(scenario_.actors[i].setup, "share") == 0;
        }
    }
}

std::vector<Choice> Schedule::choices() const {
    std::vector<Choice> offered;
    for (int i = 0; i < 2; ++i) {
        if (actors_[i].phase == Phase::stepping) offered.push_back({i, false});
    }
    // With every call returned, the schedule may end as it is, or go on to
    // a holder's death.
    const bool all_returned = offered.empty();
    // One mishap a schedule at most, by default: a kill or a fault.
    const bool may_kill = kills_ < options_.kills && faults_ == 0;
    if (all_returned && may_kill) offered.push_back({ends_schedule, false});
    if (may_kill) {
        for (int i = 0; i < 2; ++i) {
            const Phase p = actors_[i].phase;
            if (p == Phase::stepping || p == Phase::done) offered.push_back({i, true});
        }
    }
    const bool may_fault =
        options_.faults_possible && scenario_.faults == Faults::every_step && kills_ == 0 && faults_ < options_.faults;
    const bool may_switch = options_.faults_possible && scenario_.faults == Faults::switch_to_root && kills_ == 0 &&
                            faults_ < options_.faults && geteuid() == 0;
    for (int i = 0; i < 2 && (may_fault || may_switch); ++i) {
        if (actors_[i].phase != Phase::stepping || actors_[i].history.fault != 0) continue;
        if (may_switch) offered.push_back({i, false, user_switch});
        for (const FaultKind& kind : fault_kinds) {
            if (may_fault) offered.push_back({i, false, kind.err});
        }
    }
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
        return;
    }
    if (choice.fault != 0) {
        // Queued while it is stopped: its handler runs as it resumes, before
        // the next system call of its step.
        log_ += actor_name(choice.actor) + " " + a.step + ", given " + fault_kind(choice.fault)->word + "\n";
        sigval value{};
        value.sival_int = choice.fault;
        if (sigqueue(a.pid, fault_signal, value) != 0) fatal("sigqueue failed");
        a.history.fault = choice.fault;
        ++faults_;
    } else {
        log_ += actor_name(choice.actor) + " " + a.step + "\n";
    }
    ::kill(a.pid, SIGCONT);
    run_until_stopped(choice.actor, index);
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
            words >> outcome >> a.error >> a.history.place;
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
bool Schedule::fused(const std::string& step) const {
    return scenario_.steps == Steps::no_walk && (step.rfind("walk:", 0) == 0 || step.rfind("build:", 0) == 0);
}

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
            if (e == Event::step && fused(a.step)) {
                ::kill(a.pid, SIGCONT);
                continue;
            }
            if (e == Event::step && ++a.steps > max_steps) {
                failure_ =
                    actor_name(i) + "'s call took more than " + std::to_string(max_steps) + " steps, at " + a.step;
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
            failure_ = actor_name(i) + " waits for another process after " + a.step;
            return;
        }
        if (Clock::now() > deadline) {
            failure_ = actor_name(i) + " neither stopped nor waited: hung after " + a.step;
            return;
        }
    }
}

// Every completed handle, outside any call, holds the data file of its
// name, and that region's FIFO has a reader.
void Schedule::check_holders() {
    auto expect = [&](const std::string& who, RegionId file, const std::string& name, uid_t user) {
        const RegionId named = named_region(name, user);
        if (file != named && failure_.empty()) {
            failure_ = who + " holds file " + std::to_string(file) + " but " + name + " resolves to " +
                       (named == 0 ? std::string("nothing") : "file " + std::to_string(named));
        }
        if (file == named && !held(name, user) && failure_.empty()) {
            failure_ = who + " holds file " + std::to_string(file) + " but its FIFO has no reader";
        }
    };
    if (holder_ > 0) expect("the third holder", holder_region_, holder_name_, user_);
    for (int i = 0; i < 2; ++i) {
        const Actor& a = actors_[i];
        if (a.phase == Phase::ended) continue;
        // A setup of two handles keeps one through its call's close.
        const bool setup_kept = a.history.call != Call::close || a.history.setup_twice;
        if (a.history.setup_region != 0 && setup_kept) {
            expect(actor_name(i) + "'s setup handle", a.history.setup_region, name_, user_);
        }
        if (a.phase == Phase::done && holds_handle(a.history.outcome)) {
            // A create whose thread was switched to root ends in root's place.
            const bool in_roots = switched_create(a.history) && a.history.region != named_region(name_, user_);
            expect(actor_name(i), a.history.region, name_, in_roots ? 0 : user_);
        }
    }
}

History Schedule::history() const {
    History h;
    const bool here = scenario_.where == Where::here;
    h.third_holds = here && scenario_.third == Third::holds;
    h.third_region = here ? holder_region_ : 0;
    for (int i = 0; i < 2; ++i) {
        h.actors[i] = actors_[i].history;
        ActorHistory& a = h.actors[i];
        if (switched_create(a) && a.returned >= 0) {
            // What it made or joined of the user's name it let go of before
            // it returned, if it made or joined anything: as a call killed
            // at its return.
            a.killed = a.returned;
            a.returned = -1;
            a.outcome = Outcome::none;
            a.region = 0;
        }
    }
    return h;
}

void Schedule::finish() {
    constexpr unsigned long file_not_found = 2;
    for (int i = 0; i < 2; ++i) {
        const Actor& a = actors_[i];
        if (a.history.outcome == Outcome::dirty) failure_ = actor_name(i) + " made a region that was not all zero";
        const bool may_find_none = a.history.call == Call::open || a.history.call == Call::wander;
        const FaultKind* fault = fault_kind(a.history.fault);
        const bool as_its_fault = fault != nullptr && fault->fails != 0 && a.error == fault->fails;
        if (a.history.outcome == Outcome::failed && !(may_find_none && a.error == file_not_found) && !as_its_fault) {
            failure_ = actor_name(i) + "'s call failed with error " + std::to_string(a.error) +
                       (fault != nullptr ? std::string(" under ") + fault->word : std::string());
        }
    }
    const bool elections = actors_[0].history.call == Call::elect;
    if (elections) {
        // Every election that returned found the one place.
        const RegionId a = actors_[0].history.place;
        const RegionId b = actors_[1].history.place;
        if (a == 0 && b == 0 && actors_[0].history.returned >= 0 && actors_[1].history.returned >= 0) {
            failure_ = "no election found a place";
        }
        if (a != 0 && b != 0 && a != b)
            failure_ = "two places were elected: " + std::to_string(a) + ", " + std::to_string(b);
    } else if (failure_.empty() && !linearizable(history())) {
        failure_ = "no one-at-a-time order of these calls gives these outcomes";
    }
    if (failure_.empty() && adopted_places(user_) > 1) failure_ = "more than one place is adopted";
    check_owners();
    if (!failure_.empty()) return;
    // Everyone ends; then as many lookups as the place holds directories,
    // and one more, each looking at the next directory of the walk: nothing
    // may be left (what killed holders left included).
    end_all();
    const std::string left = testing_support::place_listing(user_);
    // Where no process was killed, every region went with its last release.
    if (kills_ == 0 && faults_ == 0 && scenario_.third != Third::killed && !left.empty()) {
        failure_ = "left in the place after every holder let go: " + left;
        return;
    }
    const long lookups = std::count(left.begin(), left.end(), '\n') + 1;
    // The lookups are the user's: another user's run from copies anyone may read.
    testing_support::Limits as_user;
    const bool other = user_ != geteuid();
    if (other) as_user.uid = static_cast<long>(user_);
    const std::string lookup = (other ? options_.anyone_bin : options_.bin) + "/region_helper";
    for (long i = 0; i < lookups && failure_.empty(); ++i) {
        const testing_support::Result probe =
            testing_support::run({lookup, "dump", name_}, std::chrono::milliseconds(5000), as_user);
        if (probe.status != 2) {
            failure_ = "a lookup after everyone ended found a region (" + probe.out.substr(0, 16) + "...)";
        }
    }
    if (failure_.empty()) {
        const std::string still = testing_support::place_listing(user_);
        if (!still.empty()) failure_ = "left in the place after " + std::to_string(lookups) + " lookups: " + still;
    }
    // Candidates never pile up: none is left without its verdict, or
    // retired and not removed, but by a process killed in the middle.
    const int unadopted = unadopted_candidates(user_);
    if (failure_.empty() && unadopted > kills_) {
        failure_ = std::to_string(unadopted) + " candidates of the user's are left neither adopted nor removed";
    }
    check_owners();
}

// Nothing in the user's place is another user's, nor, where the actors are
// another user, anything in root's place theirs.
void Schedule::check_owners() {
    for (const uid_t uid : {user_, static_cast<uid_t>(0)}) {
        const std::string foreign = foreign_entry(uid);
        if (failure_.empty() && !foreign.empty())
            failure_ = "in the place of user " + std::to_string(uid) + ": " + foreign;
        if (user_ == 0) break;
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
