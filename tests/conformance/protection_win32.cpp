// protection_of and extent_of on Windows: the pages as VirtualQuery reports
// them.
#include "protection.h"

#include "kernel32.h"

// Asks VirtualQuery about the pages round an address and puts the answer in the conformance
// table's words. The protection is compared as a whole value, so one with a modifier such as
// PAGE_GUARD added gives "?". Both functions also give "?" when the query itself fails.
std::string protection_of(const void* address) {
    MEMORY_BASIC_INFORMATION info{};
    if (VirtualQuery(address, &info, sizeof info) == 0) return "?";
    switch (info.Protect) {
        case PAGE_NOACCESS:
            return "none";
        case PAGE_READONLY:
            return "read";
        case PAGE_READWRITE:
            return "write";
        case PAGE_WRITECOPY:
            return "copy";
        case PAGE_EXECUTE:
            return "execute";
        case PAGE_EXECUTE_READ:
            return "xread";
        case PAGE_EXECUTE_READWRITE:
            return "xwrite";
        case PAGE_EXECUTE_WRITECOPY:
            return "xcopy";
        default:
            return "?";
    }
}

std::string extent_of(const void* address) {
    MEMORY_BASIC_INFORMATION info{};
    if (VirtualQuery(address, &info, sizeof info) == 0) return "?";
    // The query succeeds for free pages too and gives them a size, so the state must be checked
    // first.
    if (info.State == MEM_FREE) return "free";
    // RegionSize counts from BaseAddress, the start of the address's page, so the offset into that
    // page comes off: 0x3000 bytes asked at offset 0x10 leave 12272.
    const auto from = reinterpret_cast<const char*>(address) - static_cast<const char*>(info.BaseAddress);
    return std::to_string(info.RegionSize - static_cast<SIZE_T>(from));
}
