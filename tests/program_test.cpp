// The programs as a user runs them: one table of scenarios, run against every
// target. Every scenario uses the one fixed region name, so the scenarios of a
// target never overlap in time (they share a CTest resource lock).
#include "regions.h"
#include "targets.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace testing_support;
using std::chrono::milliseconds;

constexpr char no_region[] = "OpenFileMapping() failed";
constexpr char cannot_make[] = "CreateFileMapping() failed";

// The region's 256 bytes as a stocker leaves a new region.
std::string stocked_bytes() {
    std::string bytes = "HelloWorld";
    bytes.resize(256, '\0');
    return bytes;
}

class ProgramTest : public ::testing::TestWithParam<Target> {
protected:
    const Target& target() const { return GetParam(); }

    Result run_program(const std::string& program, const std::vector<std::string>& args = {},
                       const Limits& limits = {}) const {
        return run(target().command(program, args), milliseconds(30000) + target().startup, limits);
    }

    Process start(const std::string& program, const std::vector<std::string>& args = {}) const {
        return Process::start(target().command(program, args));
    }

    // Starts a helper and waits until it holds the region.
    Process start_holder(const std::vector<std::string>& args) const {
        Process helper = start("region_helper", args);
        EXPECT_EQ(helper.read_line(target().startup), "ready" + target().eol);
        return helper;
    }

    void release(Process& helper) const {
        helper.close_input();
        const Result r = helper.wait(target().startup);
        EXPECT_EQ(r.status, 0) << r.err;
    }

    std::string address_line(const std::string& label) const { return label + target().address_pattern + target().eol; }

    // The region's first 256 bytes, as this user's region_helper shows them.
    Result dump_region() const { return run_program("region_helper", {"dump"}); }

    // Waits until `dump` (null: dump_region) shows `bytes`, for at most the
    // target's start-up time and `more`; false if it never did.
    bool eventually_holds(const std::function<Result()>& dump, const std::string& bytes,
                          milliseconds more = milliseconds(0)) const {
        const auto deadline = std::chrono::steady_clock::now() + target().startup + more;
        do {
            if ((dump ? dump() : dump_region()).out == hex(bytes) + target().eol) return true;
            std::this_thread::sleep_for(milliseconds(2));
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

    // Reads a started stocker's address line, which must arrive while it
    // holds the region, not when it ends. The stocker prints it before it
    // stores the text, so this then waits for the text to be there.
    std::string start_stocker(Process& stocker, const std::function<Result()>& dump = nullptr,
                              const std::string& stocked = stocked_bytes()) const {
        const std::string line = stocker.read_line(target().startup);
        EXPECT_TRUE(std::regex_match(line, std::regex(address_line("sender mapped address: "))))
            << "stocker's first line: '" << line << "'";
        EXPECT_TRUE(eventually_holds(dump, stocked)) << "the text was never stored";
        return line;
    }

    void expect_reads(const Result& r, const std::string& text) const {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        const std::size_t first_end = r.out.find('\n');
        ASSERT_NE(first_end, std::string::npos) << r.out;
        const std::string first = r.out.substr(0, first_end + 1);
        EXPECT_TRUE(std::regex_match(first, std::regex(address_line("receiver mapped address: "))))
            << "picker's first line: '" << first << "'";
        EXPECT_EQ(r.out.substr(first_end + 1), text + target().eol);
    }

    void expect_failure(const Result& r, const char* message) const {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, message);
    }

    // No region once every process that held it was killed and reaped.
    // Linux closes a process's descriptors before it can be reaped; Wine's
    // server closes a killed process's handles once it sees the process
    // gone, which on a busy machine can come after the reaping, so a
    // Windows target is asked again until its start-up time has passed.
    void expect_no_region_after_kills() const {
        Result r = run_program("picker");
        const auto deadline = std::chrono::steady_clock::now() + target().startup;
        while (!target().launcher.empty() && r.status == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(milliseconds(20));
            r = run_program("picker");
        }
        expect_failure(r, no_region);
    }

    void expect_region_bytes(const std::string& bytes) const {
        const Result r = dump_region();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, hex(bytes) + target().eol);
    }

    void expect_stocker_ended(Process& stocker, const std::string& line) const {
        const Result r = stocker.wait(milliseconds(20000) + target().startup);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, line) << "exactly the one address line";
        EXPECT_EQ(r.err, "");
        EXPECT_GE(r.seconds, 10.0) << "the hold lasts the full ten seconds";
        EXPECT_LT(r.seconds, 15.0 + static_cast<double>(target().startup.count()) / 1000.0);
    }
};

