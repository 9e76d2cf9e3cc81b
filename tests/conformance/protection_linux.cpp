// protection_of and extent_of on Linux: the mapping as /proc/self/maps lists
// it.
#include "protection.h"

#include <cstdint>
#include <cstdio>

namespace {

// The line of /proc/self/maps that holds `address`: false if none does, or
// the list cannot be read (*readable false then).
struct Mapping {
    // The range is half-open: start is the first byte of the mapping and end the first byte past
    // it.
    unsigned long long start = 0;
    unsigned long long end = 0;
    // Four letters and the terminating zero, which is why the scan reads at most "%4s".
    char perms[5] = {};
};

// Reads the list line by line and stops at the first mapping that holds the address. *found is
// written only on a match, so callers must check the result before using it.
bool mapping_of(const void* address, Mapping* found, bool* readable) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    FILE* maps = std::fopen("/proc/self/maps", "r");
    *readable = maps != nullptr;
    if (maps == nullptr) return false;
    bool in_one = false;
    char line[512];
    while (!in_one && std::fgets(line, sizeof line, maps) != nullptr) {
        Mapping m;
        in_one = std::sscanf(line, "%llx-%llx %4s", &m.start, &m.end, m.perms) == 3 && at >= m.start && at < m.end;
        if (in_one) *found = m;
    }
    std::fclose(maps);
    return in_one;
}

}  // namespace

std::string extent_of(const void* address) {
    Mapping m;
    bool readable = false;
    // A list that was read to its end without a match means the address is free; one that could
    // not be opened tells nothing.
    if (!mapping_of(address, &m, &readable)) return readable ? "free" : "?";
    // With a mapping of 0x1000-0x3000 and an address of 0x1800, this gives 0x1800, or "6144".
    return std::to_string(m.end - reinterpret_cast<std::uintptr_t>(address));
}

std::string protection_of(const void* address) {
    Mapping m;
    bool readable = false;
    std::string found = "?";
    if (mapping_of(address, &m, &readable)) {
        const std::string p(m.perms);
        const std::string access = p.substr(0, 2);
        // The fourth letter, s for shared or p for private, matters only for writable pages:
        // "rw-p" gives "copy", while "r--p" and "r--s" both give "read".
        const std::string kind = access == "--"   ? "none"
                                 : access == "r-" ? "read"
                                 : access == "rw" ? (p[3] == 's' ? "write" : "copy")
                                                  : "?";
        // "r-xp" becomes "xread", and "--xp" becomes "execute" rather than "xnone".
        found = p[2] != 'x' ? kind : kind == "none" ? "execute" : "x" + kind;
    }
    return found;
}
