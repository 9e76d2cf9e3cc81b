// explorer: drives two processes (and, where a case needs one, a third that
// holds a region throughout, or held one and was killed) through every
// interleaving of the steps of their layer calls, with a SIGKILL at every
// step, or, in the scenarios that say so, a fault at every step (fault.h: a
// resource short for one system call, or a call interrupted), and checks
// each schedule.
//
//   explorer BIN_DIR [--only TEXT] [--kills N] [--faults N] [--jobs N] [--first-failure] [--verbose]
//
// BIN_DIR holds explore_actor and region_helper built on the layer with live
// pause points. Each schedule starts from fresh processes and a fresh name and
// is run one step at a time: only one process runs at any moment, so a
// schedule is a sequence of choices (run actor X to its next step, or kill
// it), and a depth-first search over those choices, replaying each prefix,
// visits every schedule once. After every step it checks directly:
//   - every process that holds a completed handle holds the data file that
//     its name resolves to (so at most one live region per name), and that
//     region's FIFO has a reader;
//   - no process waits for another: each runs to its next step, or ends;
// after every schedule:
//   - a fresh region was all zero, and no call failed other than an open
//     that found nothing, or a call given a fault, with the error that
//     fault's resource gives (none for an interruption); elections that
//     returned found one place, and at most one place is adopted;
//   - the outcomes, and which processes share a region, are those of some
//     one-at-a-time order of the same calls that keeps their real-time order
//     (a killed call counts as done or not done, one failed under a fault
//     as not done), so that a region whose last holder let go is never
//     joined again;
//   - once every process has ended, nothing is left in the place if no
//     process was killed and no fault given; else nothing once as many
//     lookups as the place holds directories, and one more, have walked it;
//     and no candidate of the user's is left neither adopted nor removed,
//     but one a killed process left.
// The search is cut into parts run at once, each in places of its own (a
// mount namespace with its own /dev/shm; for a user who is not root, inside
// a user namespace of its own), and each schedule on an empty /dev/shm of
// its own: a call's walk would reach into other parts' schedules, and what
// one schedule left would change the steps of the next. Where no namespace
// can be had, one part runs at a time, and the scenarios whose place is not
// yet elected are left out.
// Exit status: 0 if every schedule passed, 1 if any failed, 2 if the
// explorer itself could not go on (a fork, a pipe, a helper that never
// started), 64 for a wrong command line.
//
// The files: explorer.cpp the scenarios and the search; schedule.cpp one
// schedule's processes and checks; model.cpp the one-at-a-time model, a pure
// function of what a schedule saw; explore_actor.cpp the driven process.
#include "fault.h"
#include "schedule.h"

#include "regions.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace explore;
using Clock = std::chrono::steady_clock;

