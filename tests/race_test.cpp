// The races between processes on one name, each forced deterministically: a
// process of the paused build stops itself at an exact step of a call, the
// test runs other processes against that moment, then resumes or kills it.
#include "regions.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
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
// left, its FIFO too.
void expect_absent(const std::string& name) {
    const std::string fifo = liveness_fifo(name);
    const Result r = dump(bin, name);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "OpenFileMappingA failed: error 2\n");
    EXPECT_FALSE(exists(region_file(name))) << "left behind";
    if (!fifo.empty()) {
        EXPECT_FALSE(exists(fifo)) << "its FIFO left behind";
    }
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
        Process joiner = stopped_at("join:checked", {"hold", name});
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
    EXPECT_FALSE(exists(region_file(name))) << "both released, nothing may be left";
    expect_absent(name);
}

// A region is invisible until it is complete, and a creator that loses the
// race to publish joins the winner's region.
TEST(Race, CreatorsSeeOnlyCompleteRegionsAndShareOne) {
    for (const char* step : {"publish:made", "publish:locked"}) {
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
    }
}

// A creator stopped after publishing its region but before making it live
// holds no one up: an open finds no region, as if it came first, and another
// creator makes the region live itself and joins it at once. The region is
// the first creator's, whether that creator then goes on or is killed.
TEST(Race, CreatorStoppedBeforeItsRegionIsLiveHoldsNoOneUp) {
    struct Case {
        const char* step;
        bool killed;
    };
    for (const Case c : {Case{"publish:settle", false}, Case{"publish:live", false}, Case{"publish:live", true}}) {
        SCOPED_TRACE(std::string(c.step) + (c.killed ? ", then killed" : ", then resumed"));
        const std::string name = unique_name("unmade");
        Process slow = stopped_at(c.step, {"make", "256", "-", name});
        const Result r = dump(bin, name);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "OpenFileMappingA failed: error 2\n");
        EXPECT_TRUE(exists(region_file(name))) << "an open took a region still being made";

        Process fast = start_helper(bin, {"make", "256", "0x62", name});  // at once, or it fails
        if (c.killed) {
            kill_now(slow);
        } else {
            slow.resume();
            EXPECT_EQ(slow.read_line(milliseconds(5000)), "ready\n");
            release(slow);
        }
        expect_named(name, 'b');  // the one region, filled by the second creator
        release(fast);
        expect_absent(name);
    }
}

// A last holder stopped while it removes its dead region (it has sealed the
// file) holds a create of the name up for a second at most: the create then
// fails with ERROR_TIMEOUT. Once the remover goes on or is killed, a create
// makes a fresh region at once.
TEST(Race, CreateWaitsForAStoppedRemoverASecondAtMost) {
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "remover killed" : "remover resumed");
        const std::string name = unique_name("sealed");
        Process last = last_holder_stopped_at("decide:sealed", name);

        const auto began = std::chrono::steady_clock::now();
        const Result r = run({bin + "/region_helper", "make", "256", "-", name}, milliseconds(10000));
        const auto waited = std::chrono::steady_clock::now() - began;
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "CreateFileMappingA failed: error 1460\n");
        EXPECT_GE(waited, milliseconds(1000));
        EXPECT_LT(waited, milliseconds(5000)) << "the wait has no bound";

        if (killed) {
            kill_now(last);
        } else {
            last.resume();
            EXPECT_EQ(last.wait(milliseconds(5000)).status, 0);
        }
        expect_fresh_region(name);
    }
}

