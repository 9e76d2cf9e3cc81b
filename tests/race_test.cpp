// The races between processes on one name, each forced deterministically: a
// process of the paused build stops itself at an exact step of a call, the
// test runs other processes against that moment, then resumes or kills it.
#include "regions.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace testing_support;

// Every test of this program in places of its own.
[[maybe_unused]] ::testing::Environment* const places = ::testing::AddGlobalTestEnvironment(new OwnPlaces);
using std::chrono::milliseconds;

const std::string bin = DEPOT_NATIVE_DIR;
const std::string paused_bin = bin + "/paused";

// A helper of the paused build that will stop at `step`.
Process helper_pausing_at(const std::string& step, const std::vector<std::string>& args) {
    std::vector<std::string> argv{paused_bin + "/region_helper"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Process::start(argv, pausing_at(step));
}

// The same, once it has stopped there.
Process stopped_at(const std::string& step, const std::vector<std::string>& args) {
    Process p = helper_pausing_at(step, args);
    EXPECT_TRUE(p.wait_stopped(milliseconds(5000))) << "never reached " << step;
    return p;
}

// A helper of the paused build holding `name`, a region it made, and that
// will stop at `step` once it lets go.
Process holder_pausing_at(const std::string& step, const std::string& name) {
    Process holder = helper_pausing_at(step, {"make", "256", "0x61", name});
    EXPECT_EQ(holder.read_line(milliseconds(5000)), "ready\n");
    return holder;
}

// The same, told to let go, once it has stopped at `step` of its release.
Process last_holder_stopped_at(const std::string& step, const std::string& name) {
    Process last = holder_pausing_at(step, name);
    last.close_input();
    EXPECT_TRUE(last.wait_stopped(milliseconds(5000))) << "never reached " << step;
    return last;
}

void kill_now(Process& p) {
    p.kill(SIGKILL);
    EXPECT_EQ(p.wait(milliseconds(5000)).status, 128 + SIGKILL);
}

void release(Process& helper) {
    helper.close_input();
    const Result r = helper.wait(milliseconds(10000));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

void expect_named(const std::string& name, char byte) {
    const Result r = dump(bin, name);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, hex_of(byte));
}

// No region has the name: a lookup finds none, and clears what a dead one
// left, its directory too.
void expect_absent(const std::string& name) {
    const Result r = dump(bin, name);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "OpenFileMappingA failed: error 2\n");
    EXPECT_FALSE(exists(region_dir(name))) << "left behind";
}

// Nothing is left in the place once a few more calls have walked it: no
// region, and no building of a builder that died.
void expect_place_emptied() {
    for (int i = 0; i < 4; ++i) (void)dump(bin, unique_name("walker"));
    EXPECT_EQ(place_listing(geteuid()), "");
}

// A create of `name` makes a fresh, zero-filled region, which goes with its
// last handle.
void expect_fresh_region(const std::string& name) {
    Process fresh = start_helper(bin, {"make", "256", "-", name});
    expect_named(name, '\0');
    release(fresh);
    expect_absent(name);
}

// An opener that found the file just before its last holder let go must not
// take the dead region, nor disturb the new region made under the name since.
TEST(Race, OpenerAgainstLastReleaserAndNextCreator) {
    const std::string name = unique_name("opener");
    // Another region keeps the user's directory in place throughout.
    Process anchor = start_helper(bin, {"make", "256", "-", unique_name("anchor")});
    Process old_region = start_helper(bin, {"make", "256", "0x61", name});
    Process opener = stopped_at("join:opened", {"hold", name});
    release(old_region);
    Process new_region = start_helper(bin, {"make", "256", "0x62", name});

    opener.resume();
    const Result r = opener.wait(milliseconds(10000));
    EXPECT_EQ(r.status, 2) << "the region it found was dead: " << r.out;
    EXPECT_EQ(r.err, "OpenFileMappingA failed: error 2\n");
    expect_named(name, 'b');
    release(new_region);
    expect_absent(name);
    release(anchor);
}

