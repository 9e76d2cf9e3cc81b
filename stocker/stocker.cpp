// stocker: makes the named region, prints where it is mapped, stores the text,
// holds the region for the hold time, then releases it.
#include "region_contract.h"

#include <cstdio>
#include <cstring>

int main() {
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, region::protection, region::size_high,
                                        region::size_low, region::name);
    if (mapping == nullptr) {
        std::fputs("CreateFileMapping() failed", stderr);
        return 1;
    }

    auto* view = static_cast<char*>(
        MapViewOfFile(mapping, region::access, region::view_offset_high, region::view_offset_low, region::view_length));
    if (view == nullptr) {
        std::fputs("MapViewOfFile() failed", stderr);
        CloseHandle(mapping);
        return 1;
    }

    // Flushed now, so that a pipe or file reader has the address during the
    // hold and not only when the program ends.
    std::printf("sender mapped address: %p\n", static_cast<void*>(view));
    std::fflush(stdout);

    // Each piece is written with its NUL and the cursor moves past its
    // characters only, so the next piece starts on that NUL. The pieces are
    // put together in a buffer of this process and the text's bytes stored
    // with one copy: a stocker that joins a filled region then rewrites each
    // byte with the value it already holds, and a picker reading meanwhile
    // never sees the first piece's NUL, nor the NUL that formatted output may
    // store before a piece's characters, in place of the text.
    const char* const pieces[] = {"Hello", "World"};
    char text[region::size] = {};
    char* cursor = text;
    for (const char* piece : pieces) {
        std::snprintf(cursor, sizeof text - static_cast<std::size_t>(cursor - text), "%s", piece);
        cursor += std::strlen(piece);
    }
    std::memcpy(view, text, static_cast<std::size_t>(cursor - text) + 1);

    Sleep(region::hold_ms);

    UnmapViewOfFile(view);
    CloseHandle(mapping);
    return 0;
}