// A create that met a region being made, and then found its creator killed
// and the region found dead by a third process, makes a fresh region of its
// own: it never joins the dead file, and removes the FIFO it made for it.
// The third process (an open) has finished, or holds its seal, before or
// after removing the names, while the create goes on.
TEST(Race, CreateThatMetAnUnmadeRegionWhoseCreatorDied) {
    for (const char* step : {"", "decide:sealed", "remove:done"}) {
        SCOPED_TRACE(*step == '\0' ? "the decider has finished" : std::string("the decider holds at ") + step);
        const std::string name = unique_name("orphan");
        Process creator = stopped_at("publish:live", {"make", "256", "-", name});
        const std::string fifo = liveness_fifo(name);
        Process helper = stopped_at("join:unmade", {"make", "256", "0x62", name});
        kill_now(creator);

        std::optional<Process> decider;
        if (*step == '\0') {
            EXPECT_EQ(dump(bin, name).status, 2);
        } else {
            decider.emplace(stopped_at(step, {"hold", name}));
        }
        helper.resume();
        if (decider) {
            usleep(100000);
            decider->resume();
            EXPECT_EQ(decider->wait(milliseconds(5000)).status, 2);
        }
        EXPECT_EQ(helper.read_line(milliseconds(5000)), "ready\n");
        expect_named(name, 'b');
        release(helper);
        expect_absent(name);
        EXPECT_FALSE(exists(fifo)) << "the FIFO made for the dead file was left behind";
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

// No call waits for a stopped process: with a third process stopped at a
// step of its create of a new region, or of its release as the last holder,
// an open and then a create of the name each answer at once, as if the
// stopped call came first or last. The one exception is a create that meets
// a remover's seal: it waits a second, then fails with ERROR_TIMEOUT.
TEST(Race, NoCallWaitsForAStoppedProcess) {
    const std::string none = "OpenFileMappingA failed: error 2\n";
    const std::string ready = "ready\n";
    const std::string timeout = "CreateFileMappingA failed: error 1460\n";
    struct Case {
        const char* step;
        bool releasing;
        std::string open;
        std::string create;
    };
    const Case cases[] = {
        {"create:start", false, none, ready},   {"publish:made", false, none, ready},
        {"publish:locked", false, none, ready}, {"publish:linked", false, none, ready},
        {"publish:settle", false, none, ready}, {"publish:live", false, none, ready},
        {"join:held", false, ready, ready},     {"release:leave", true, ready, ready},
        {"release:checked", true, none, ready}, {"decide:announce", true, none, ready},
        {"decide:seal", true, none, ready},     {"decide:sealed", true, none, timeout},
        {"remove:unlink", true, none, timeout}, {"remove:name", true, none, timeout},
        {"remove:done", true, none, ready},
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
        EXPECT_EQ(created.what, c.create);
        if (c.create == timeout) {
            EXPECT_GE(created.took, milliseconds(1000));
            EXPECT_LT(created.took, milliseconds(3000)) << "the wait has no bound";
        } else {
            EXPECT_LT(created.took, milliseconds(500)) << "the create waited";
        }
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
        {"publish:made", {"make", "256", "0x61"}, false},
        {"publish:locked", {"make", "256", "0x61"}, false},
        {"publish:linked", {"make", "256", "0x61"}, false},
        {"publish:settle", {"make", "256", "0x61"}, false},
        {"publish:live", {"make", "256", "0x61"}, false},
        {"map:mapped", {"make", "256", "0x61"}, false},
        {"join:opened", {"make", "256", "0x61"}, true},
        {"join:checked", {"hold"}, true},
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
    }
}

// A last holder killed at any step of removing the names it found dead
// leaves nothing live either: the next lookup finishes the removal.
TEST(Race, DeathWhileRemovingLeavesNothingLive) {
    for (const char* step : {"decide:announce", "decide:seal", "decide:sealed", "remove:name", "remove:done"}) {
        SCOPED_TRACE(step);
        const std::string name = unique_name("removing");
        Process last = last_holder_stopped_at(step, name);
        kill_now(last);
        expect_absent(name);
        expect_fresh_region(name);
    }
}

// A last holder killed between removing its region's two names (the FIFO's,
// then the file's) leaves nothing that later calls do not remove, its FIFO
// included, and a process that saw the region held just before gets no
// handle to it: an open finds no region, a create makes a fresh one.
TEST(Race, LastHolderKilledBetweenItsTwoRemovals) {
    for (const bool create : {false, true}) {
        SCOPED_TRACE(create ? "a create saw it held" : "an open saw it held");
        const std::string name = unique_name("half-removed");
        Process last = holder_pausing_at("remove:name", name);
        const std::string fifo = liveness_fifo(name);
        const std::vector<std::string> args =
            create ? std::vector<std::string>{"make", "256", "-", name} : std::vector<std::string>{"hold", name};
        Process joiner = stopped_at("join:checked", args);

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
        EXPECT_FALSE(exists(fifo)) << "the dead region's FIFO was left behind";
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

// A child forked while another thread of its parent is inside a call has
// either the call's handle or nothing of it, and can still use the handles
// it has: the thread is held at each step of its call in turn (map: holding
// the handle table; open and create, of a name another process holds or of
// a new one: every step up to holding its new read end, before the handle
// is published; close, as the last holder: every step of its release, the
// handle taken and its descriptors closed or not yet).
struct ForkRow {
    const char* call;
    const char* step;
    bool held_by_another;
    const char* child;
};

constexpr const char* holds_none = "child holds 0\n";

const ForkRow fork_rows[] = {
    {"map", "map:found", false, "child holds 3, mapped and closed\n"},
    {"open", "open:start", true, holds_none},
    {"open", "open:lookup", true, holds_none},
    {"open", "join:opened", true, holds_none},
    {"open", "join:checked", true, holds_none},
    {"open", "join:held", true, holds_none},
    {"create", "create:start", false, holds_none},
    {"create", "publish:made", false, holds_none},
    {"create", "publish:locked", false, holds_none},
    {"create", "publish:linked", false, holds_none},
    {"create", "publish:settle", false, holds_none},
    {"create", "publish:live", false, holds_none},
    {"create", "join:held", false, holds_none},
    {"create", "create:lookup", true, holds_none},
    {"create", "join:checked", true, holds_none},
    {"create", "join:held", true, holds_none},
    {"close", "release:leave", false, holds_none},
    {"close", "release:checked", false, holds_none},
    {"close", "decide:announce", false, holds_none},
    {"close", "decide:seal", false, holds_none},
    {"close", "decide:sealed", false, holds_none},
    {"close", "remove:unlink", false, holds_none},
    {"close", "remove:name", false, holds_none},
    {"close", "remove:done", false, holds_none},
};

TEST(Race, ChildForkedDuringACallHasItsHandleOrNothingOfIt) {
    for (const ForkRow& row : fork_rows) {
        SCOPED_TRACE(std::string(row.call) + " at " + row.step + (row.held_by_another ? ", held by another" : ""));
        const std::string name = unique_name(std::string("fork-in-") + row.call);
        std::optional<Process> holder;
        if (row.held_by_another) holder.emplace(start_helper(bin, {"make", "256", "-", name}));
        const Result r = run_held_at(row.step, 300, {"fork-in-call", name, row.call});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, row.child);
        if (holder) release(*holder);
        expect_absent(name);
    }
}

}  // namespace
