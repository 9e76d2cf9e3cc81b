// protection_of on Linux: the mapping's permissions as /proc/self/maps lists
// them.
#include "protection.h"

#include <cstdint>
#include <cstdio>

std::string protection_of(const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    FILE* maps = std::fopen("/proc/self/maps", "r");
    if (maps == nullptr) return "?";
    std::string found = "?";
    char line[512];
    while (std::fgets(line, sizeof line, maps) != nullptr) {
        unsigned long long start = 0;
        unsigned long long end = 0;
        char perms[5] = {};
        if (std::sscanf(line, "%llx-%llx %4s", &start, &end, perms) != 3 || at < start || at >= end) continue;
        const std::string p(perms);
        const std::string access = p.substr(0, 2);
        const std::string kind = access == "--"   ? "none"
                                 : access == "r-" ? "read"
                                 : access == "rw" ? (p[3] == 's' ? "write" : "copy")
                                                  : "?";
        found = p[2] != 'x' ? kind : kind == "none" ? "execute" : "x" + kind;
        break;
    }
    std::fclose(maps);
    return found;
}
