// protection_of on Windows: the page's protection as VirtualQuery reports it.
#include "protection.h"

#include "kernel32.h"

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
        default:
            return "?";
    }
}