// Every pair of calls: making a new region, making one that exists, opening,
// releasing as last holder, releasing beside another holder; the calls that
// meet what a killed holder left; the calls whose walk comes to a region of
// another name, dead or alive; the first calls of a user whose place's
// fixed name another took, which elect a place of a random name; and a
// second handle by a name the process holds. The elections, and a create
// beside an open, a release and a killed holder, are also given faults;
// and, as another user, the elections, a create beside an open and beside
// a release are given a switch to root at every step.
// One scenario a row: its name; the third process; where its region is;
// the place; the steps it chooses among; each actor's setup and call;
// whether faults are given.
// clang-format off
const Scenario scenarios[] = {
    {"create new | create new",
        Third::none, Where::here, Place::elected, Steps::no_walk,
        {{"-", "create"}, {"-", "create"}}},
    {"first calls: elect | elect",
        Third::none, Where::here, Place::first_calls, Steps::no_walk,
        {{"-", "elect"}, {"-", "elect"}}, Faults::every_step},
    {"first calls: create new | open",
        Third::none, Where::here, Place::first_calls, Steps::no_walk,
        {{"-", "create"}, {"-", "open"}}, Faults::every_step},
    {"create existing | create existing",
        Third::holds, Where::here, Place::elected, Steps::no_walk,
        {{"-", "create"}, {"-", "create"}}},
    {"create new | open",
        Third::none, Where::here, Place::elected, Steps::no_walk,
        {{"-", "create"}, {"-", "open"}}, Faults::every_step},
    {"create existing | open",
        Third::holds, Where::here, Place::elected, Steps::no_walk,
        {{"-", "create"}, {"-", "open"}}},
    {"open | open",
        Third::holds, Where::here, Place::elected, Steps::no_walk,
        {{"-", "open"}, {"-", "open"}}},
    {"release last | create",
        Third::none, Where::here, Place::elected, Steps::no_walk,
        {{"create", "close"}, {"-", "create"}}, Faults::every_step},
    {"release last | open",
        Third::none, Where::here, Place::elected, Steps::no_walk,
        {{"create", "close"}, {"-", "open"}}},
    {"release beside holder | create",
        Third::holds, Where::here, Place::elected, Steps::no_walk,
        {{"open", "close"}, {"-", "create"}}},
    {"release beside holder | open",
        Third::holds, Where::here, Place::elected, Steps::no_walk,
        {{"open", "close"}, {"-", "open"}}},
    {"release | release (both last)",
        Third::none, Where::here, Place::elected, Steps::no_walk,
        {{"create", "close"}, {"open", "close"}}},
    {"release | release beside holder",
        Third::holds, Where::here, Place::elected, Steps::no_walk,
        {{"open", "close"}, {"open", "close"}}},
    {"after a killed holder: create | create",
        Third::killed, Where::here, Place::elected, Steps::no_walk,
        {{"-", "create"}, {"-", "create"}}},
    {"after a killed holder: create | open",
        Third::killed, Where::here, Place::elected, Steps::no_walk,
        {{"-", "create"}, {"-", "open"}}, Faults::every_step},
    {"after a killed holder: open | open",
        Third::killed, Where::here, Place::elected, Steps::no_walk,
        {{"-", "open"}, {"-", "open"}}},
    {"beside a killed holder elsewhere: create | open",
        Third::killed, Where::elsewhere, Place::elected, Steps::all,
        {{"-", "create"}, {"-", "open"}}},
    {"beside a killed holder elsewhere: release last | create",
        Third::killed, Where::elsewhere, Place::elected, Steps::all,
        {{"create", "close"}, {"-", "create"}}},
    {"a walk comes to it: wander | release last",
        Third::none, Where::here, Place::elected, Steps::all,
        {{"-", "wander"}, {"create", "close"}}},
    {"a walk comes to it: wander | open",
        Third::holds, Where::here, Place::elected, Steps::all,
        {{"-", "wander"}, {"-", "open"}}},
    {"a walk comes to it: wander | create after a killed holder",
        Third::killed, Where::here, Place::elected, Steps::all,
        {{"-", "wander"}, {"-", "create"}}},
    {"place's name taken: elect | elect",
        Third::none, Where::here, Place::name_taken, Steps::no_walk,
        {{"-", "elect"}, {"-", "elect"}}, Faults::every_step},
    {"place's name taken: create new | open",
        Third::none, Where::here, Place::name_taken, Steps::no_walk,
        {{"-", "create"}, {"-", "open"}}, Faults::every_step},
    {"another user, switched to root: elect | elect",
        Third::none, Where::here, Place::first_calls, Steps::no_walk,
        {{"-", "elect"}, {"-", "elect"}}, Faults::switch_to_root},
    {"another user, switched to root: create new | open",
        Third::none, Where::here, Place::first_calls, Steps::no_walk,
        {{"-", "create"}, {"-", "open"}}, Faults::switch_to_root},
    {"another user, switched to root: release last | create",
        Third::none, Where::here, Place::first_calls, Steps::no_walk,
        {{"create", "close"}, {"-", "create"}}, Faults::switch_to_root},
    {"second handle | release beside it",
        Third::none, Where::here, Place::elected, Steps::no_walk,
        {{"create", "open"}, {"open", "close"}}},
    {"one of two handles released | create",
        Third::none, Where::here, Place::elected, Steps::no_walk,
        {{"share", "close"}, {"-", "create"}}},
};
// clang-format on

// ---- The search -------------------------------------------------------------

struct Tally {
    long schedules = 0;
    long failures = 0;
};

// Whether a thread can be switched to root here: only root can.
bool switches_possible(const Options& options) { return geteuid() == 0 && options.faults_possible; }

// Explores every schedule of `scenario` whose first choices are `part`,
// writing what failed to `out`.
Tally explore(const Options& options, const Scenario& scenario, const std::vector<std::size_t>& part, FILE* out) {
    Tally tally;
    // A place not yet elected needs a /dev/shm of the schedule's own.
    if (scenario.place != Place::elected && !options.fresh_places) return tally;
    if (scenario.faults == Faults::switch_to_root && !switches_possible(options)) return tally;
    std::vector<std::size_t> forced = part;
    // Process ids are reused, and a broken layer under a mutation check may
    // leave files behind: a random part keeps every run's names its own.
    const std::string run = std::to_string(std::random_device{}());
    for (int counter = 0;; ++counter) {
        const std::string name = "/explore-" + std::to_string(getpid()) + "-" + run + "-" + std::to_string(counter);
        Schedule schedule(options, scenario, name);
        const auto decisions = schedule.run(forced, part.size());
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
        // part's choices staying as given.
        std::size_t depth = decisions.size();
        while (depth > part.size() && decisions[depth - 1].second + 1 >= decisions[depth - 1].first.size()) --depth;
        if (depth <= part.size()) break;
        forced.clear();
        for (std::size_t d = 0; d + 1 < depth; ++d) forced.push_back(decisions[d].second);
        forced.push_back(decisions[depth - 1].second + 1);
    }
    return tally;
}

