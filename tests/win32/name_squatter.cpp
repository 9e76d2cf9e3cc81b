// name_squatter: holds a mutex under the region's name, so that making or
// opening a file mapping of that name fails. Prints "ready" once it holds the
// name and lets go when its standard input ends.
#include "region_contract.h"

#include <cstdio>

int main() {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, region::name);
    if (mutex == nullptr) {
        std::fprintf(stderr, "CreateMutexA failed: error %lu\n", GetLastError());
        return 2;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    CloseHandle(mutex);
    return 0;
}
