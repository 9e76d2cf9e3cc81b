// The one-at-a-time model of model.h.
#include "model.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <vector>

namespace explore {
namespace {

// One table serves both directions: word_for looks up by outcome and outcome_named by word, so a
// new outcome needs only a row here. Outcome::none has no row; both functions fall back to it when
// nothing matches.
struct Named {
    Outcome outcome;
    const char* word;
};

constexpr Named outcome_words[] = {
    {Outcome::fresh, "fresh"},     {Outcome::existing, "existing"}, {Outcome::opened, "opened"},
    {Outcome::closed, "closed"},   {Outcome::failed, "failed"},     {Outcome::dirty, "dirty"},
    {Outcome::elected, "elected"},
};

// One call or one death, placed in time.
struct Event {
    // Index into History::actors and Model::holds, 0 or 1.
    int actor;
    // A death is a single moment: its start and end are both the step of the kill.
    bool death;
    int start;
    int end;  // -1 while still in the call when killed
};

// Regions are numbered as RegionIds; a region made by a call that was killed
// before reporting gets a number of its own below zero, bound to a RegionId
// when some other call is seen holding it.
using ModelRegion = long long;

struct Model {
    bool live = false;
    // Means something only while live is true; drop leaves the old value behind.
    ModelRegion live_region = 0;
    std::map<int, ModelRegion> holds[2];  // 0, 2: the setup's handles, 1: the call's handle