// A joiner that has seen a live holder, and is stopped before its own lock,
// finds the region gone if that holder releases entirely meanwhile: it never
// takes the dead region. Stopped once its lock is held, it keeps the region
// alive through the holder's release.
TEST(Race, JoinerAgainstLastReleaser) {
    {
        SCOPED_TRACE("stopped before its lock");
        const std::string name = unique_name("joiner");
        Process holder = start_helper(bin, {"make", "256", "0x61", name});
        Process joiner = stopped_at("join:lock", {"hold", name});
        release(holder);
        joiner.resume();
        const Result r = joiner.wait(milliseconds(10000));
        EXPECT_EQ(r.status, 2) << "joined a region whose last holder had let go: " << r.out;
        EXPECT_EQ(r.err, "OpenFileMappingA failed: error 2\n");
        expect_absent(name);
    }
    {
        SCOPED_TRACE("stopped with its lock held");
        const std::string name = unique_name("joiner");
        Process holder = start_helper(bin, {"make", "256", "0x61", name});
        Process joiner = stopped_at("map:mapped", {"hold", name});
        release(holder);
        expect_named(name, 'a');
        joiner.resume();
        EXPECT_EQ(joiner.read_line(milliseconds(5000)), "ready\n");
        expect_named(name, 'a');
        release(joiner);
        expect_absent(name);
    }
}

// An opener that arrives while the last holder is deciding to remove the name
// finds it gone, rather than joining a region about to lose its name.
TEST(Race, OpenerWhileLastReleaserRemovesTheName) {
    const std::string name = unique_name("remover");
    Process holder = holder_pausing_at("release:checked", name);
    holder.close_input();
    ASSERT_TRUE(holder.wait_stopped(milliseconds(5000)));

    Process opener = Process::start({bin + "/region_helper", "hold", name});
    usleep(100000);
    holder.resume();
    const Result r = opener.wait(milliseconds(10000));
    EXPECT_EQ(r.status, 2) << "joined a region that was losing its name: " << r.out;
    EXPECT_EQ(holder.wait(milliseconds(10000)).status, 0);
    expect_absent(name);
}

// A last holder whose region a lookup found unheld, sealed and emptied, the
// lookup stopped before removing the directory, leaves no name behind once
// its release returns: whether its handle's own description decides, or,
// after a fork, one it opens (which finds no data file left).
TEST(Race, LastHolderBehindAStoppedRemoverLeavesNothing) {
    const std::vector<std::string> holders[] = {{"region_helper", "make", "256", "0x61"},
                                                {"stress_worker", "forked-holder"}};
    for (const std::vector<std::string>& how : holders) {
        SCOPED_TRACE(how[0]);
        const std::string name = unique_name("emptied");
        std::vector<std::string> argv{paused_bin + "/" + how[0]};
        argv.insert(argv.end(), how.begin() + 1, how.end());
        argv.push_back(name);
        Process holder = Process::start(argv, pausing_at("release:checked"));
        ASSERT_EQ(holder.read_line(milliseconds(5000)), "ready\n");
        holder.close_input();
        ASSERT_TRUE(holder.wait_stopped(milliseconds(5000)));  // found no holder left
        Process remover = stopped_at("remove:dir", {"hold", name});

        holder.resume();
        EXPECT_EQ(holder.wait(milliseconds(10000)).status, 0);
        EXPECT_FALSE(exists(region_dir(name))) << "the last release returned with its name left";
        remover.resume();
        EXPECT_EQ(remover.wait(milliseconds(10000)).status, 2);
        expect_absent(name);
    }
}

// Two last holders releasing at once: one of them removes the name.
TEST(Race, TwoLastHoldersReleasingAtOnce) {
    const std::string name = unique_name("pair");
    Process first = holder_pausing_at("release:checked", name);
    Process second = start_helper(bin, {"hold", name});
    first.close_input();
    ASSERT_TRUE(first.wait_stopped(milliseconds(5000)));  // saw the second holder
    second.close_input();
    usleep(100000);
    first.resume();
    EXPECT_EQ(first.wait(milliseconds(10000)).status, 0);
    EXPECT_EQ(second.wait(milliseconds(10000)).status, 0);
    EXPECT_FALSE(exists(region_dir(name))) << "both released, nothing may be left";
    expect_absent(name);
}

