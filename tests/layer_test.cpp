// The Linux platform layer's guarantees that the programs alone cannot show:
// zero fill, argument checks, lifetime across processes and deaths, the
// per-user namespace, signals during Sleep, and races between many processes.
// Every test uses region names of its own, so these run beside the scenarios.
#include "internal.h"
#include "kernel32.h"
#include "process.h"
#include "regions.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace testing_support;
using std::chrono::milliseconds;

const std::string bin = DEPOT_NATIVE_DIR;

HANDLE make(const std::string& name, DWORD size = 256) {
    return CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, name.c_str());
}

HANDLE open_region(const std::string& name) { return OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str()); }

char* map(HANDLE h) { return static_cast<char*>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0)); }

// No region of that name, and no file of it left behind. After a holder was
// killed the file may linger until the next lookup, which removes it.
void expect_absent(const std::string& name, bool after_a_kill = false) {
    if (!after_a_kill) {
        EXPECT_FALSE(exists(region_dir(name))) << "left behind: " << region_dir(name);
    }
    EXPECT_EQ(open_region(name), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(exists(region_dir(name))) << "left behind: " << region_dir(name);
}

TEST(Layer, MakesZeroFilledRegionOrOpensTheLiveOne) {
    const std::string name = unique_name("make");
    HANDLE first = make(name, 8192);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    char* view = map(first);
    ASSERT_NE(view, nullptr);
    for (int i = 0; i < 8192; ++i) ASSERT_EQ(view[i], 0) << "byte " << i;
    std::memset(view, 'x', 8192);

    // Making it again, even with another size, opens the same region.
    HANDLE second = make(name, 16);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    char* again = map(second);
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again, view);
    EXPECT_EQ(again[8191], 'x');
    again[0] = 'y';
    EXPECT_EQ(view[0], 'y');

    HANDLE opened = open_region(name);
    ASSERT_NE(opened, nullptr);
    EXPECT_TRUE(CloseHandle(opened));
    EXPECT_TRUE(UnmapViewOfFile(again));
    EXPECT_TRUE(CloseHandle(second));
    EXPECT_TRUE(UnmapViewOfFile(view));
    EXPECT_TRUE(CloseHandle(first));
    expect_absent(name);
}

TEST(Layer, ViewKeepsTheMemoryButNotTheName) {
    const std::string name = unique_name("view");
    HANDLE h = make(name);
    ASSERT_NE(h, nullptr);
    char* view = map(h);
    ASSERT_NE(view, nullptr);
    std::strcpy(view, "kept");
    EXPECT_TRUE(CloseHandle(h));
    expect_absent(name);
    EXPECT_STREQ(view, "kept");

    // The name is free: making it gives a new, zero-filled region.
    HANDLE fresh = make(name);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    char* other = map(fresh);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other[0], 0);
    std::strcpy(other, "new");
    EXPECT_STREQ(view, "kept");
    EXPECT_TRUE(UnmapViewOfFile(view));
    EXPECT_TRUE(UnmapViewOfFile(other));
    EXPECT_TRUE(CloseHandle(fresh));
    expect_absent(name);
}