TEST_P(ProgramTest, PickerWithoutRegionFails) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--help", "x"}}) {
        expect_failure(run_program("picker", args), no_region);
    }
}

// One pair of overlapping stocker holds serves every check that needs a live
// region: readers one after another and side by side, the stored bytes,
// arguments ignored, a second stocker, and holders that outlive the stockers.
TEST_P(ProgramTest, OneHoldServesEveryReader) {
    const auto first_started = std::chrono::steady_clock::now();
    Process first = start("stocker");
    const std::string first_line = start_stocker(first);

    for (int i = 0; i < 3; ++i) expect_reads(run_program("picker"), "HelloWorld");
    expect_region_bytes(stocked_bytes());

    std::vector<Process> side_by_side;
    for (int i = 0; i < 16; ++i) side_by_side.push_back(start("picker"));
    for (Process& p : side_by_side) expect_reads(p.wait(milliseconds(30000)), "HelloWorld");
    expect_region_bytes(stocked_bytes());

    expect_reads(run_program("picker", {"extra", "--arguments"}), "HelloWorld");

    // A second stocker, with arguments it ignores, joins the same region.
    // Started seconds after the first, so that the checks between the two
    // ends fit between them even on a busy machine.
    std::this_thread::sleep_until(first_started + std::chrono::seconds(3));
    Process second = start("stocker", {"ignored", "-x"});
    const std::string second_line = start_stocker(second);
    expect_region_bytes(stocked_bytes());

    expect_stocker_ended(first, first_line);
    expect_reads(run_program("picker"), "HelloWorld");

    Process holder = start_holder({"hold"});
    expect_stocker_ended(second, second_line);
    expect_reads(run_program("picker"), "HelloWorld");

    release(holder);
    expect_failure(run_program("picker"), no_region);
}

// Stockers that join a filled region store its text over it again: a reader
// watching the region meanwhile never sees anything but the text, neither the
// first piece's NUL where the second begins nor an empty text.
TEST_P(ProgramTest, JoiningStockersNeverChangeWhatReadersSee) {
    Process first = start("stocker");
    start_stocker(first);
    Process watcher = start_holder({"watch"});
    std::vector<Process> joiners;
    for (int i = 0; i < 8; ++i) joiners.push_back(start("stocker"));
    // Each prints its address just before it stores the text.
    for (Process& joiner : joiners) start_stocker(joiner);
    const Result poked = run_program("region_helper", {"poke", "255", "1"});
    EXPECT_EQ(poked.status, 0) << poked.err;
    const Result watched = watcher.wait(target().startup);
    EXPECT_EQ(watched.status, 0) << watched.err;
    EXPECT_TRUE(std::regex_search(
        watched.out, std::regex("^changed in 0 of [1-9][0-9]* reads" + target().eol + "$", std::regex::multiline)))
        << watched.out;
    for (Process& stocker : joiners) stocker.kill(SIGKILL);
    first.kill(SIGKILL);
    for (Process& stocker : joiners) stocker.wait(target().startup);
    first.wait(target().startup);
    expect_no_region_after_kills();
}

TEST_P(ProgramTest, KilledStockerTakesRegionWithIt) {
    Process stocker = start("stocker");
    start_stocker(stocker);
    stocker.kill(SIGKILL);
    EXPECT_EQ(stocker.wait(target().startup).status, 128 + SIGKILL);

    expect_no_region_after_kills();
    // The next region of that name is a new one, all zero.
    Process fresh = start_holder({"make", "256"});
    expect_region_bytes(std::string(256, '\0'));
    release(fresh);
    expect_failure(run_program("picker"), no_region);
}