// Whether parts can have places of their own, asked of a child once.
bool parts_can_have_own_places() {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) _exit(testing_support::own_places() ? 0 : 1);
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs every part of every scenario (the schedules that begin with one
// sequence of `part_depth` choices) in a process of its own, up to `jobs` at
// once: the parts share nothing but the machine, and many small parts keep
// every core busy to the end.
int run_all(const Options& options, int jobs) {
    struct Part {
        const Scenario* scenario;
        std::vector<std::size_t> choices;
        FILE* out;
        pid_t pid;
        std::string text;                    // what it wrote, read back once it has ended
        Clock::time_point began{}, ended{};  // as the explorer saw them
    };
    // Reads an ended part's file and closes it, so that no more files are
    // open at once than parts are running.
    auto collect = [](Part& part) {
        if (part.out == nullptr) return;
        std::rewind(part.out);
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, part.out)) > 0;) part.text.append(buffer, n);
        std::fclose(part.out);
        part.out = nullptr;
    };
    std::vector<Part> parts;
    for (const Scenario& scenario : scenarios) {
        if (!options.only.empty() && std::string(scenario.name).find(options.only) == std::string::npos) continue;
        // Every point offers at most: run A, run B, kill A, kill B, and,
        // where the scenario gives faults, each fault to A and to B; with
        // that many, the parts begin with fewer choices.
        const bool faulted = scenario.faults == Faults::every_step && options.faults_possible && options.faults > 0;
        const bool switched =
            scenario.faults == Faults::switch_to_root && switches_possible(options) && options.faults > 0;
        const std::size_t max_choices = faulted ? 4 + 2 * std::size(fault_kinds) : switched ? 4 + 2 : 4;
        const std::size_t part_depth = faulted ? 2 : 3;
        // Every sequence of part_depth choices, counted in base max_choices.
        std::vector<std::size_t> choices(part_depth, 0);
        for (;;) {
            parts.push_back({&scenario, choices, nullptr, -1, {}, {}, {}});
            std::size_t d = 0;
            while (d < part_depth && ++choices[d] == max_choices) choices[d++] = 0;
            if (d == part_depth) break;
        }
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
            part.began = Clock::now();
            part.pid = fork();
            if (part.pid < 0) fatal("fork failed");
            // On both sides of the fork, so that the group is there before
            // either side may use it.
            if (part.pid > 0) (void)setpgid(part.pid, part.pid);
            if (part.pid == 0) {
                // A process group of its own, its actors in it (schedule.cpp).
                setpgid(0, 0);
                int status = 0;
                // A part's places are its own, so that no call of another
                // part's walks reach into its schedules, and each of its
                // schedules then starts on an empty /dev/shm of its own.
                Options own = options;
                own.fresh_places = testing_support::own_places();
                if (jobs > 1 && !own.fresh_places) fatal("a part could not have places of its own");
                try {
                    const Tally t = explore(own, *part.scenario, part.choices, part.out);
                    std::fprintf(part.out, "TALLY %ld %ld\n", t.schedules, t.failures);
                    status = t.failures > 0 ? 1 : 0;
                } catch (const std::exception& e) {
                    std::fprintf(part.out, "FAIL [%s]: explorer: %s\nTALLY 0 1\n", part.scenario->name, e.what());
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
            if (part.pid != ended) continue;
            part.pid = 0;
            part.ended = Clock::now();
            collect(part);
        }
        if (options.first_failure && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
            // One failure is the answer: stop the other parts, each with its
            // actors, stopped or not, whatever user they act as now (a
            // part's process group).
            for (const Part& other : parts) {
                if (other.pid > 0) ::kill(-other.pid, SIGKILL);
            }
            while (wait(nullptr) > 0) {
            }
            parts.resize(next);
            for (Part& part : parts) collect(part);
            break;
        }
    }
    Tally total;
    const Scenario* shown = nullptr;
    Tally scenario_total;
    // A scenario's time is the wall clock's, from its first part's start to
    // its last part's end: its parts run side by side.
    Clock::time_point first{}, last{};
    auto report = [&] {
        if (shown == nullptr) return;
        if (shown->faults == Faults::switch_to_root && !switches_possible(options)) {
            std::printf("%-40s skipped: a switch to root needs root\n", shown->name);
            return;
        }
        std::printf("%-40s %6ld schedules, %ld failed, %6.1f s\n", shown->name, scenario_total.schedules,
                    scenario_total.failures, std::chrono::duration<double>(last - first).count());
    };
    for (Part& part : parts) {
        if (part.scenario != shown) {
            report();
            shown = part.scenario;
            scenario_total = Tally{};
            first = part.began;
            last = part.ended;
        }
        first = std::min(first, part.began);
        last = std::max(last, part.ended);
        std::istringstream lines(part.text);
        for (std::string line; std::getline(lines, line);) {
            Tally t;
            std::istringstream words(line);
            std::string word;
            if (words >> word >> t.schedules >> t.failures && word == "TALLY") {
                scenario_total.schedules += t.schedules;
                scenario_total.failures += t.failures;
                total.schedules += t.schedules;
                total.failures += t.failures;
            } else {
                std::printf("%s\n", line.c_str());
            }
        }
    }
    report();
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    std::printf(
        "%ld schedules explored, %ld failed, in %.1f s with %d jobs (per schedule: up to %d kills or %d "
        "faults)\n",
        total.schedules, total.failures, seconds, jobs, options.kills, options.faults_possible ? options.faults : 0);
    return total.failures == 0 ? 0 : 1;
}