// A section's protection binds every process that reaches it, by any call: a
// process that asks CreateFileMappingA for read/write access to a read-only
// region gets no read/write or executable view of it, a write through its
// read-only view faults, and its copy-on-write view writes pages of its own.
// The region's bytes stay zero throughout.
TEST(Layer, ProtectionBindsEveryProcess) {
    const std::string name = unique_name("read-only");
    HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READONLY, 0, 256, name.c_str());
    ASSERT_NE(h, nullptr);
    char* view = static_cast<char*>(MapViewOfFile(h, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    struct Row {
        const char* what;
        DWORD access;
        int status;
        std::string out;
    };
    const Row rows[] = {
        {"a read/write view", FILE_MAP_WRITE, 2, ""},
        {"an executable read view", FILE_MAP_READ | FILE_MAP_EXECUTE, 2, ""},
        {"a write through a read-only view", FILE_MAP_READ, 128 + SIGSEGV, "mapped\n"},
        {"a copy-on-write view", FILE_MAP_COPY, 0, "mapped\nstored\n"},
    };
    // The fault ends the helper as it would end any program: no sanitizer
    // turns it into a report and an exit status.
    Limits plain;
    plain.environment = {"ASAN_OPTIONS=handle_segv=0", "TSAN_OPTIONS=handle_segv=0"};
    for (const Row& row : rows) {
        const Result r =
            run({bin + "/region_helper", "write", std::to_string(PAGE_READWRITE), std::to_string(row.access), name},
                milliseconds(30000), plain);
        EXPECT_EQ(r.status, row.status) << row.what << ": " << r.err;
        EXPECT_EQ(r.out, row.out) << row.what;
        if (row.status == 2) {
            EXPECT_EQ(r.err, "MapViewOfFile failed: error 5\n") << row.what;
        }
        EXPECT_EQ(view[0], 0) << row.what;
    }
    EXPECT_TRUE(UnmapViewOfFile(view));
    EXPECT_TRUE(CloseHandle(h));
    expect_absent(name);
}

// A name of the longest length accepted (259 characters): its file name is
// the digest form.
std::string long_name(const std::string& what, char fill) {
    const std::string base = unique_name(what);
    return base + std::string(259 - base.size(), fill);
}

TEST(Layer, NamesAreExactAndDistinct) {
    // Names that would collide under a careless mapping to file names.
    const std::string base = unique_name("n");
    const std::vector<std::string> names = {base,       "%2F" + base.substr(1), base + "%", base + "/", base + "A",
                                            base + "a", base + "\xe9"};
    std::vector<HANDLE> handles;
    for (const std::string& n : names) {
        handles.push_back(make(n));
        ASSERT_NE(handles.back(), nullptr) << n;
        EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "'" << n << "' opened another name's region";
    }
    for (HANDLE h : handles) EXPECT_TRUE(CloseHandle(h));
}

// A process holding many regions at once, by many names: a second create of
// each name is another handle to that name's own region, never to one held
// by another name, however the process finds the regions it holds.
TEST(Layer, ManyNamesHeldAtOnceEachReachTheirOwn) {
    constexpr int count = 300;  // three descriptors each, within 1,024
    std::vector<std::string> names;
    std::vector<HANDLE> handles;
    for (int i = 0; i < count; ++i) {
        names.push_back(unique_name("many-" + std::to_string(i)));
        HANDLE h = make(names.back());
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(GetLastError(), ERROR_SUCCESS) << names.back() << " met another name's region";
        handles.push_back(h);
        char* view = map(h);
        ASSERT_NE(view, nullptr);
        std::memcpy(view, &i, sizeof i);
        UnmapViewOfFile(view);
    }
    for (int i = 0; i < count; ++i) {
        HANDLE again = make(names[static_cast<std::size_t>(i)]);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
        char* view = map(again);
        ASSERT_NE(view, nullptr);
        int seen = -1;
        std::memcpy(&seen, view, sizeof seen);
        EXPECT_EQ(seen, i) << names[static_cast<std::size_t>(i)];
        UnmapViewOfFile(view);
        CloseHandle(again);
    }
    for (HANDLE h : handles) EXPECT_TRUE(CloseHandle(h));
}

// Names too long to be file names as they are (259 characters, or far fewer
// outside [A-Za-z0-9._-]) meet exactly the processes that use the same name,
// and never those of a name one byte apart.
TEST(Layer, LongNamesMeetOnlyTheirOwn) {
    const std::string base = unique_name("long");
    const std::string plain = long_name("long", 'p');
    const std::string accented = base + std::string(120, '\xe9');
    for (const std::string& n : {plain, accented}) {
        std::string neighbour = n;
        neighbour.back() = static_cast<char>(neighbour.back() + 1);
        Process holder = start_helper(bin, {"make", "4096", "0x6c", n});
        EXPECT_EQ(dump(bin, n).out, hex_of('l')) << "another process finds the region by its name";
        EXPECT_EQ(dump(bin, neighbour).status, 2) << "a name one byte apart finds nothing";
        HANDLE other = make(neighbour);
        ASSERT_NE(other, nullptr);
        EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "a name one byte apart makes a region of its own";
        char* view = map(other);
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(view[0], 0);
        EXPECT_TRUE(UnmapViewOfFile(view));
        EXPECT_TRUE(CloseHandle(other));
        holder.close_input();
        EXPECT_EQ(holder.wait(milliseconds(5000)).status, 0);
        expect_absent(n);
    }
}

// The layer's own record of a long name is never in a view: past the region's
// size its view reads zeros, as on Windows, and a program that clears its
// whole view, tail included, leaves the region as reachable as before.
TEST(Layer, LongNamesKeepNothingInTheirViews) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    for (const DWORD size : {DWORD{256}, DWORD{4096}, DWORD{65536 + 100}}) {
        const std::string name = long_name("tail", 't');
        HANDLE h = make(name, size);
        ASSERT_NE(h, nullptr) << size;
        char* view = map(h);
        ASSERT_NE(view, nullptr) << size;
        const std::size_t mapped = (size + page - 1) / page * page;
        std::size_t nonzero = 0;
        for (std::size_t i = size; i < mapped; ++i) nonzero += view[i] != 0 ? 1 : 0;
        EXPECT_EQ(nonzero, 0u) << "bytes past the region's " << size << " in its last page";
        std::memset(view, 0, mapped);
        EXPECT_EQ(dump(bin, name).status, 0) << "another process still finds the region of " << size;
        HANDLE again = open_region(name);
        EXPECT_NE(again, nullptr) << "its own process still opens the region of " << size;
        EXPECT_TRUE(CloseHandle(again));
        EXPECT_TRUE(UnmapViewOfFile(view));
        EXPECT_TRUE(CloseHandle(h));
        expect_absent(name);
    }
}