// Any process of the user may fill the region: the picker prints what is
// there and never reads past the region.
TEST_P(ProgramTest, PickerBoundsUnterminatedText) {
    struct Case {
        const char* size;
        const char* fill;
        std::string text;
    };
    const Case cases[] = {
        {"256", "0x41", std::string(256, 'A')},
        {"16", "0x42", std::string(16, 'B')},
        // Larger than the contract's region and full to its last page: only
        // the region's first 256 bytes are the text.
        {"4096", "0x43", std::string(256, 'C')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        Process filler = start_holder({"make", c.size, c.fill});
        expect_reads(run_program("picker"), c.text);
        release(filler);
    }
}

// The reader of the stocker's standard output is gone before it writes: the
// write fails, and the stocker still stores its text, holds the region for
// its ten seconds and exits 0, since it never examines what its writes return.
TEST_P(ProgramTest, StockerWhoseOutputReaderLeftStillHolds) {
    std::vector<std::string> argv = {"/bin/sh", "-c", "{ sleep 0.5; \"$@\"; echo \"status $?\" >&2; } | true", "sh"};
    const std::vector<std::string> stocker = target().command("stocker");
    argv.insert(argv.end(), stocker.begin(), stocker.end());
    Process shell = Process::start(argv);
    EXPECT_TRUE(eventually_holds(nullptr, stocked_bytes(), milliseconds(2000))) << "the text was never stored";
    expect_reads(run_program("picker"), "HelloWorld");
    const Result r = shell.wait(milliseconds(20000) + target().startup);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.err, "status 0\n");
    EXPECT_GE(r.seconds, 10.0) << "the hold lasts the full ten seconds";
}

TEST_P(ProgramTest, RefusedRegionIsReported) {
    Process blocker = Process::start(target().blocker);
    ASSERT_EQ(blocker.read_line(target().startup), "ready" + target().eol);
    expect_failure(run_program("stocker", {}, target().blocked_limits), cannot_make);
    expect_failure(run_program("picker", {}, target().blocked_limits), no_region);
    blocker.close_input();
    EXPECT_EQ(blocker.wait(target().startup).status, 0);
}

