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
#ifdef DEPOT_LINUX_X86_DIR
    // The same programs built for 32-bit x86: everything as natively, and
    // the same place and region name.
    Target x86 = native;
    x86.name = "linux_x86";
    x86.dir = DEPOT_LINUX_X86_DIR;
    x86.blocker = x86.command("region_helper", {"make", "256"});
    targets.push_back(x86);
#endif
#ifdef DEPOT_WINDOWS_DIR
    // The Windows processes of one scenario reach each other's named objects
    // only through one Wine prefix: the build tree's, quiet and asking nothing.
    setenv("WINEPREFIX", DEPOT_WINEPREFIX, 1);
    setenv("WINEDEBUG", "-all", 1);
    setenv("WINEDLLOVERRIDES", "mscoree=;mshtml=", 1);
    Target windows;
    windows.name = "windows";
    windows.launcher = {DEPOT_WINE};
    windows.dir = DEPOT_WINDOWS_DIR;
    windows.suffix = ".exe";
    windows.eol = "\r\n";
    windows.address_pattern = "[0-9a-f]{8}";
    // An object of another kind under the region's name.
    windows.blocker = windows.command("name_squatter");
    windows.startup = milliseconds(30000);
    targets.push_back(windows);
#endif
    return targets;
}

}  // namespace testing_support