// A region is invisible until it is complete, and a creator that loses the
// race to publish joins the winner's region.
TEST(Race, CreatorsSeeOnlyCompleteRegionsAndShareOne) {
    for (const char* step : {"build:dir", "build:fifo", "build:data", "publish:rename"}) {
        SCOPED_TRACE(step);
        const std::string name = unique_name("creator");
        Process slow = stopped_at(step, {"make", "256", "-", name});
        expect_absent(name);

        Process fast = start_helper(bin, {"make", "256", "0x62", name});
        slow.resume();
        EXPECT_EQ(slow.read_line(milliseconds(5000)), "ready\n");
        release(fast);
        expect_named(name, 'b');  // the slow creator holds the one region
        release(slow);
        expect_absent(name);
        expect_place_emptied();
    }
}

// A last holder stopped while it removes its dead region (sealed, or part
// of the names already gone) holds no create of the name up: the create
// decides on the region itself, with a seal of its own, and makes a fresh
// region at once. When the stopped remover goes on, or is killed, the new
// region keeps its name and its bytes.
TEST(Race, CreateMeetingAStoppedRemoverMakesAFreshRegionAtOnce) {
    for (const char* step : {"decide:sealed", "remove:fifo", "remove:data", "remove:dir"}) {
        for (const bool killed : {false, true}) {
            SCOPED_TRACE(std::string(step) + (killed ? ", then killed" : ", then resumed"));
            const std::string name = unique_name("sealed");
            Process last = last_holder_stopped_at(step, name);

            const auto began = std::chrono::steady_clock::now();
            Process fresh = start_helper(bin, {"make", "256", "0x62", name});
            EXPECT_LT(std::chrono::steady_clock::now() - began, milliseconds(500)) << "the create waited";
            expect_named(name, 'b');
            if (killed) {
                kill_now(last);
            } else {
                last.resume();
                EXPECT_EQ(last.wait(milliseconds(5000)).status, 0);
            }
            expect_named(name, 'b');  // the stopped remover took nothing of it
            release(fresh);
            expect_absent(name);
        }
    }
}

// A create that opened a region's file just before its last holder removed
// it, and that comes back once another process has made a new region of the
// name, joins the new one at once, while the remover still holds its seal on
// the old file: stopped before its last removal, or done but keeping a view
// of the old region (and so its description of the old file).
TEST(Race, CreateBehindARemovalJoinsTheRegionMadeSince) {
    for (const bool stopped : {true, false}) {
        SCOPED_TRACE(stopped ? "the remover stopped before removing the directory" : "the remover keeping a view");
        const std::string name = unique_name("behind");
        Process first =
            stopped ? holder_pausing_at("remove:dir", name) : start_helper(bin, {"make", "256", "0x61", name});
        Process behind = stopped_at("join:probe", {"make", "256", "0x62", name});
        if (stopped) {
            first.close_input();
            ASSERT_TRUE(first.wait_stopped(milliseconds(5000)));
        } else {
            first.write_input("close\n");
            ASSERT_EQ(first.read_line(milliseconds(5000)), "closed\n");
        }
        Process since = start_helper(bin, {"make", "256", "0x63", name});
        behind.resume();
        EXPECT_EQ(behind.read_line(milliseconds(5000)), "ready\n") << "the create behind the removal failed";
        expect_named(name, 'b');  // it filled the region made since
        release(behind);
        release(since);
        if (stopped) {
            first.resume();
            EXPECT_EQ(first.wait(milliseconds(5000)).status, 0);
        } else {
            release(first);
        }
        expect_absent(name);
    }
}

