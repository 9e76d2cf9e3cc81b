// The explorer's model, on histories written by hand: each row is what a
// schedule could have seen, and whether some one-at-a-time order of the
// same calls explains it. A model that accepts a wrong row lets the explorer
// pass a broken layer.
#include "model.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <ostream>

namespace {

using explore::ActorHistory;
using explore::Call;
using explore::History;
using explore::Outcome;

// An actor's call that ran from transition `start` to `end` (-1: killed
// inside it at `killed`) and came to `outcome` holding `region`.
ActorHistory call(Call c, int start, int end, Outcome outcome, unsigned long long region = 0, int killed = -1) {
    ActorHistory a;
    a.call = c;
    a.started = start;
    // A call killed inside has end -1, so returned stays -1 just as for a call that never came
    // back; only killed tells the two apart.
    a.returned = end;
    a.killed = killed;
    // Whatever outcome a row passes, a call that did not return reports none, since an actor
    // killed inside its call has no result to give.
    a.outcome = end >= 0 ? outcome : Outcome::none;
    a.region = region;
    return a;
}

// Works on a copy, so it can wrap call() within a row. setup_twice stays false, so a close
// releases the actor's only handle: with region 7 and no other holder, 7 is dead once that close
// is done.
ActorHistory with_setup(ActorHistory a, unsigned long long region) {
    a.setup_region = region;
    return a;
}

// The same call, given a fault (an errno) inside it.
ActorHistory faulted(ActorHistory a, int err) {
    // The fault alone does not make the call fail; the row must also pass Outcome::failed. Without
    // this wrapper fault stays 0, and a failed create then has no excuse.
    a.fault = err;
    return a;
}

struct Row {
    const char* what;
    History history;
    bool explained;
};

// A third region with third_holds false is one whose holder was killed: with false and 5, region 5
// exists but must not be joined, while with true and 5 a create has to join it.
History two(ActorHistory a, ActorHistory b, bool third_holds = false, unsigned long long third = 0) {
    History h;
    h.third_holds = third_holds;
    h.third_region = third;
    h.actors[0] = a;
    h.actors[1] = b;
    return h;
}

// Overlap of the transition ranges decides which orders are allowed. A create over 0 to 3 and one
// over 1 to 5 overlap, so either may come first. A create that returned at 1 comes before an open
// started at 2, so that open cannot find nothing. Region numbers stand for inodes, and 0 means
// none.
const Row rows[] = {
    {"one create makes, the other joins it",
     two(call(Call::create, 0, 3, Outcome::fresh, 7), call(Call::create, 1, 5, Outcome::existing, 7)), true},
    {"two creates each make a region of one name",
     two(call(Call::create, 0, 3, Outcome::fresh, 7), call(Call::create, 1, 5, Outcome::fresh, 8)), false},
    {"a create joins a region other than the one made",
     two(call(Call::create, 0, 3, Outcome::fresh, 7), call(Call::create, 1, 5, Outcome::existing, 8)), false},
    {"an open beside a create finds nothing",
     two(call(Call::create, 0, 3, Outcome::fresh, 7), call(Call::open, 1, 2, Outcome::failed)), true},
    {"an open after a create returned finds nothing",
     two(call(Call::create, 0, 1, Outcome::fresh, 7), call(Call::open, 2, 4, Outcome::failed)), false},
    {"a create after the last holder let go joins its region",
     two(with_setup(call(Call::close, 0, 1, Outcome::closed), 7), call(Call::create, 2, 4, Outcome::existing, 7)),
     false},
    {"a create after the last holder let go makes a new one",
     two(with_setup(call(Call::close, 0, 1, Outcome::closed), 7), call(Call::create, 2, 4, Outcome::fresh, 9)), true},
    {"a create beside a release joins the region being released",
     two(with_setup(call(Call::close, 0, 3, Outcome::closed), 7), call(Call::create, 1, 2, Outcome::existing, 7)),
     true},
    {"an open beside a holder finds its region",
     two(with_setup(ActorHistory{}, 7), call(Call::open, 2, 3, Outcome::opened, 7)), true},
    {"an open after the last holder was killed finds its region",
     two(with_setup(call(Call::close, 1, -1, Outcome::none, 0, 1), 7), call(Call::open, 2, 3, Outcome::opened, 7)),
     false},
    {"a create killed before it returned made the region an open joins",
     two(call(Call::create, 0, -1, Outcome::none, 0, 2), call(Call::open, 1, 3, Outcome::opened, 9)), true},
    {"a create beside a third holder makes a region of its own",
     two(call(Call::create, 0, 2, Outcome::fresh, 9), call(Call::open, 1, 3, Outcome::opened, 5), true, 5), false},
    {"a create beside a third holder joins it",
     two(call(Call::create, 0, 2, Outcome::existing, 5), call(Call::open, 1, 3, Outcome::opened, 5), true, 5), true},
    {"an open joins a killed holder's dead region",
     two(call(Call::create, 0, 2, Outcome::fresh, 9), call(Call::open, 1, 3, Outcome::opened, 5), false, 5), false},
    {"an open beside a create after a killed holder joins the new region",
     two(call(Call::create, 0, 2, Outcome::fresh, 9), call(Call::open, 1, 3, Outcome::opened, 9), false, 5), true},
    {"a create that failed under a fault, and an open after it that finds nothing",
     two(faulted(call(Call::create, 0, 1, Outcome::failed), ENOMEM), call(Call::open, 2, 3, Outcome::failed)), true},
    {"a create that failed under a fault made the region an open finds",
     two(faulted(call(Call::create, 0, 1, Outcome::failed), ENOMEM), call(Call::open, 2, 3, Outcome::opened, 9)),
     false},
    {"a create that failed with no fault",
     two(call(Call::create, 0, 1, Outcome::failed), call(Call::open, 2, 3, Outcome::failed)), false},
};

// Names a row in test output.
void PrintTo(const Row& row, std::ostream* os) { *os << row.what; }

class ModelTest : public testing::TestWithParam<Row> {};

TEST_P(ModelTest, ExplainsExactlyTheHistoriesOfSomeOrder) {
    // Rows marked false catch a model that accepts too much, rows marked true one that rejects too
    // much; keep both kinds when adding rows.
    EXPECT_EQ(explore::linearizable(GetParam().history), GetParam().explained) << GetParam().what;
}

// Tests are numbered by their position in rows, so a row inserted in the middle renumbers those
// after it.
INSTANTIATE_TEST_SUITE_P(Histories, ModelTest, testing::ValuesIn(rows));

TEST(ModelWords, EveryOutcomeReadsBackAsItself) {
    // A word that outcome_named does not know comes back as none, and two outcomes sharing one
    // word cannot both read back, so either mistake fails here.
    for (const Outcome o :
         {Outcome::fresh, Outcome::existing, Outcome::opened, Outcome::closed, Outcome::failed, Outcome::dirty}) {
        EXPECT_EQ(explore::outcome_named(explore::word_for(o)), o);
    }
    EXPECT_EQ(explore::outcome_named("bogus"), Outcome::none);
}

}  // namespace