// Stockers and pickers started and killed at random moments against the one
// name: every picker ends in one of the outcomes a reader may see, nothing
// hangs, and once all have ended the region is gone.
TEST_P(ProgramTest, RandomStartsAndKillsLeaveOnlyAllowedOutcomes) {
    std::mt19937 rng(20261222);
    std::vector<Process> stockers;
    std::vector<Process> pickers;
    int finished = 0;
    auto collect = [&](Process& picker) {
        const Result r = picker.wait(milliseconds(30000) + target().startup);
        EXPECT_FALSE(r.timed_out) << "a picker hung";
        if (r.status == 128 + SIGKILL) return;
        // The Windows loader, amid the kills of other Wine processes, now
        // and then fails to start the program at all: no picker ran.
        if (!target().launcher.empty() && r.out.rfind("Application could not be started", 0) == 0) return;
        ++finished;
        if (r.status == 1) {
            EXPECT_EQ(r.err, no_region);
            EXPECT_EQ(r.out, "");
            return;
        }
        // Between a stocker making the region and storing the text, the
        // text is empty.
        const std::string text = r.out.substr(std::min(r.out.size(), r.out.find('\n') + 1));
        expect_reads(r, text == target().eol ? "" : "HelloWorld");
    };
    const auto until = std::chrono::steady_clock::now() + milliseconds(5000);
    while (std::chrono::steady_clock::now() < until) {
        const unsigned choice = rng() % 8;
        if (choice == 0 && stockers.size() < 3) {
            stockers.push_back(start("stocker"));
        } else if (choice == 1 && !stockers.empty()) {
            const std::size_t i = rng() % stockers.size();
            stockers[i].kill(SIGKILL);
            EXPECT_EQ(stockers[i].wait(target().startup).status, 128 + SIGKILL);
            stockers.erase(stockers.begin() + static_cast<std::ptrdiff_t>(i));
        } else if (choice == 2 && !pickers.empty()) {
            pickers[rng() % pickers.size()].kill(SIGKILL);
        } else {
            pickers.push_back(start("picker"));
        }
        if (pickers.size() > 6) {
            collect(pickers.front());
            pickers.erase(pickers.begin());
        }
        std::this_thread::sleep_for(milliseconds(rng() % 40));
    }
    for (Process& s : stockers) s.kill(SIGKILL);
    for (Process& s : stockers) s.wait(target().startup);
    for (Process& p : pickers) collect(p);
    EXPECT_GT(finished, 20);
    expect_no_region_after_kills();
    if (!target().region_path.empty()) {
        EXPECT_FALSE(exists(target().region_path)) << "left behind after the last process and one open";
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, ProgramTest, ::testing::ValuesIn(all_targets()),
                         [](const ::testing::TestParamInfo<Target>& param) { return param.param.name; });

// What only the Linux build can show: its layer's files, processes stopped at
// exact steps of the layer's calls, and other users on the same machine.
class NativeProgramTest : public ProgramTest {
protected:
    const std::string region_path = target().region_path;
    static constexpr char region_name[] = "/depot-example";

    // A program of the paused build that will stop at `step`.
    Process start_pausing(const std::string& step, const std::string& program) const {
        return Process::start({target().dir + "/paused/" + program}, pausing_at(step));
    }

    Result run_as(long uid, const std::string& program, const std::vector<std::string>& args = {}) const {
        std::vector<std::string> argv{copy_for_anyone(target().dir) + "/" + program};
        argv.insert(argv.end(), args.begin(), args.end());
        Limits limits;
        limits.uid = uid;
        return run(argv, milliseconds(10000), limits);
    }
};

// A same-user process that empties the region's file leaves nothing to map:
// both programs report the failed mapping instead of touching it.
TEST_P(NativeProgramTest, UnmappableRegionIsReported) {
    Process holder = start_holder({"make", "256"});
    ASSERT_EQ(truncate((region_path + "/data").c_str(), 0), 0);
    expect_failure(run_program("stocker"), "MapViewOfFile() failed");
    expect_failure(run_program("picker"), "MapViewOfFile() failed");
    release(holder);
    EXPECT_FALSE(exists(region_path));
    expect_failure(run_program("picker"), no_region);
}

// A stocker killed at any step before its hold leaves no region behind, and
// the next one starts clean.
TEST_P(NativeProgramTest, StockerKilledBeforeItsHold) {
    for (const char* step : {"create:start", "build:dir", "build:data", "publish:rename", "map:mapped"}) {
        SCOPED_TRACE(step);
        Process stocker = start_pausing(step, "stocker");
        ASSERT_TRUE(stocker.wait_stopped(milliseconds(5000)));
        stocker.kill(SIGKILL);
        EXPECT_EQ(stocker.wait(milliseconds(5000)).status, 128 + SIGKILL);
        expect_failure(run_program("picker"), no_region);
        EXPECT_FALSE(exists(region_path)) << "the failed open clears what the dead stocker left";
        Process fresh = start_holder({"make", "256"});
        expect_region_bytes(std::string(256, '\0'));
        release(fresh);
    }
}

// One hold serves: pickers killed at every step of theirs, a stocker killed
// inside its release, the last stocker leaving nothing behind, and another
// user's exchange running beside ours without either seeing the other.
TEST_P(NativeProgramTest, DeathsAndOtherUsersDuringOneHold) {
    constexpr long other_uid = 65534;
    const bool as_root = geteuid() == 0;
    // The other user's region: made full of 'o', then stocked by their stocker.
    std::string their_bytes = "HelloWorld";
    their_bytes += '\0';
    their_bytes += std::string(245, 'o');
    std::optional<Process> theirs;
    if (as_root) {
        Limits limits;
        limits.uid = other_uid;
        theirs.emplace(start_helper(copy_for_anyone(target().dir), {"make", "256", "0x6f"}, limits));
    }

    Process dying = start_pausing("release:checked", "stocker");
    start_stocker(dying);
    Process last = start("stocker");
    const std::string last_line = start_stocker(last);

    if (as_root) {
        std::vector<std::string> argv{copy_for_anyone(target().dir) + "/stocker"};
        Limits limits;
        limits.uid = other_uid;
        Process their_stocker = Process::start(argv, limits);
        start_stocker(
            their_stocker, [&] { return run_as(other_uid, "region_helper", {"dump"}); }, their_bytes);
        expect_reads(run_as(other_uid, "picker"), "HelloWorld");
        EXPECT_EQ(run_as(other_uid, "region_helper", {"dump"}).out, hex(their_bytes) + "\n");
        their_stocker.kill(SIGKILL);
        their_stocker.wait(milliseconds(5000));
    }
    expect_region_bytes(stocked_bytes());

    for (const char* step : {"open:start", "join:opened", "join:lock", "map:mapped", "release:checked"}) {
        SCOPED_TRACE(step);
        Process picker = start_pausing(step, "picker");
        ASSERT_TRUE(picker.wait_stopped(milliseconds(5000)));
        picker.kill(SIGKILL);
        picker.wait(milliseconds(5000));
        expect_reads(run_program("picker"), "HelloWorld");
    }

    // The first stocker stops inside its release, having seen the other
    // stocker's hold, and dies there; the other one ends as the last holder.
    ASSERT_TRUE(dying.wait_stopped(milliseconds(20000)));
    dying.kill(SIGKILL);
    dying.wait(milliseconds(5000));
    expect_stocker_ended(last, last_line);
    EXPECT_FALSE(exists(region_path)) << "the last holder removes the region's file";
    expect_failure(run_program("picker"), no_region);

    if (as_root) {
        EXPECT_EQ(run_as(other_uid, "region_helper", {"dump"}).out, hex(their_bytes) + "\n");
        release(*theirs);
        EXPECT_FALSE(exists(region_dir(region_name, static_cast<uid_t>(other_uid))));
    }
}

// Caps a stopped process's address space at what it has mapped so far.
void cap_address_space(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    unsigned long kib = 0;
    while (std::getline(status, line)) {
        if (line.rfind("VmSize:", 0) == 0) kib = std::stoul(line.substr(7));
    }
    ASSERT_GT(kib, 0UL);
    const rlimit cap{kib * 1024, kib * 1024};
    ASSERT_EQ(prlimit(pid, RLIMIT_AS, &cap, nullptr), 0);
}

// Each exhausted or unfit resource ends in the program's fixed message and status 1,
// with nothing left behind. (No descriptors: RefusedRegionIsReported.)
TEST_P(NativeProgramTest, UnusableResourcesAreReported) {
    {
        SCOPED_TRACE("no address space left for the stocker's view");
        Process stocker = start_pausing("publish:rename", "stocker");
        ASSERT_TRUE(stocker.wait_stopped(milliseconds(5000)));
        cap_address_space(stocker.pid());
        stocker.resume();
        expect_failure(stocker.wait(milliseconds(5000)), "MapViewOfFile() failed");
        EXPECT_FALSE(exists(region_path));
    }
    {
        SCOPED_TRACE("no address space left for the picker's view");
        Process holder = start_holder({"make", "256", "0x61"});
        Process picker = start_pausing("open:start", "picker");
        ASSERT_TRUE(picker.wait_stopped(milliseconds(5000)));
        cap_address_space(picker.pid());
        picker.resume();
        expect_failure(picker.wait(milliseconds(5000)), "MapViewOfFile() failed");
        expect_region_bytes(std::string(256, 'a'));
        release(holder);
        EXPECT_FALSE(exists(region_path));
    }
    {
        SCOPED_TRACE("a full RAM file system");
        if (geteuid() != 0 || run({"/usr/bin/unshare", "-m", "true"}).status != 0) {
            GTEST_SKIP() << "needs root and a private mount namespace";
        }
        // In a mount namespace of its own, a 16 KiB RAM file system that is
        // already full stands where the regions live.
        const std::string script =
            "mount -t tmpfs -o size=16k tmpfs /dev/shm && head -c 16384 /dev/zero > /dev/shm/filler || exit 99; "
            "\"$1\"; status=$?; echo \"left: $(cd /dev/shm && find . -mindepth 1 | sort)\"; exit $status";
        const Result r = run({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script, "sh", target().dir + "/stocker"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, cannot_make);
        // No region is left; the user's place stays, with its own two
        // names, as it always does once made.
        EXPECT_EQ(r.out, "left: ./filler\n./named-regions.0\n./named-regions.0/@verdict\n./named-regions.0/@walk\n");
    }
    {
        SCOPED_TRACE("a disk where the RAM file system should be");
        // The build tree's own folder stands in /dev/shm's place; regions are
        // never made anywhere but in RAM.
        const std::string disk = target().dir + "/not-ram";
        mkdir(disk.c_str(), 0755);
        const std::string script =
            "case $(stat -f -c %T \"$2\") in tmpfs|ramfs) echo ram; exit 98;; esac; "
            "mount --bind \"$2\" /dev/shm || exit 99; \"$1\"; status=$?; echo \"left: $(ls -A /dev/shm)\"; exit "
            "$status";
        const Result r =
            run({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script, "sh", target().dir + "/stocker", disk});
        if (r.status == 98) GTEST_SKIP() << "the build tree is itself in RAM";
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, cannot_make);
        EXPECT_EQ(r.out, "left: \n");
        rmdir(disk.c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, NativeProgramTest, ::testing::Values(all_targets().front()),
                         [](const ::testing::TestParamInfo<Target>& param) { return param.param.name; });

}  // namespace