// A builder killed at any step before its region has a name leaves what it
// built to the walk: a few more calls in the place free it. A builder that
// is only stopped keeps what it built meanwhile, and publishes it when it
// goes on.
TEST(Race, BuilderKilledOrStoppedBeforePublishing) {
    for (const char* step : {"build:dir", "build:fifo", "build:data", "publish:rename"}) {
        SCOPED_TRACE(step);
        const std::string name = unique_name("builder");
        {
            Process killed = stopped_at(step, {"make", "256", "0x61", name});
            kill_now(killed);
            expect_place_emptied();
        }
        Process stopped = stopped_at(step, {"make", "256", "0x61", name});
        for (int i = 0; i < 4; ++i) (void)dump(bin, unique_name("walker"));
        stopped.resume();
        EXPECT_EQ(stopped.read_line(milliseconds(5000)), "ready\n");
        expect_named(name, 'a');
        release(stopped);
        expect_absent(name);
    }
}

// What a call of region_helper ARGS answered, and how long it took: "ready"
// (it holds the region; it is then released), or its last error.
struct Answer {
    std::string what;
    milliseconds took;
};

Answer answer_of(const std::vector<std::string>& args) {
    std::vector<std::string> argv{bin + "/region_helper"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto began = std::chrono::steady_clock::now();
    Process p = Process::start(argv);
    std::string what = p.read_line(milliseconds(10000));
    const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - began);
    p.close_input();
    const Result r = p.wait(milliseconds(10000));
    if (what != "ready\n") what = r.err;
    return {what, took};
}

// No call waits for a stopped process: with a third process stopped at
// any step of its create of a new region, or of its release as the last
// holder, an open and then a create of the name each answer at once, as if
// the stopped call came first or last.
TEST(Race, NoCallWaitsForAStoppedProcess) {
    const std::string none = "OpenFileMappingA failed: error 2\n";
    const std::string ready = "ready\n";
    struct Case {
        const char* step;
        bool releasing;
        std::string open;
    };
    const Case cases[] = {
        {"create:start", false, none},   {"build:dir", false, none},      {"build:fifo", false, none},
        {"build:data", false, none},     {"publish:rename", false, none}, {"release:leave", true, ready},
        {"release:checked", true, none}, {"decide:announce", true, none}, {"decide:seal", true, none},
        {"decide:sealed", true, none},   {"remove:fifo", true, none},     {"remove:data", true, none},
        {"remove:dir", true, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.releasing ? "a last holder stopped at " : "a creator stopped at ") + c.step);
        const std::string name = unique_name("stopped");
        Process third =
            c.releasing ? last_holder_stopped_at(c.step, name) : stopped_at(c.step, {"make", "256", "-", name});
        const Answer opened = answer_of({"hold", name});
        EXPECT_EQ(opened.what, c.open);
        EXPECT_LT(opened.took, milliseconds(500)) << "the open waited";
        const Answer created = answer_of({"make", "256", "-", name});
        EXPECT_EQ(created.what, ready);
        EXPECT_LT(created.took, milliseconds(500)) << "the create waited";
        third.resume();
        if (c.releasing) {
            EXPECT_EQ(third.wait(milliseconds(5000)).status, 0);
        } else {
            EXPECT_EQ(third.read_line(milliseconds(5000)), ready);
            release(third);
        }
        expect_absent(name);
    }
}

