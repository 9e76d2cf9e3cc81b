// The explorer's model: what the calls of one schedule may come to if they
// ran one at a time. A pure function of what the scheduler saw; no process,
// file or clock is touched here.
#pragma once

#include <string>

namespace explore {

// A region as the scheduler knows it: the inode of its file; 0 for none.
using RegionId = unsigned long long;

// wander: an open of a name no region has, made for the walk it ends with.
enum class Call { create, open, close, elect, wander };

// What an explored call came to, as its actor reports it.
enum class Outcome {
    none,      // not reported: the call has not returned
    fresh,     // a create made the region
    existing,  // a create joined the live region
    opened,    // an open joined the live region
    closed,    // a close released the setup handle
    failed,    // the call failed
    dirty,     // a create made a region whose view was not all zero
    elected,   // the user's place was found or elected
};

// The word an actor writes for an outcome, and back; Outcome::none for a
// word that names none.
const char* word_for(Outcome outcome);
Outcome outcome_named(const std::string& word);
// The call an actor is given by name; false if `word` names none.
bool call_named(const std::string& word, Call* call);
// True if the outcome leaves the actor holding a handle.
bool holds_handle(Outcome outcome);

// What one actor did in a schedule. Times are indices of the schedule's
// transitions; -1 where it did not happen.
struct ActorHistory {
    Call call = Call::create;
    int started = -1;   // the transition that first resumed it
    int returned = -1;  // the transition in which its call returned
    int killed = -1;    // the transition that killed it
    Outcome outcome = Outcome::none;
    RegionId setup_region = 0;  // what its setup handle holds
    bool setup_twice = false;   // its setup took a second handle to that region
    RegionId region = 0;        // what its completed call holds
    RegionId place = 0;         // the place an election found (its directory's inode)
    int fault = 0;  // a fault given inside its call (fault.h): a resource's errno, -1 a switch of user; 0 none
};

struct History {
    bool third_holds = false;   // a third process holds `third_region` throughout
    RegionId third_region = 0;  // the third process's region of the actors' name, held or left dead; 0 if none
    ActorHistory actors[2];
};

// True if some one-at-a-time order of the calls and deaths gives the
// outcomes seen, and which processes share a region: an order that keeps
// their real-time order, where a call killed before it returned counts as
// done or not done, and where a region whose last holder let go is never
// joined again. A call that failed under a resource's fault counts as not
// done; a switch of user changes nothing here (the scheduler shows a
// switched create as killed at its return: fault.h).
bool linearizable(const History& history);

}  // namespace explore