// The CPUs this process may run on: the default number of parts at once.
int cpus_allowed() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
}

constexpr const char* usage_text =
    "usage: explorer BIN_DIR [--only TEXT] [--kills N] [--faults N] [--jobs N] [--first-failure] [--verbose]\n"
    "  BIN_DIR          the folder of explore_actor and region_helper built with pause points\n"
    "  --only TEXT      only the scenarios whose name contains TEXT\n"
    "  --kills N        processes killed per schedule, at most (default 1)\n"
    "  --faults N       faults given per schedule where no process is killed, at most (default 1)\n"
    "  --jobs N         parts run at once (default: the CPUs this process may use)\n"
    "  --first-failure  stop at the first schedule that fails\n"
    "  --verbose        every failing schedule, not only the first three of a part\n"
    "exit status: 0 every schedule passed, 1 one failed, 2 the explorer could not go on, 64 a wrong command line\n";

}  // namespace

int main(int argc, char** argv) {
    Options options;
    int jobs = cpus_allowed();
    bool usage = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage_text, stdout);
            return 0;
        }
        if (arg == "--only" && i + 1 < argc) {
            options.only = argv[++i];
        } else if (arg == "--kills" && i + 1 < argc) {
            options.kills = static_cast<int>(std::strtol(argv[++i], nullptr, 10));
        } else if (arg == "--faults" && i + 1 < argc) {
            options.faults = static_cast<int>(std::strtol(argv[++i], nullptr, 10));
        } else if (arg == "--jobs" && i + 1 < argc) {
            jobs = static_cast<int>(std::strtol(argv[++i], nullptr, 10));
        } else if (arg == "--first-failure") {
            options.first_failure = true;
        } else if (arg == "--verbose") {
            options.verbose = true;
        } else if (options.bin.empty() && arg.rfind("--", 0) != 0) {
            options.bin = arg;
        } else {
            usage = true;
        }
    }
    if (usage || options.bin.empty() || jobs < 1 || options.kills < 0 || options.faults < 0) {
        std::fputs(usage_text, stderr);
        return 64;
    }
    for (const char* program : {"explore_actor", "region_helper"}) {
        const std::string path = options.bin + "/" + program;
        if (access(path.c_str(), X_OK) != 0) {
            std::fprintf(stderr, "explorer: %s: no program to run (%s)\n", path.c_str(), std::strerror(errno));
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    options.faults_possible = faults_possible();
    if (!options.faults_possible) {
        std::fprintf(stderr, "explorer: this kernel cannot fail an actor's calls: no faults are given\n");
    }
    if (jobs > 1 && !parts_can_have_own_places()) {
        std::fprintf(stderr, "explorer: no namespaces of its own to be had: one part at a time\n");
        jobs = 1;
    }
    try {
        // Root explores a thread switched to it by another user's process.
        if (switches_possible(options)) options.anyone_bin = testing_support::copy_for_anyone(options.bin);
        return run_all(options, jobs);
    } catch (const std::exception& e) {
        std::printf("explorer: %s\n", e.what());
        return 2;
    }
}
