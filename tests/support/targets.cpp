#include "targets.h"

#include "regions.h"

#include <cstdlib>

namespace testing_support {

std::vector<std::string> Target::command(const std::string& program, const std::vector<std::string>& args) const {
    std::vector<std::string> argv = launcher;
    argv.push_back(dir + "/" + program + suffix);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

void PrintTo(const Target& target, std::ostream* os) { *os << target.name; }

#ifdef DEPOT_WINE
namespace {

// A Windows build under Wine. Its processes reach each other's named
// objects only through one Wine prefix: its build tree's, quiet and asking
// nothing, set for each of them by the launcher. `digits`: how many hex
// digits "%p" prints (8 on 32-bit Windows, 16 on 64-bit).
Target windows_target(const std::string& name, const std::string& dir, int digits) {
    Target windows;
    windows.name = name;
    windows.launcher = {"/usr/bin/env", "WINEPREFIX=" + dir + "/wineprefix", "WINEDEBUG=-all",
                        "WINEDLLOVERRIDES=mscoree=;mshtml=;winemenubuilder.exe=d", DEPOT_WINE};
    windows.dir = dir;
    windows.suffix = ".exe";
    windows.eol = "\r\n";
    windows.address_pattern = "[0-9a-f]{" + std::to_string(digits) + "}";
    // An object of another kind under the region's name.
    windows.blocker = windows.command("name_squatter");
    windows.startup = milliseconds(30000);
    return windows;
}

}  // namespace
#endif

std::vector<Target> all_targets() {
    std::vector<Target> targets;
    Target native;
    native.name = "native";
    native.dir = DEPOT_NATIVE_DIR;
    native.eol = "\n";
    native.address_pattern = "0x[0-9a-f]+";
    // With no descriptor to spare past the three standard streams and the
    // region directory, the layer cannot open the region's file: it exists,
    // but neither program can make or open it.
    native.blocker = native.command("region_helper", {"make", "256"});
    native.blocked_limits.max_files = 4;
    // A sanitized build's leak check at exit needs a descriptor of its own.
    native.blocked_limits.environment = {"ASAN_OPTIONS=detect_leaks=0"};
    native.startup = milliseconds(5000);
    native.region_path = region_dir("/depot-example");
    targets.push_back(native);
#ifdef DEPOT_LINUX_ARM64_DIR
    // The same programs built for 64-bit Arm, run under qemu-user, whose
    // system calls are this kernel's: the same place and region name.
    Target arm64 = native;
    arm64.name = "linux_arm64";
    arm64.launcher = {DEPOT_QEMU_AARCH64};
    arm64.dir = DEPOT_LINUX_ARM64_DIR;
    arm64.blocker = arm64.command("region_helper", {"make", "256"});
    targets.push_back(arm64);
#endif
#ifdef DEPOT_WINDOWS_DIR
    targets.push_back(windows_target("windows", DEPOT_WINDOWS_DIR, 8));
#endif
#ifdef DEPOT_WINDOWS_X64_DIR
    targets.push_back(windows_target("windows_x64", DEPOT_WINDOWS_X64_DIR, 16));
#endif
    return targets;
}

}  // namespace testing_support
