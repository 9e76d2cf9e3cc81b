// outside make NAME TEXT: makes NAME, stores TEXT, prints "ready" and holds
// the region until its input ends. outside open NAME: opens NAME and prints
// what it holds. Exits 0, or 1 with the failed call and its last error.
#include <kernel32.h>

#include <cstring>
#include <iostream>
#include <string>

namespace {

int failed(const char* call) {
    std::cerr << call << " failed: error " << GetLastError() << "\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const bool make = argc == 4 && std::strcmp(argv[1], "make") == 0;
    if (!make && !(argc == 3 && std::strcmp(argv[1], "open") == 0)) {
        std::cerr << "usage: outside make NAME TEXT | open NAME\n";
        return 64;
    }
    HANDLE region = make ? CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, argv[2])
                         : OpenFileMappingA(FILE_MAP_READ, FALSE, argv[2]);
    if (region == nullptr) return failed(make ? "CreateFileMappingA" : "OpenFileMappingA");
    auto* view = static_cast<char*>(MapViewOfFile(region, make ? FILE_MAP_WRITE : FILE_MAP_READ, 0, 0, 0));
    if (view == nullptr) return failed("MapViewOfFile");
    if (make) {
        std::strncpy(view, argv[3], 4095);
        std::cout << "ready" << std::endl;
        for (std::string line; std::getline(std::cin, line);) {
        }
    } else {
        std::cout << std::string(view, strnlen(view, 4096)) << "\n";
    }
    UnmapViewOfFile(view);
    CloseHandle(region);
    return 0;
}
