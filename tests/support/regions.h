// What the layer tests know of where the Linux layer keeps regions, and
// helpers that run the fixture programs against a region of a test's own.
#pragma once

#include "process.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <string>
#include <vector>

namespace testing_support {

// A region name no other test uses.
std::string unique_name(const std::string& what);

// Gives this process, and every process it starts from now on, RAM file
// systems of their own on /dev/shm and /run/user: a private mount
// namespace, inside a user namespace that maps only the caller when it is
// not root, so that every process keeps its uid. No other test's calls then
// meet this one's regions (every call may walk to the dead regions of its
// place, and a process stopped at a step must stop on this test's region).
// False where no namespace can be had. Called while the process has one
// thread.
bool own_places();

// A test environment that calls own_places before the first test.
class OwnPlaces : public ::testing::Environment {
public:
    void SetUp() override;
};

// The place the layer keeps a user's regions in: the user's adopted
// directory on /dev/shm ("named-regions.UID", or that and a random part if
// another user took that name first); the fixed name if there is none yet.
std::string user_dir(uid_t uid);
// A region's directory in the place, and its data file and FIFO in it, for
// a name whose bytes are letters, digits, '-' and '/' only.
std::string region_dir(const std::string& name, uid_t uid);
std::string region_dir(const std::string& name);
std::string region_file(const std::string& name, uid_t uid);
std::string region_file(const std::string& name);
std::string liveness_fifo(const std::string& name, uid_t uid);
std::string liveness_fifo(const std::string& name);
// The names in the user's place, one a line, sorted, "@verdict" and
// "@walk" left out; a region's directory shown with what it holds, as
// "NAME[data fifo]".
std::string place_listing(uid_t uid);
bool exists(const std::string& path);

// Bytes as region_helper's dump writes them: two lower-case hex digits each.
std::string hex(const std::string& bytes);
// The dump line region_helper prints for 256 bytes of `byte`.
std::string hex_of(char byte, std::size_t count = 256);

// Launch settings for a program of the paused build (the layer with live
// pause points) that makes it stop itself at `step`. The leak check that
// AddressSanitizer runs at exit is off: a test may cap the stopped process's
// address space, and the check needs memory the layer itself never asks for.
Limits pausing_at(const std::string& step);

// True if the process sleeps waiting for a lock: napping between asks, as
// the layer waits, or in a blocking wait (fcntl F_OFD_SETLKW).
bool waits_for_lock(pid_t pid);

// Copies region_helper, stocker, picker and stress_worker from `dir`, and
// the paused build's region_helper and stocker from `dir`/paused into its
// paused/, into a folder that any user may read and run (the build tree may
// not be), once per process, and returns that folder.
std::string copy_for_anyone(const std::string& dir);

// Starts region_helper from `dir` and waits for its "ready".
Process start_helper(const std::string& dir, const std::vector<std::string>& args, const Limits& limits = {});
// Runs "region_helper dump NAME".
Result dump(const std::string& dir, const std::string& name);

}  // namespace testing_support
