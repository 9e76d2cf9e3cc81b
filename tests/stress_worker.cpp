// stress_worker NAME SLOT MILLISECONDS SEED
//
// One of many processes that make, open, check and release the same region
// name at once, for a bounded time, through the Win32 calls. Each worker owns
// one 8-byte slot of the region (at 8 * SLOT; SLOT < 32) and is its only
// writer. Invariants checked on every round:
//   - while this worker holds a handle, opening the name succeeds and shows
//     this worker's region (the nonce just stored in its slot), and making it
//     opens that region rather than a second one;
//   - a region that making reports as new was never this worker's before:
//     its slot is zero (a dead region is never revived).
// Prints "rounds N" and exits 0 when the time is up; prints the violated
// invariant and exits 1 on the first violation; exits 2 if a call fails.
#include "kernel32.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace {

constexpr DWORD region_size = 256;

int failed(const char* what) {
    std::printf("call failed: %s, error %lu\n", what, static_cast<unsigned long>(GetLastError()));
    return 2;
}

int violated(const char* what) {
    std::printf("invariant violated: %s\n", what);
    return 1;
}

volatile std::uint64_t* slot_in(void* view, unsigned slot) { return static_cast<volatile std::uint64_t*>(view) + slot; }

HANDLE make(const char* name) {
    return CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, region_size, name);
}

void short_pause(std::mt19937_64& rng) {
    // Zero to about a fifth of a millisecond, to vary the interleavings.
    const auto spins = static_cast<unsigned>(rng() % 20000);
    for (volatile unsigned i = 0; i < spins; i = i + 1) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fputs("usage: stress_worker NAME SLOT MILLISECONDS SEED\n", stderr);
        return 64;
    }
    const char* name = argv[1];
    const auto slot = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
    const auto duration = std::chrono::milliseconds(std::strtol(argv[3], nullptr, 10));
    std::mt19937_64 rng(std::strtoull(argv[4], nullptr, 10));
    if (slot >= region_size / 8) return 64;

    const auto deadline = std::chrono::steady_clock::now() + duration;
    unsigned long rounds = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        ++rounds;
        HANDLE mine = nullptr;
        bool fresh = false;
        if (rng() % 2 == 0) {
            mine = make(name);
            if (mine == nullptr) return failed("CreateFileMappingA");
            fresh = GetLastError() != ERROR_ALREADY_EXISTS;
        } else {
            mine = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name);
            if (mine == nullptr) {
                if (GetLastError() != ERROR_FILE_NOT_FOUND) return failed("OpenFileMappingA");
                continue;
            }
        }
        void* view = MapViewOfFile(mine, FILE_MAP_ALL_ACCESS, 0, 0, 0);
        if (view == nullptr) return failed("MapViewOfFile");
        if (fresh && *slot_in(view, slot) != 0) return violated("a new region held an old nonce");

        const std::uint64_t nonce = rng() | 1;
        *slot_in(view, slot) = nonce;
        short_pause(rng);

        HANDLE again = rng() % 2 == 0 ? OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name) : make(name);
        if (again == nullptr) return violated("a held region could not be opened by name");
        void* other = MapViewOfFile(again, FILE_MAP_ALL_ACCESS, 0, 0, 0);
        if (other == nullptr) return failed("MapViewOfFile");
        if (*slot_in(other, slot) != nonce) return violated("the name resolved to another region");
        short_pause(rng);

        // Release in either order: a view alone keeps the memory, not the name.
        if (rng() % 2 == 0) {
            UnmapViewOfFile(other);
            CloseHandle(again);
        } else {
            CloseHandle(again);
            UnmapViewOfFile(other);
        }
        if (rng() % 2 == 0) {
            UnmapViewOfFile(view);
            CloseHandle(mine);
        } else {
            CloseHandle(mine);
            if (*slot_in(view, slot) != nonce) return violated("a view lost its memory");
            UnmapViewOfFile(view);
        }
    }
    std::printf("rounds %lu\n", rounds);
    return 0;
}