// A long name's file reached under another long name's file name (a hard
// link made by hand) is that other name's region: it is never joined, made
// over or removed by the name whose file name it now has.
TEST(Layer, LongNameFileUnderAnotherDigestIsNeverJoined) {
    const std::string mine = long_name("link", 'm');
    const std::string other = long_name("link", 'o');
    layer::Name mine_parsed;
    layer::Name other_parsed;
    ASSERT_TRUE(layer::parse_name(mine.c_str(), &mine_parsed));
    ASSERT_TRUE(layer::parse_name(other.c_str(), &other_parsed));
    HANDLE h = make(mine);
    ASSERT_NE(h, nullptr);
    const std::string dir = user_dir(geteuid());
    const std::string linked = dir + "/" + other_parsed.file;
    // Made whole beside the place and moved in at once: an empty directory
    // in the place is anyone's walk's to remove.
    const std::string making = "/dev/shm/making-" + std::to_string(getpid());
    ASSERT_EQ(mkdir(making.c_str(), 0700), 0) << std::strerror(errno);
    for (const char* leaf : {"/data", "/fifo"}) {
        ASSERT_EQ(link((dir + "/" + mine_parsed.file + leaf).c_str(), (making + leaf).c_str()), 0)
            << std::strerror(errno);
    }
    ASSERT_EQ(rename(making.c_str(), linked.c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(open_region(other), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(make(other), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(exists(linked + "/data")) << "the other name removed a live region's file";
    for (const char* leaf : {"/data", "/fifo"}) EXPECT_EQ(unlink((linked + leaf).c_str()), 0);
    // Emptied, it may be removed by any call's walk first.
    EXPECT_TRUE(rmdir(linked.c_str()) == 0 || errno == ENOENT) << std::strerror(errno);
    EXPECT_EQ(dump(bin, mine).status, 0) << "the region lost its own name";
    EXPECT_TRUE(CloseHandle(h));
    expect_absent(mine);
}

// A size whose long-name record would lie past the largest file offset is a
// failed call, not an overflow.
TEST(Layer, HugeLongNamedRegionIsRefused) {
    const std::string name = long_name("huge", 'h');
    EXPECT_EQ(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0x7FFFFFFF, 0xFFFFFF00, name.c_str()),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_TOO_LARGE);
    expect_absent(name);
}

TEST(Layer, RefusesWhatItDoesNotProvide) {
    const std::string name = unique_name("args");
    HANDLE h = make(name);
    ASSERT_NE(h, nullptr);
    static char dummy = 0;
    const std::string long_name = "/" + std::string(300, 'x');
    const char* n = name.c_str();
    auto* attributes = reinterpret_cast<LPSECURITY_ATTRIBUTES>(&dummy);
    auto* not_a_handle = reinterpret_cast<HANDLE>(4000);
    struct Case {
        const char* what;
        std::function<bool()> fails;
        DWORD error;
    };
    const Case cases[] = {
        {"a file handle",
         [&] { return !CreateFileMappingA(reinterpret_cast<HANDLE>(4), nullptr, PAGE_READWRITE, 0, 256, n); },
         ERROR_INVALID_PARAMETER},
        {"security attributes",
         [&] { return !CreateFileMappingA(INVALID_HANDLE_VALUE, attributes, PAGE_READWRITE, 0, 256, n); },
         ERROR_INVALID_PARAMETER},
        {"no-access protection",
         [&] { return !CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_NOACCESS, 0, 256, n); },
         ERROR_INVALID_PARAMETER},
        {"guard pages",
         [&] { return !CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE | PAGE_GUARD, 0, 256, n); },
         ERROR_INVALID_PARAMETER},
        {"size zero", [&] { return !make(name, 0); }, ERROR_INVALID_PARAMETER},
        {"the global namespace", [&] { return !make("Global\\x"); }, ERROR_INVALID_PARAMETER},
        {"long name", [&] { return !make(long_name); }, ERROR_FILENAME_EXCED_RANGE},
        {"an image section on the paging file",
         [&] { return !CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE | SEC_IMAGE, 0, 256, n); },
         ERROR_BAD_EXE_FORMAT},
        {"open inheritable", [&] { return !OpenFileMappingA(FILE_MAP_ALL_ACCESS, TRUE, n); }, ERROR_INVALID_PARAMETER},
        {"open no name", [&] { return !OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"open a long name", [&] { return !open_region(long_name); }, ERROR_FILENAME_EXCED_RANGE},
        {"map a bad handle", [&] { return !MapViewOfFile(not_a_handle, FILE_MAP_ALL_ACCESS, 0, 0, 0); },
         ERROR_INVALID_HANDLE},
        {"map off the granularity", [&] { return !MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 4096, 0); },
         ERROR_MAPPED_ALIGNMENT},
        {"map to execute a section without execute",
         [&] { return !MapViewOfFile(h, FILE_MAP_EXECUTE | FILE_MAP_READ, 0, 0, 0); }, ERROR_ACCESS_DENIED},
        {"close a bad handle", [&] { return !CloseHandle(not_a_handle); }, ERROR_INVALID_HANDLE},
        {"close null", [&] { return !CloseHandle(nullptr); }, ERROR_INVALID_HANDLE},
        {"unmap a bad address", [&] { return !UnmapViewOfFile(&dummy); }, ERROR_INVALID_ADDRESS},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_TRUE(c.fails()) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_FALSE(CloseHandle(h)) << "a handle closes once";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    expect_absent(name);
}

// GetLastError is each thread's own: what other threads' calls set
// meanwhile, failures and successes, never shows in it.
TEST(Layer, LastErrorIsEachThreadsOwn) {
    const std::string missing = unique_name("missing");
    const std::string other = unique_name("other-thread");
    std::atomic<int> stage{0};
    DWORD seen = 0;
    std::thread mine([&] {
        EXPECT_EQ(open_region(missing), nullptr);
        stage = 1;
        while (stage.load() != 2) std::this_thread::yield();
        seen = GetLastError();
    });
    while (stage.load() != 1) std::this_thread::yield();
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(open_region(""), nullptr);
        EXPECT_EQ(make(other, 0), nullptr);
        HANDLE h = make(other);
        EXPECT_NE(h, nullptr);
        CloseHandle(h);
    }
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "this thread's own last call";
    stage = 2;
    mine.join();
    EXPECT_EQ(seen, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// A file-size limit between a region's size and its data file's, whose
// record lies at the next 64 KiB boundary: the create fails with
// ERROR_FILE_TOO_LARGE, and the process is not ended by SIGXFSZ.
TEST(Layer, FileSizeLimitBelowTheRecordIsAFailedCall) {
    const std::string name = unique_name("fsize");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit small{4096, 4096};
        if (setrlimit(RLIMIT_FSIZE, &small) != 0) _exit(2);
        if (make(name, 256) != nullptr) _exit(3);
        _exit(GetLastError() == ERROR_FILE_TOO_LARGE ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    expect_absent(name);
}

// The region lives while any process holds it, and goes with the last holder
// however that holder ends; a region left by a killed holder is never taken
// for a live one, and the next lookup removes what is left of it.
TEST(Layer, RegionGoesWithItsLastHolderHoweverItEnds) {
    struct Ending {
        const char* what;
        std::function<void(Process&)> end;
        bool killed;
    };
    const Ending endings[] = {
        {"releases", [](Process& p) { p.close_input(); }, false},
        {"exits without releasing", [](Process& p) { p.write_input("exit\n"); }, true},
        {"is killed", [](Process& p) { p.kill(SIGKILL); }, true},
        {"crashes", [](Process& p) { p.kill(SIGSEGV); }, true},
    };
    for (const Ending& e : endings) {
        SCOPED_TRACE(e.what);
        const std::string name = unique_name("end");
        HANDLE mine = make(name);
        ASSERT_NE(mine, nullptr);
        char* my_view = map(mine);
        ASSERT_NE(my_view, nullptr);
        std::strcpy(my_view, "shared");
        EXPECT_TRUE(UnmapViewOfFile(my_view));

        Process holder = start_helper(bin, {"hold", name});
        EXPECT_TRUE(CloseHandle(mine));
        // Only the helper holds it now.
        HANDLE reopened = open_region(name);
        ASSERT_NE(reopened, nullptr) << "the other process's handle keeps the region";
        char* view = map(reopened);
        ASSERT_NE(view, nullptr);
        EXPECT_STREQ(view, "shared");
        EXPECT_TRUE(UnmapViewOfFile(view));
        EXPECT_TRUE(CloseHandle(reopened));

        e.end(holder);
        holder.wait(milliseconds(5000));
        expect_absent(name, e.killed);
    }
}

TEST(Layer, SleepWaitsTheFullTimeThroughSignals) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct sigaction sa {};
        sa.sa_handler = [](int) {};
        sigaction(SIGUSR1, &sa, nullptr);  // no SA_RESTART: every signal interrupts
        (void)!write(ready[1], "r", 1);
        const auto begin = std::chrono::steady_clock::now();
        Sleep(400);
        const auto slept = std::chrono::steady_clock::now() - begin;
        _exit(slept >= milliseconds(400) ? 0 : 1);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    close(ready[1]);
    const auto begin = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - begin < milliseconds(350)) {
        kill(child, SIGUSR1);
        usleep(5000);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "Sleep returned early";
}

TEST(Layer, HandlesAreNotInherited) {
    const std::string name = unique_name("inherit");
    HANDLE mine = make(name);
    ASSERT_NE(mine, nullptr);
    char* view = map(mine);
    ASSERT_NE(view, nullptr);
    // A child started now sees only its standard streams.
    const Result r = run({"/bin/sh", "-c", "ls /proc/self/fd | wc -l"});
    EXPECT_EQ(r.out, "4\n") << "0, 1, 2, the directory ls reads, and nothing of ours";
    EXPECT_TRUE(UnmapViewOfFile(view));
    EXPECT_TRUE(CloseHandle(mine));
}

// Another user runs copies of our programs from a folder anyone may read.
std::string helper_dir() { return copy_for_anyone(bin); }

constexpr long other_uid = 65534;
constexpr long third_uid = 65533;

// A macro, not a function: GTEST_SKIP() returns from the function it is
// written in, and only the test's own return ends the test.
#define SKIP_UNLESS_ROOT() \
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run processes as other users"

Result run_helper_as(long uid, const std::vector<std::string>& args) {
    std::vector<std::string> argv{helper_dir() + "/region_helper"};
    argv.insert(argv.end(), args.begin(), args.end());
    Limits as_user;
    as_user.uid = uid;
    return run(argv, milliseconds(5000), as_user);
}

TEST(Layer, OtherUsersCannotReachOrFeedRegions) {
    SKIP_UNLESS_ROOT();
    const std::string name = unique_name("user");
    HANDLE mine = make(name);
    ASSERT_NE(mine, nullptr);
    char* view = map(mine);
    ASSERT_NE(view, nullptr);
    std::memset(view, 'r', 256);

    // The other user's name is its own: it cannot open ours, and making the
    // name gives it a new region of its own, all zero.
    EXPECT_EQ(run_helper_as(other_uid, {"dump", name}).status, 2);
    Limits as_other;
    as_other.uid = other_uid;
    Process theirs = start_helper(helper_dir(), {"make", "256", "0x6f", name}, as_other);
    EXPECT_EQ(run_helper_as(other_uid, {"dump", name}).out, hex_of('o'));
    // Nor can it read or write our file directly.
    const Result poke = run({"/bin/sh", "-c", "cat '" + region_file(name) + "'"}, milliseconds(5000), as_other);
    EXPECT_NE(poke.status, 0);
    EXPECT_EQ(poke.out, "");

    EXPECT_EQ(std::string(view, 256), std::string(256, 'r'));
    theirs.close_input();
    theirs.wait(milliseconds(5000));
    EXPECT_FALSE(exists(region_file(name, other_uid)));
    EXPECT_TRUE(UnmapViewOfFile(view));
    EXPECT_TRUE(CloseHandle(mine));
}

// Whatever another user puts at a user's directory path first, the victim's
// calls fail: they neither use the squatter's objects nor hand it anything.
// Forks a child that runs `body` and returns its exit status; the child
// never returns into the test.
int in_child(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The first byte a fresh view of the region `name` shows; -1 if it cannot be
// opened, with the error after it.
int first_byte(const std::string& name) {
    HANDLE h = open_region(name);
    if (h == nullptr) return -1;
    char* view = map(h);
    const int byte = view == nullptr ? -1 : static_cast<unsigned char>(view[0]);
    if (view != nullptr) UnmapViewOfFile(view);
    CloseHandle(h);
    return byte;
}

// A process that changes its effective user between two calls reaches
// exactly the new user's regions: root's own region while root, the other
// user's while the other user, whatever it looked up before.
TEST(Layer, EachCallServesTheEffectiveUserOfThatMoment) {
    SKIP_UNLESS_ROOT();
    const std::string name = unique_name("euid");
    HANDLE mine = make(name);
    ASSERT_NE(mine, nullptr);
    char* view = map(mine);
    ASSERT_NE(view, nullptr);
    std::memset(view, 'r', 256);
    Limits as_other;
    as_other.uid = other_uid;
    Process theirs = start_helper(helper_dir(), {"make", "256", "0x6f", name}, as_other);

    // In a child, so that the test process keeps its own user throughout.
    const int status = in_child([&] {
        if (first_byte(name) != 'r') return 10;
        if (seteuid(static_cast<uid_t>(other_uid)) != 0) return 11;
        if (first_byte(name) != 'o') return 12 + (GetLastError() == ERROR_ACCESS_DENIED ? 1 : 0);
        if (seteuid(0) != 0) return 14;
        if (first_byte(name) != 'r') return 15;
        if (seteuid(static_cast<uid_t>(other_uid)) != 0) return 16;
        // A region made as the other user is the other user's.
        if (make(name) == nullptr || GetLastError() != ERROR_ALREADY_EXISTS) return 17;
        return 0;
    });
    EXPECT_EQ(status, 0) << "10: root's own region before any change; 12: the other user's region after seteuid "
                            "(13: refused); 15: root's again after changing back; 17: a create as the other user "
                            "joins the other user's region";
    theirs.close_input();
    theirs.wait(milliseconds(5000));
    EXPECT_TRUE(UnmapViewOfFile(view));
    EXPECT_TRUE(CloseHandle(mine));
    expect_absent(name);
}

// A forked child of the test process: it holds its copies of the test's
// handles and views and does one step for each command byte, answering each
// with one byte: 'c' unmaps its views and closes its handles, 'w' writes 'd'
// over its first view, 'q' exits at once, whatever it holds.
class ForkedHolder {
public:
    ForkedHolder(const std::vector<HANDLE>& handles, const std::vector<char*>& views) {
        int to_child[2];
        int from_child[2];
        if (pipe(to_child) != 0 || pipe(from_child) != 0) throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ == 0) {
            close(to_child[1]);
            close(from_child[0]);
            char command = 0;
            while (read(to_child[0], &command, 1) == 1) {
                if (command == 'c') {
                    for (char* view : views) UnmapViewOfFile(view);
                    for (HANDLE h : handles) CloseHandle(h);
                } else if (command == 'w') {
                    std::memset(views.front(), 'd', 256);
                } else if (command == 'q') {
                    _exit(0);
                }
                if (write(from_child[1], "k", 1) != 1) _exit(2);
            }
            _exit(0);
        }
        close(to_child[0]);
        close(from_child[1]);
        commands_ = to_child[1];
        answers_ = from_child[0];
    }
    ForkedHolder(const ForkedHolder&) = delete;
    ForkedHolder& operator=(const ForkedHolder&) = delete;
    ~ForkedHolder() {
        close(commands_);
        close(answers_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }

    // Sends one step and waits for its answer; for 'q', for the child's end.
    bool step(char command) {
        if (write(commands_, &command, 1) != 1) return false;
        if (command == 'q') {
            const bool ended = waitpid(pid_, nullptr, 0) == pid_;
            pid_ = -1;
            return ended;
        }
        pollfd p{answers_, POLLIN, 0};
        char answer = 0;
        return poll(&p, 1, 5000) == 1 && read(answers_, &answer, 1) == 1;
    }

private:
    pid_t pid_ = -1;
    int commands_ = -1;
    int answers_ = -1;
};

// After fork each process's calls change only its own holds: whichever of
// parent and child lets go first, the other keeps the region and its name,
// and the region goes with the last holder in either. Steps: P the parent
// closes everything, c w q the child's commands above; then + the region is
// reachable by another process, d it holds the child's bytes, - it is gone.
struct ForkRow {
    const char* what;
    const char* steps;
};

const ForkRow fork_rows[] = {
    {"parent closes first", "P+c-q"},
    {"child closes first", "c+P-q"},
    {"child ends holding", "q+P-"},
    {"the daemon pattern: the parent closes at once, the child goes on", "Pw+dc-q"},
};

TEST(Layer, EveryHoldIsKeptThroughFork) {
    for (const ForkRow& row : fork_rows) {
        for (const bool joined_too : {false, true}) {
            SCOPED_TRACE(std::string(row.what) + (joined_too ? ", the parent holding a joined handle too" : ""));
            const std::string name = unique_name("fork");
            std::vector<HANDLE> handles{make(name)};
            ASSERT_NE(handles[0], nullptr);
            if (joined_too) handles.push_back(open_region(name));
            std::vector<char*> views;
            for (HANDLE h : handles) views.push_back(map(h));
            for (char* view : views) ASSERT_NE(view, nullptr);
            std::memset(views[0], 'p', 256);
            ForkedHolder child(handles, views);
            for (const char* step = row.steps; *step != '\0'; ++step) {
                SCOPED_TRACE(std::string("at step ") + *step);
                switch (*step) {
                    case 'P':
                        for (char* view : views) EXPECT_TRUE(UnmapViewOfFile(view));
                        for (HANDLE h : handles) EXPECT_TRUE(CloseHandle(h));
                        break;
                    case '+':
                        EXPECT_EQ(dump(bin, name).status, 0) << "the region lost its name while held";
                        break;
                    case 'd':
                        EXPECT_EQ(dump(bin, name).out, hex_of('d'));
                        break;
                    case '-':
                        expect_absent(name);
                        break;
                    default:
                        ASSERT_TRUE(child.step(*step)) << "the child did not answer";
                }
            }
        }
    }
}

// A child that the process execs inherits no descriptor of the layer's, even
// when the layer opened its descriptors with the standard streams closed.
TEST(Layer, ExecedChildInheritsNothing) {
    const std::string name = unique_name("exec");
    // Where any user may write: the test runs as an ordinary user too.
    const std::string report = ::testing::TempDir() + name.substr(1) + ".report";
    const Result r = run({bin + "/stress_worker", "exec", name, report});
    EXPECT_EQ(r.status, 0);
    std::ifstream in(report);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "opened 0 made 0 error 0 descriptors 2") << "beyond the report's own two descriptors";
    std::remove(report.c_str());
    expect_absent(name, true);
}

// A forked child makes the region `name` (after `prepare`, if it returns
// true) and lets go of it with `let_go` (0: all went as it should). Nothing
// of the region may stay, its FIFO included, without any lookup to clean up
// after it.
void expect_child_leaves_nothing(const std::string& name, const std::function<bool()>& prepare,
                                 const std::function<int(HANDLE)>& let_go) {
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        if (!prepare()) _exit(2);
        HANDLE h = make(name);
        struct stat st {};
        if (h == nullptr || stat(region_file(name).c_str(), &st) != 0) _exit(3);
        if (write(report[1], &st.st_ino, sizeof st.st_ino) != static_cast<ssize_t>(sizeof st.st_ino)) _exit(4);
        _exit(let_go(h));
    }
    close(report[1]);
    ino_t ino = 0;
    const bool reported = read(report[0], &ino, sizeof ino) == static_cast<ssize_t>(sizeof ino);
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(reported) << "the child could not make the region, status " << status;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_FALSE(exists(region_dir(name))) << "left behind: " << region_dir(name);
    EXPECT_NE(ino, 0U);
    expect_absent(name);
}

// A release acts on its handle's own place, as its owner, whatever the
// process's effective user is by then: root makes a region, becomes another
// user, and closes the handle.
TEST(Layer, ReleaseAfterAChangeOfUserFreesTheRegion) {
    SKIP_UNLESS_ROOT();
    expect_child_leaves_nothing(
        unique_name("release-as-other"), [] { return true; },
        [](HANDLE h) {
            if (seteuid(static_cast<uid_t>(other_uid)) != 0) return 5;
            const BOOL closed = CloseHandle(h);
            if (seteuid(0) != 0) return 6;
            return closed ? 0 : 7;
        });
}

// A root thread that released, as another user, a handle it made after a
// seteuid is root again for its later calls: they reach root's own place.
TEST(Layer, RootIsRootAgainAfterAReleaseAsAnotherUser) {
    SKIP_UNLESS_ROOT();
    const std::string theirs = unique_name("made-as-other");
    const std::string mine = unique_name("root-after");
    const int status = in_child([&] {
        if (seteuid(static_cast<uid_t>(other_uid)) != 0) return 2;
        HANDLE h = make(theirs);
        if (seteuid(0) != 0 || h == nullptr) return 3;
        if (CloseHandle(h) == FALSE) return 4;
        HANDLE again = make(mine);
        if (again == nullptr) return 5;
        const bool in_roots_place = exists(region_dir(mine, 0));
        CloseHandle(again);
        return in_roots_place ? 0 : 6;
    });
    EXPECT_EQ(status, 0);
}

// A release that acts as its place's owner (the process changed user since
// it made the handle) leaves the host's parent-death signal as the host set
// it: a change of a thread's file-system user would clear it.
TEST(Layer, ReleaseAsTheOwnerKeepsTheHostsParentDeathSignal) {
    SKIP_UNLESS_ROOT();
    const std::string theirs = unique_name("death-signal");
    const int status = in_child([&] {
        if (seteuid(static_cast<uid_t>(other_uid)) != 0) return 2;
        HANDLE h = make(theirs);
        if (seteuid(0) != 0 || h == nullptr) return 3;
        // Set again after the change of user, which cleared it.
        if (prctl(PR_SET_PDEATHSIG, SIGUSR2) != 0) return 4;
        if (CloseHandle(h) == FALSE) return 5;
        int signal = 0;
        if (prctl(PR_GET_PDEATHSIG, &signal) != 0) return 6;
        return signal == SIGUSR2 ? 0 : 7;
    });
    EXPECT_EQ(status, 0) << "7: the release cleared the parent-death signal";
}

// The last CloseHandle frees the region however full the descriptor table
// is: under a small descriptor limit, every descriptor left is taken before
// the handle is closed.
TEST(Layer, LastCloseFreesTheRegionWithAFullDescriptorTable) {
    for (const rlim_t limit : {rlim_t{16}, rlim_t{18}, rlim_t{24}, rlim_t{64}}) {
        SCOPED_TRACE("RLIMIT_NOFILE " + std::to_string(limit));
        expect_child_leaves_nothing(
            unique_name("full-table"),
            [limit] {
                const rlimit small{limit, limit};
                return setrlimit(RLIMIT_NOFILE, &small) == 0;
            },
            [](HANDLE h) {
                while (open("/dev/null", O_RDONLY) >= 0) {
                }
                return CloseHandle(h) ? 0 : 5;
            });
    }
}

// Handles to one region share its descriptors, so a process holds as many
// as memory allows: under a limit of 256 descriptors, 5,000 handles by open
// and 5,000 by create, each mapping the region's bytes; the region goes with
// the last of them.
TEST(Layer, HandlesToOneRegionShareItsDescriptors) {
    const std::string name = unique_name("many-handles");
    expect_child_leaves_nothing(
        name,
        [] {
            const rlimit small{256, 256};
            return setrlimit(RLIMIT_NOFILE, &small) == 0;
        },
        [&name](HANDLE first) {
            char* view = map(first);
            if (view == nullptr) return 10;
            view[0] = 's';
            std::vector<HANDLE> handles;
            for (int i = 0; i < 5000; ++i) {
                HANDLE opened = open_region(name);
                HANDLE made = make(name);
                if (opened == nullptr || made == nullptr || GetLastError() != ERROR_ALREADY_EXISTS) return 11;
                handles.push_back(opened);
                handles.push_back(made);
            }
            for (HANDLE h : {handles.front(), handles.back()}) {
                char* other = map(h);
                if (other == nullptr || other[0] != 's' || !UnmapViewOfFile(other)) return 12;
            }
            UnmapViewOfFile(view);
            if (!CloseHandle(first)) return 13;
            // Still held by the others, and still reached by its name.
            HANDLE again = open_region(name);
            if (again == nullptr || !CloseHandle(again)) return 14;
            for (HANDLE h : handles) {
                if (!CloseHandle(h)) return 15;
            }
            return 0;
        });
}

// Handles shared by threads that map, close and make at once: every call
// works or, on a handle closed meanwhile, fails with ERROR_INVALID_HANDLE,
// and no hold outlives every handle. (A handle value freed by one thread may
// name a new region another thread made since, as on Windows, so what a view
// shows is checked where the race is forced: race.*ViewMapped*.)
TEST(Layer, ThreadsShareHandlesSafely) {
    const std::string base = unique_name("threads");
    constexpr int slots = 8;
    std::atomic<HANDLE> shared[slots] = {};
    std::atomic<bool> wrong{false};
    std::atomic<bool> stop{false};
    auto work = [&](unsigned seed) {
        std::mt19937 rng(seed);
        while (!stop) {
            const int i = static_cast<int>(rng() % slots);
            switch (rng() % 3) {
                case 0: {
                    HANDLE h = make(base + "-" + std::to_string(i));
                    if (h == nullptr) {
                        wrong = true;
                        break;
                    }
                    if (HANDLE old = shared[i].exchange(h); old != nullptr) CloseHandle(old);
                    break;
                }
                case 1:
                    if (HANDLE h = shared[i].exchange(nullptr); h != nullptr && !CloseHandle(h)) wrong = true;
                    break;
                default: {
                    HANDLE h = shared[i].load();
                    if (h == nullptr) break;
                    char* view = map(h);
                    if (view == nullptr) {
                        if (GetLastError() != ERROR_INVALID_HANDLE) wrong = true;
                        break;
                    }
                    view[0] = static_cast<char>('a' + i);
                    if (!UnmapViewOfFile(view)) wrong = true;
                }
            }
        }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 8; ++t) threads.emplace_back(work, t + 1);
    std::this_thread::sleep_for(milliseconds(1500));
    stop = true;
    for (std::thread& t : threads) t.join();
    for (std::atomic<HANDLE>& h : shared) {
        if (HANDLE left = h.exchange(nullptr); left != nullptr) {
            EXPECT_TRUE(CloseHandle(left));
        }
    }
    EXPECT_FALSE(wrong) << "a call failed other than on a handle closed meanwhile";
    for (int i = 0; i < slots; ++i) expect_absent(base + "-" + std::to_string(i));
}

// Whatever another user puts in /dev/shm under the names a user's place
// may have (the fixed name, or that and a random part), before the user's
// first call: the user's processes still make, meet and release their
// regions, and the squat is neither used nor changed.
TEST(Layer, SquatsNeverBlockAUsersRegions) {
    SKIP_UNLESS_ROOT();
    const auto victim = static_cast<uid_t>(third_uid);
    const std::string fixed = "/dev/shm/named-regions." + std::to_string(victim);
    const std::string guessed = fixed + "." + std::string(32, '0');
    const std::string name = "/squatted";
    const std::string bait = "/tmp/depot-bait";
    const std::string bait_file = fixed + "/%2Fsquatted";
    struct Squat {
        const char* what;
        std::function<void()> make;
    };
    const Squat squats[] = {
        {"another user's open directory with a region's name in it",
         [&] {
             mkdir(fixed.c_str(), 0777);
             chmod(fixed.c_str(), 0777);
             mkdir(bait_file.c_str(), 0777);
             std::ofstream(bait_file + "/data") << std::string(256, 'S');
             (void)!chown(bait_file.c_str(), other_uid, other_uid);
             (void)!chown(fixed.c_str(), other_uid, other_uid);
         }},
        {"the victim's own directory opened to all",
         [&] {
             mkdir(fixed.c_str(), 0777);
             chmod(fixed.c_str(), 0777);
             (void)!chown(fixed.c_str(), victim, victim);
         }},
        {"a link to a directory of the victim's",
         [&] {
             mkdir(bait.c_str(), 0700);
             (void)!chown(bait.c_str(), victim, victim);
             (void)!symlink(bait.c_str(), fixed.c_str());
         }},
        {"a file", [&] { std::ofstream(fixed) << "x"; }},
        {"another user's adopted place at the fixed name and at a random one",
         [&] {
             for (const std::string& dir : {fixed, guessed}) {
                 mkdir(dir.c_str(), 0700);
                 (void)!symlink("adopted", (dir + "/@verdict").c_str());
                 (void)!lchown((dir + "/@verdict").c_str(), other_uid, other_uid);
                 (void)!chown(dir.c_str(), other_uid, other_uid);
             }
         }},
    };
    Limits as_victim;
    as_victim.uid = third_uid;
    for (const Squat& squat : squats) {
        SCOPED_TRACE(squat.what);
        squat.make();
        struct stat squatted {};
        ASSERT_EQ(lstat(fixed.c_str(), &squatted), 0);
        EXPECT_EQ(run_helper_as(third_uid, {"dump", name}).err, "OpenFileMappingA failed: error 2\n");
        {
            Process holder = start_helper(helper_dir(), {"make", "256", "0x61", name}, as_victim);
            EXPECT_EQ(run_helper_as(third_uid, {"dump", name}).out, hex_of('a')) << "the victim's processes meet";
            EXPECT_NE(user_dir(victim), fixed);
            holder.close_input();
            EXPECT_EQ(holder.wait(milliseconds(5000)).status, 0);
        }
        EXPECT_EQ(run_helper_as(third_uid, {"dump", name}).err, "OpenFileMappingA failed: error 2\n");
        struct stat after {};
        ASSERT_EQ(lstat(fixed.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, squatted.st_ino);
        EXPECT_EQ(after.st_uid, squatted.st_uid);
        EXPECT_EQ(after.st_mode, squatted.st_mode) << "the squat was changed";
        if (exists(bait_file)) {
            std::ifstream in(bait_file + "/data");
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(256, 'S'))
                << "the squatter's file is neither used nor changed";
        }
        const std::string clean = "rm -rf '" + fixed + "' '" + guessed + "' '" + bait + "' '" + user_dir(victim) + "'";
        ASSERT_EQ(std::system(clean.c_str()), 0);
    }
}

// Many processes make, open, check and release one name at once, some of them
// killed at random moments; every worker checks on every round that the name
// resolves to the region it holds and that a new region is really new.
TEST(Layer, ConcurrentMakersOpenersAndKillsKeepOneRegionPerName) {
    const std::string name = unique_name("stress");
    constexpr int workers = 8;
    constexpr int run_ms = 2500;
    std::mt19937 rng(12345);
    std::vector<Process> running;
    auto start_worker = [&](int slot) {
        return Process::start(
            {bin + "/stress_worker", name, std::to_string(slot), std::to_string(run_ms), std::to_string(rng())});
    };
    for (int slot = 0; slot < workers; ++slot) running.push_back(start_worker(slot));

    // Kill and replace a random worker every few milliseconds for a while,
    // and at least a dozen times however slowly processes start (under
    // valgrind, on a busy machine).
    int killed = 0;
    const auto until = std::chrono::steady_clock::now() + milliseconds(run_ms / 2);
    while (std::chrono::steady_clock::now() < until || killed < 12) {
        usleep(static_cast<useconds_t>(2000 + rng() % 8000));
        const int slot = static_cast<int>(rng() % workers);
        running[static_cast<std::size_t>(slot)].kill(SIGKILL);
        running[static_cast<std::size_t>(slot)].wait(milliseconds(5000));
        running[static_cast<std::size_t>(slot)] = start_worker(slot + workers);
        ++killed;
    }
    unsigned long rounds = 0;
    for (Process& p : running) {
        const Result r = p.wait(milliseconds(run_ms + 10000));
        EXPECT_FALSE(r.timed_out) << "a worker hung";
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        rounds += std::strtoul(r.out.c_str() + std::strlen("rounds "), nullptr, 10);
    }
    EXPECT_GT(killed, 10);
    EXPECT_GT(rounds, 1000UL) << "too few rounds to mean anything";
    RecordProperty("rounds", static_cast<int>(rounds));
    std::printf("%d workers, %d killed, %lu rounds\n", workers, killed, rounds);
    expect_absent(name, true);
}

}  // namespace

