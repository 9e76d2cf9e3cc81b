// region_helper: fixture for the program tests. It plays the other processes
// of a scenario through the same Win32 calls the programs make.
//
//   region_helper hold [NAME]                open the region and hold it
//   region_helper make SIZE [BYTE [NAME]]    make (or open) a region of SIZE
//                                            bytes, fill it with BYTE unless
//                                            BYTE is "-", and hold it
//   region_helper dump [NAME]                open the region, print its
//                                            first 256 bytes as hex
//   region_helper watch [NAME]               open the region, print "ready",
//                                            then read its first 255 bytes
//                                            over and over until its last
//                                            byte changes; print "changed in
//                                            N of M reads": the reads whose
//                                            bytes differed from the first's
//   region_helper poke OFFSET BYTE [NAME]    open the region, store BYTE at
//                                            OFFSET
//
// NAME defaults to the programs' region. "hold" and "make" print "ready" once
// they hold the region, then read standard input: at its end they release the
// region and exit 0; on a line "exit" they exit at once without releasing
// anything; on a line "make NAME" they make (or open) that 256-byte region
// too, from the same process, and hold it as well ("ready" again). That is the readiness handshake the tests wait for.
// Exit status 2 when a call fails (with its name and the last error on standard error).
#include "region_contract.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int failed(const char* call) {
    std::fprintf(stderr, "%s failed: error %lu\n", call, static_cast<unsigned long>(GetLastError()));
    return 2;
}

// Returns at the end of input; ends the process on a line "exit"; makes and
// holds one more region on a line "make NAME" (held until the process ends).
void wait_for_end_of_input() {
    char line[300];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        if (std::strcmp(line, "exit\n") == 0) std::_Exit(0);
        if (std::strncmp(line, "make ", 5) == 0) {
            line[std::strcspn(line, "\n")] = '\0';
            HANDLE more = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, region::protection, 0, 256, line + 5);
            if (more == nullptr || MapViewOfFile(more, region::access, 0, 0, 0) == nullptr) {
                std::printf("failed: error %lu\n", static_cast<unsigned long>(GetLastError()));
            } else {
                std::printf("ready\n");
            }
            std::fflush(stdout);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(
            "usage: region_helper hold [NAME] | make SIZE [BYTE [NAME]] | dump [NAME] | watch [NAME]"
            " | poke OFFSET BYTE [NAME]\n",
            stderr);
        return 64;
    }
    const char* command = argv[1];
    const bool make = std::strcmp(command, "make") == 0;
    const bool poke = std::strcmp(command, "poke") == 0;
    if ((make && argc < 3) || (poke && argc < 4)) return 64;
    const int name_arg = make || poke ? 4 : 2;
    const char* name = argc > name_arg ? argv[name_arg] : region::name;
    HANDLE mapping = nullptr;
    if (make) {
        const auto size = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 0));
        mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, region::protection, 0, size, name);
        if (mapping == nullptr) return failed("CreateFileMappingA");
    } else {
        mapping = OpenFileMappingA(region::access, FALSE, name);
        if (mapping == nullptr) return failed("OpenFileMappingA");
    }
    auto* view = static_cast<unsigned char*>(MapViewOfFile(mapping, region::access, 0, 0, 0));
    if (view == nullptr) return failed("MapViewOfFile");

    if (make && argc >= 4 && std::strcmp(argv[3], "-") != 0) {
        const auto size = static_cast<std::size_t>(std::strtoul(argv[2], nullptr, 0));
        std::memset(view, static_cast<int>(std::strtoul(argv[3], nullptr, 0)), size);
    }
    if (std::strcmp(command, "dump") == 0) {
        for (DWORD i = 0; i < region::size; ++i) std::printf("%02x", view[i]);
        std::printf("\n");
    } else if (poke) {
        const unsigned long offset = std::strtoul(argv[2], nullptr, 0);
        if (offset >= region::size) return 64;
        view[offset] = static_cast<unsigned char>(std::strtoul(argv[3], nullptr, 0));
    } else if (std::strcmp(command, "watch") == 0) {
        // Volatile: every pass reads the region's bytes again.
        const volatile unsigned char* bytes = view;
        unsigned char first[region::size];
        for (DWORD i = 0; i < region::size; ++i) first[i] = bytes[i];
        std::printf("ready\n");
        std::fflush(stdout);
        unsigned long reads = 0;
        unsigned long changed = 0;
        while (bytes[region::size - 1] == first[region::size - 1]) {
            ++reads;
            for (DWORD i = 0; i + 1 < region::size; ++i) {
                if (bytes[i] != first[i]) {
                    ++changed;
                    break;
                }
            }
        }
        std::printf("changed in %lu of %lu reads\n", changed, reads);
    } else {
        std::printf("ready\n");
        std::fflush(stdout);
        wait_for_end_of_input();
    }
    UnmapViewOfFile(view);
    CloseHandle(mapping);
    return 0;
}
