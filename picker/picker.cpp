// picker: opens the named region, prints where it is mapped and the text the
// stocker stored in it, then releases it.
#include "region_contract.h"

#include <cstdio>

int main() {
    HANDLE mapping = OpenFileMappingA(region::access, FALSE, region::name);
    if (mapping == nullptr) {
        std::fputs("OpenFileMapping() failed", stderr);
        return 1;
    }

    const auto* view = static_cast<const char*>(
        MapViewOfFile(mapping, region::access, region::view_offset_high, region::view_offset_low, region::view_length));
    if (view == nullptr) {
        std::fputs("MapViewOfFile() failed", stderr);
        CloseHandle(mapping);
        return 1;
    }

    std::printf("receiver mapped address: %p\n", static_cast<const void*>(view));
    // The text ends at the first NUL, and at the region's end when another
    // process filled the region without one.
    std::printf("%.*s\n", static_cast<int>(region::size), view);

    UnmapViewOfFile(view);
    CloseHandle(mapping);
    return 0;
}
