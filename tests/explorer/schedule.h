// One schedule of the explorer: fresh processes driven one step at a time
// through a given sequence of choices, checked after every step and at the
// end (see explorer.cpp for the whole search).
#pragma once

#include "model.h"

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace explore {

// What one actor does: the call that prepares it, outside the schedule, and
// the call whose steps are explored.
struct ActorPlan {
    const char* setup;  // "-", "create", "open", "share" (a create, then a second handle to it)
    const char* call;   // "create", "open", "close" (of the setup's last handle)
};

// A third process, outside the schedule: none, one that holds a region
// throughout, or one that made a region and was killed before the schedule
// begins, leaving it with no holder.
enum class Third { none, holds, killed };

// Where the third process's region is: under the actors' name, or under
// another name of the same place, for the walk to come to.
enum class Where { here, elsewhere };

// The user's place when the actors start: elected already (by the third
// process, or by a call before the schedule); not yet, so that the actors'
// first calls elect it; or not yet, its fixed name taken (a file there), so
// that they elect a place of a random name.
enum class Place { elected, first_calls, name_taken };

// The steps a scenario offers as points of choice: all of them, where the
// walk is what the scenario is about; else none of the walk's, nor the
// making of a building, which only a walk can meet (the actors
// run through those as one step with the step before).
enum class Steps { all, no_walk };

// Whether a scenario's schedules also give a fault (fault.h) at every step
// of either actor's call, in schedules where no process is killed: a
// resource short or a call interrupted; or, with the actors another user
// (and root their saved user), their thread switched to root. Only root
// can explore the switches.
enum class Faults { none, every_step, switch_to_root };

struct Scenario {
    const char* name;
    Third third;
    Where where;
    Place place;
    Steps steps;
    ActorPlan actors[2];
    Faults faults = Faults::none;
};

struct Options {
    std::string bin;
    std::string only;
    int kills = 1;
    int faults = 1;                // faults per schedule, at most, where a scenario has them
    bool faults_possible = false;  // this kernel can give them (fault.h)
    // For a scenario of another user, run by root: a folder of copies of
    // the programs of `bin` that anyone may run.
    std::string anyone_bin;
    bool first_failure = false;
    bool verbose = false;
    // Each schedule on an empty /dev/shm of its own, mounted over the
    // part's for the schedule: what an earlier schedule left (a killed
    // holder's region, where the place's walk stands) would change which
    // steps a later one's calls take. Only in places of the part's own.
    bool fresh_places = false;
};

// At each point of a schedule: run actor `actor` to its next step, kill it,
// or run it to its next step with a fault given (`fault`, an errno); or,
// once every call has returned, end the schedule there.
struct Choice {
    int actor;
    bool kill;
    int fault = 0;
};
inline constexpr int ends_schedule = -1;

// The choices offered at one point, and the index of the one taken.
using Decision = std::pair<std::vector<Choice>, std::size_t>;

enum class Phase { stepping, blocked, done, ended };

// One actor process as the scheduler drives it.
struct Actor {
    pid_t pid = -1;
    int trace = -1;
    std::string pending;  // trace bytes not yet parsed
    Phase phase = Phase::stepping;
    std::string step;
    int steps = 0;  // the steps its call has taken
    Outcome setup_outcome = Outcome::none;
    unsigned long error = 0;
    ActorHistory history;
};

// What the explorer cannot go on from (a fork, a pipe, a helper that never
// started): thrown, and reported as the explorer's own failure.
[[noreturn]] void fatal(const std::string& what);

class Schedule {
public:
    Schedule(const Options& options, const Scenario& scenario, const std::string& name);
    Schedule(const Schedule&) = delete;
    Schedule& operator=(const Schedule&) = delete;
    ~Schedule();

    // Runs the schedule that takes `forced` choices first, then the first
    // choice at every later point; the first `part` of them name the part of
    // the search it belongs to. Returns the decisions taken; failure() is
    // empty if every check passed.
    std::vector<Decision> run(const std::vector<std::size_t>& forced, std::size_t part);

    const std::string& failure() const { return failure_; }
    // The search asked for a part's choice that this scenario does not offer.
    bool absent() const { return absent_; }
    const std::string& log() const { return log_; }

private:
    enum class Event { none, step, done, eof };

    void start();
    void start_third();
    std::vector<Choice> choices() const;
    void apply(const Choice& choice, int index);
    Event read_trace(int i, int index);
    void run_until_stopped(int i, int index);
    // Whether the actors run through `step` without a choice (Steps).
    bool fused(const std::string& step) const;
    void check_holders();
    void finish();
    void check_owners();
    History history() const;
    void end_all();
    void cleanup();

    const Options& options_;
    const Scenario& scenario_;
    std::string name_;
    uid_t user_;            // the actors' user: whose place the name is in
    bool mounted_ = false;  // this schedule's own /dev/shm
    dev_t device_ = 0;
    Actor actors_[2];
    pid_t holder_ = -1;
    int holder_input_ = -1;
    RegionId holder_region_ = 0;
    std::string holder_name_;  // the third process's region's name
    int kills_ = 0;
    int faults_ = 0;
    bool absent_ = false;
    std::string failure_;
    std::string log_;
};

}  // namespace explore
