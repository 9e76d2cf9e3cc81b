// The builds that the program scenarios run against: the same table of
// scenarios, once per target.
#pragma once

#include "process.h"

#include <ostream>
#include <string>
#include <vector>

namespace testing_support {

struct Target {
    std::string name;
    // Prepended to every command line: empty, or the Windows loader.
    std::vector<std::string> launcher;
    std::string dir;
    std::string suffix;
    // What the C runtime writes for "\n" on standard output.
    std::string eol;
    // What "%p" prints for a mapped view.
    std::string address_pattern;
    // A fixture that, while it runs, makes both making and opening the region
    // fail for a real cause, and the limits to run the programs under.
    std::vector<std::string> blocker;
    Limits blocked_limits;
    // Where the region lives in the file system while it exists; empty where
    // it is not in the file system at all.
    std::string region_path;
    // How long a program of this target may take to start.
    milliseconds startup;

    std::vector<std::string> command(const std::string& program, const std::vector<std::string>& args = {}) const;
};

std::vector<Target> all_targets();

// Names the target in test output.
void PrintTo(const Target& target, std::ostream* os);

}  // namespace testing_support