// The in-process locks are taken in one order (tables, in flight, walks):
// a debug build stops a thread that takes an earlier lock while it holds a
// later one, or the same lock twice (a walk's beside another walk's is
// allowed), before it can deadlock. A build without asserts has no check.
TEST(Layer, InProcessLocksAreTakenInOrder) {
#ifdef NDEBUG
    GTEST_SKIP() << "the lock order is asserted in debug builds";
#else
    using layer::LockRank;
    using layer::RankedMutex;
    RankedMutex tables(LockRank::tables);
    RankedMutex in_flight(LockRank::in_flight);
    RankedMutex walk(LockRank::walk);
    RankedMutex other_walk(LockRank::walk);
    {
        // In order, and two walks at once, as the fork handlers take them.
        const layer::Holding a(tables);
        const layer::Holding b(in_flight);
        const layer::Holding c(walk);
        const layer::Holding d(other_walk);
    }
    struct Wrong {
        const char* what;
        RankedMutex* first;
        RankedMutex* second;
    };
    for (const Wrong& wrong :
         {Wrong{"tables under in flight", &in_flight, &tables}, Wrong{"in flight under a walk", &walk, &in_flight},
          Wrong{"tables twice", &tables, &tables}}) {
        SCOPED_TRACE(wrong.what);
        EXPECT_DEATH(
            {
                wrong.first->lock();
                wrong.second->lock();
            },
            "lock order");
    }
#endif
}