// Whatever step a process dies at, the region it leaves is never taken for a
// live one, and the next lookup clears what is left.
TEST(Race, DeathAtAnyStepLeavesNothingLive) {
    struct Case {
        const char* step;
        std::vector<std::string> args;
        bool with_holder;
    };
    const std::vector<Case> cases = {
        {"create:start", {"make", "256", "0x61"}, false},
        {"build:dir", {"make", "256", "0x61"}, false},
        {"build:fifo", {"make", "256", "0x61"}, false},
        {"build:data", {"make", "256", "0x61"}, false},
        {"publish:rename", {"make", "256", "0x61"}, false},
        {"map:mapped", {"make", "256", "0x61"}, false},
        {"join:opened", {"make", "256", "0x61"}, true},
        {"join:probe", {"make", "256", "0x61"}, true},
        {"join:lock", {"hold"}, true},
        {"join:held", {"hold"}, true},
        {"open:start", {"hold"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        const std::string name = unique_name("death");
        std::vector<std::string> args = c.args;
        args.push_back(name);
        std::optional<Process> holder;
        if (c.with_holder) holder.emplace(start_helper(bin, {"make", "256", "0x7a", name}));
        Process victim = stopped_at(c.step, args);
        kill_now(victim);
        if (c.with_holder) {
            expect_named(name, 'z');
            release(*holder);
        }
        expect_absent(name);
        expect_fresh_region(name);
        expect_place_emptied();
    }
}

// A last holder killed at any step of removing the names it found dead
// leaves nothing live either: the next lookup finishes the removal.
TEST(Race, DeathWhileRemovingLeavesNothingLive) {
    for (const char* step :
         {"decide:announce", "decide:seal", "decide:sealed", "remove:fifo", "remove:data", "remove:dir"}) {
        SCOPED_TRACE(step);
        const std::string name = unique_name("removing");
        Process last = last_holder_stopped_at(step, name);
        kill_now(last);
        expect_absent(name);
        expect_fresh_region(name);
    }
}

// A last holder killed between removing its region's two names (the FIFO,
// then the data file) leaves nothing that later calls do not remove, and a
// process that saw the region held just before gets no handle to it: an
// open finds no region, a create makes a fresh one.
TEST(Race, LastHolderKilledBetweenItsTwoRemovals) {
    for (const bool create : {false, true}) {
        SCOPED_TRACE(create ? "a create saw it held" : "an open saw it held");
        const std::string name = unique_name("half-removed");
        Process last = holder_pausing_at("remove:data", name);
        const std::vector<std::string> args =
            create ? std::vector<std::string>{"make", "256", "-", name} : std::vector<std::string>{"hold", name};
        Process joiner = stopped_at("join:lock", args);

        last.close_input();
        ASSERT_TRUE(last.wait_stopped(milliseconds(5000)));
        kill_now(last);
        joiner.resume();
        if (create) {
            EXPECT_EQ(joiner.read_line(milliseconds(5000)), "ready\n");
            expect_named(name, '\0');
            release(joiner);
        } else {
            const Result r = joiner.wait(milliseconds(5000));
            EXPECT_EQ(r.status, 2) << "joined a region with no name";
            EXPECT_EQ(r.err, "OpenFileMappingA failed: error 2\n");
        }
        expect_absent(name);
    }
}

}  // namespace

namespace {

// Runs "stress_worker ARGS..." from the paused build, each of its threads
// that reaches the layer's step `step` held there for `ms` milliseconds.
Result run_held_at(const std::string& step, int ms, const std::vector<std::string>& args) {
    Limits held;
    held.environment = {"LAYER_DELAY_AT=" + step + ":" + std::to_string(ms)};
    std::vector<std::string> argv{paused_bin + "/stress_worker"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, milliseconds(10000), held);
}

// Threads of one process: a view mapped through a handle that another thread
// closes meanwhile shows that handle's region, or is refused; never the
// region a new handle got in between, and no hold outlives every handle. The
// mapping thread is held inside its call for 200 ms while the other closes
// the handle and makes a second region.
TEST(Race, ViewMappedWhileItsHandleIsClosedShowsItsOwnRegion) {
    const std::string name = unique_name("map-race");
    const Result r = run_held_at("map:found", 200, {"map-race", name});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == "view shows A\ngone\n" || r.out == "refused error 6\ngone\n") << r.out;
    expect_absent(name);
    expect_absent(name + "-b");
}

// A program that ends while another of its threads is inside a call: the
// library's destructor frees nothing under that call and waits for nothing
// (U1), so the program ends as it asked, the call never going on from where
// it is held (map:found, the handle table held) to its next step; what the
// ended program held is gone at the next lookup.
TEST(Race, ProgramEndingDuringACallEndsAtOnceAndFreesNothingUnderIt) {
    const std::string name = unique_name("exit-in-call");
    Limits held;
    held.environment = {"LAYER_DELAY_AT=map:found:5000", "LAYER_LIST_STEPS=1"};
    const Result r = run({paused_bin + "/stress_worker", "exit-in-call", name}, milliseconds(20000), held);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("step map:found\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("step map:mapped\n"), std::string::npos) << "the call went on under the unload: " << r.out;
    expect_absent(name);
}

// A child forked while another thread of its parent walks the place has a
// walk of its own to take, free: the fork waits for the walk (the fork
// handlers take its lock), and the child's calls each take their step, so
// that as many of them as the place holds dead regions free them all.
TEST(Race, ChildForkedDuringAWalkWalksOn) {
    constexpr int dead = 5;
    std::vector<Process> holders;
    for (int i = 0; i < dead; ++i) {
        holders.push_back(start_helper(bin, {"make", "256", "-", unique_name("walked-" + std::to_string(i))}));
    }
    for (Process& holder : holders) kill_now(holder);
    // The parent's thread takes one step, its child the rest.
    const Result r = run_held_at("walk:next", 300, {"fork-in-walk", unique_name("nowhere"), std::to_string(dead)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(place_listing(geteuid()), "") << "the child's calls did not walk";
}

// A child forked while another thread of its parent is inside a call has
// either the call's handle or nothing of it, and can still use the handles
// it has; once it has closed every handle it has, it holds nothing. The
// thread is held at every step its call passes, in turn, as the paused
// build lists them: a view mapped (the handle table held), an open and a
// create of a name another process holds or of a new one (every step up to
// its new read end, before the handle is published), a second handle to a
// region the process holds (the handle table held, the handle found and
// not yet given), and a last close (every step of its release, the handle
// taken and its descriptors closed or not yet).
struct ForkCall {
    const char* call;
    bool held_by_another;
    const char* with_the_handle;  // what the child says when it has the call's handle
};

const ForkCall fork_calls[] = {
    {"map", false, "child holds 3, mapped and closed, then 0\n"},
    {"open", true, "child holds 3, then 0\n"},
    {"reopen", false, "child holds 3, then 0\n"},
    {"create", false, "child holds 3, then 0\n"},
    {"create", true, "child holds 3, then 0\n"},
    {"close", false, "child holds 3, then 0\n"},
};

// Every step the call passes, in order, once each, as the paused build
// lists them.
std::vector<std::string> steps_of(const std::string& call, const std::string& name) {
    Limits listing;
    listing.environment = {"LAYER_LIST_STEPS=1"};
    const Result r = run({paused_bin + "/stress_worker", "steps-of", name, call}, milliseconds(10000), listing);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> steps;
    bool inside = false;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        if (line == "call" || line == "end") inside = line == "call";
        if (!inside || line.rfind("step ", 0) != 0) continue;
        const std::string step = line.substr(5);
        if (std::find(steps.begin(), steps.end(), step) == steps.end()) steps.push_back(step);
    }
    return steps;
}

TEST(Race, ChildForkedDuringACallHasItsHandleOrNothingOfIt) {
    for (const ForkCall& c : fork_calls) {
        const std::string name = unique_name(std::string("fork-in-") + c.call);
        std::optional<Process> holder;
        if (c.held_by_another) holder.emplace(start_helper(bin, {"make", "256", "-", name}));
        const std::vector<std::string> steps = steps_of(c.call, name);
        EXPECT_FALSE(steps.empty()) << c.call << " passes no step";
        for (const std::string& step : steps) {
            SCOPED_TRACE(std::string(c.call) + " at " + step + (c.held_by_another ? ", held by another" : ""));
            const Result r = run_held_at(step, 300, {"fork-in-call", name, c.call});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(r.out == "child holds 0, then 0\n" || r.out == c.with_the_handle) << r.out;
            if (std::string(c.call) == "map" || std::string(c.call) == "reopen") {
                EXPECT_EQ(r.out, c.with_the_handle) << "the child lost the handle its parent had before the call";
            }
        }
        if (holder) release(*holder);
        expect_absent(name);
    }
}

}  // namespace