    // Counts handles, not actors, so one actor with two setup handles counts twice. The third
    // holder adds one whatever region is asked about, so with it the count never reaches 0 and the
    // region stays live.
    int holder_count(ModelRegion region, bool third) const {
        int n = third ? 1 : 0;
        for (const auto& h : holds) {
            for (const auto& [slot, r] : h) n += r == region ? 1 : 0;
        }
        return n;
    }
};

// Checks each pair of the proposed order. With calls at 1..3 and 5..7, placing the second first is
// refused as 3 < 5; calls at 1..5 and 3..7 overlap, so either order passes. An end of -1 sets no
// limit.
bool respects_real_time(const std::vector<Event>& events, const std::vector<std::size_t>& order) {
    for (std::size_t x = 0; x < order.size(); ++x) {
        for (std::size_t y = x + 1; y < order.size(); ++y) {
            const Event& later = events[order[x]];
            const Event& earlier = events[order[y]];
            // `earlier` is placed after `later`: wrong if it ended before `later` began.
            if (earlier.end >= 0 && earlier.end < later.start) return false;
            // A process's own call comes before its death.
            if (later.actor == earlier.actor && later.death && !earlier.death) return false;
        }
    }
    return true;
}

// Runs the events one by one on a new Model and refuses the order at the first returned call whose
// outcome or region differs from what the model gives.
bool replays(const History& h, const std::vector<Event>& events, const std::vector<std::size_t>& order) {
    Model m;
    std::map<ModelRegion, RegionId> bound;
    ModelRegion next_new = -1;
    if (h.third_holds) {
        m.live = true;
        m.live_region = static_cast<ModelRegion>(h.third_region);
    }
    for (int i = 0; i < 2; ++i) {
        if (h.actors[i].setup_region != 0) {
            m.holds[i][0] = static_cast<ModelRegion>(h.actors[i].setup_region);
            if (h.actors[i].setup_twice) m.holds[i][2] = m.holds[i][0];
            m.live = true;
            m.live_region = static_cast<ModelRegion>(h.actors[i].setup_region);
        }
    }
    // A positive region must equal the id seen. One below zero takes the first id it is seen with:
    // if a killed create made -1 and an open reports 7, -1 is bound to 7 from then on.
    auto same = [&](ModelRegion region, RegionId seen) {
        if (region > 0) return static_cast<RegionId>(region) == seen;
        const auto it = bound.find(region);
        if (it != bound.end()) return it->second == seen;
        bound[region] = seen;
        return true;
    };
    // An empty slot is ignored, which lets a death drop all three without asking which are held.
    // The handle is erased before counting, so the region ends with its last holder.
    auto drop = [&](int actor, int slot) {
        const auto it = m.holds[actor].find(slot);
        if (it == m.holds[actor].end()) return;
        const ModelRegion region = it->second;
        m.holds[actor].erase(it);
        if (m.live && m.live_region == region && m.holder_count(region, h.third_holds) == 0) m.live = false;
    };
    for (const std::size_t e : order) {
        const Event& ev = events[e];
        const ActorHistory& a = h.actors[ev.actor];
        if (ev.death) {
            drop(ev.actor, 0);
            drop(ev.actor, 1);
            drop(ev.actor, 2);
            continue;
        }
        // A call killed before returning still changes the model, but has no result to compare.
        const bool observed = ev.end >= 0;
        Outcome outcome = Outcome::failed;
        if (a.call == Call::wander) {
            outcome = Outcome::failed;  // another name's: nothing of this one's changes
        } else if (a.call == Call::close) {
            // With two setup handles the second is closed and slot 0 keeps the region live.
            drop(ev.actor, a.setup_twice ? 2 : 0);
            outcome = Outcome::closed;
        } else if (m.live) {
            outcome = a.call == Call::create ? Outcome::existing : Outcome::opened;
            m.holds[ev.actor][1] = m.live_region;
            if (observed && !same(m.live_region, a.region)) return false;
        } else if (a.call == Call::create) {
            outcome = Outcome::fresh;
            const ModelRegion region = observed ? static_cast<ModelRegion>(a.region) : next_new--;
            m.live = true;
            m.live_region = region;
            m.holds[ev.actor][1] = region;
        }
        if (observed && outcome != a.outcome) return false;
    }
    // A region made in the schedule is none of those that existed before it.
    for (const auto& [region, seen] : bound) {
        if (seen == h.third_region || seen == h.actors[0].setup_region || seen == h.actors[1].setup_region) {
            return false;
        }
    }
    return true;
}

}  // namespace

const char* word_for(Outcome outcome) {
    for (const Named& n : outcome_words) {
        if (n.outcome == outcome) return n.word;
    }
    return "none";
}

Outcome outcome_named(const std::string& word) {
    for (const Named& n : outcome_words) {
        if (word == n.word) return n.outcome;
    }
    return Outcome::none;
}

// Leaves *call untouched when the word is unknown.
bool call_named(const std::string& word, Call* call) {
    if (word == "create")
        *call = Call::create;
    else if (word == "open")
        *call = Call::open;
    else if (word == "close")
        *call = Call::close;
    else if (word == "elect")
        *call = Call::elect;
    else if (word == "wander")
        *call = Call::wander;
    else
        return false;
    return true;
}

bool holds_handle(Outcome outcome) {
    return outcome == Outcome::fresh || outcome == Outcome::existing || outcome == Outcome::opened;
}

// Searches for any order of calls and deaths that respects real time and replays to the reported
// results. At worst both actors die in their calls: four events, and 2 + 6 + 6 + 24 = 38 orders
// over the four variants.
bool linearizable(const History& history) {
    std::vector<Event> events;
    std::vector<std::size_t> killed_in_call;
    for (int i = 0; i < 2; ++i) {
        const ActorHistory& a = history.actors[i];
        if (a.started < 0) continue;
        if (a.fault > 0 && a.outcome == Outcome::failed) continue;  // short of a resource, it changed nothing
        const bool returned = a.returned >= 0;
        if (returned || a.killed >= 0) events.push_back({i, false, a.started, returned ? a.returned : -1});
        if (a.killed >= 0) events.push_back({i, true, a.killed, a.killed});
        // The death was just pushed, so the call sits two from the end.
        if (!returned && a.killed >= 0) killed_in_call.push_back(events.size() - 2);
    }
    // A killed call may have taken effect or not: try both.
    const std::size_t variants = std::size_t{1} << killed_in_call.size();
    for (std::size_t v = 0; v < variants; ++v) {
        std::vector<Event> chosen;
        for (std::size_t e = 0; e < events.size(); ++e) {
            bool dropped = false;
            for (std::size_t k = 0; k < killed_in_call.size(); ++k) {
                // Bit k of v set keeps killed call k; clear, it never took effect. Its death stays
                // in either way.
                if (killed_in_call[k] == e && ((v >> k) & 1) == 0) dropped = true;
            }
            if (!dropped) chosen.push_back(events[e]);
        }
        std::vector<std::size_t> order(chosen.size());
        // next_permutation visits every order only when it starts from the sorted one. With no
        // events the loop body still runs once, on an empty order.
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        do {
            if (respects_real_time(chosen, order) && replays(history, chosen, order)) return true;
        } while (std::next_permutation(order.begin(), order.end()));
    }
    return false;
}

}  // namespace explore
