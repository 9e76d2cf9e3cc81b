// explore_actor: one process that the interleaving explorer drives. Built
// against the layer with its pause points live.
//
//   explore_actor NAME SETUP CALL [other]
//     SETUP  "-", "create" or "open": a handle taken, untraced, beforehand;
//            "share": a create, then a second handle by the same name (one
//            region the two handles share)
//     CALL   "create", "open", or "close" (of the setup's last handle): the
//            call whose every step is reported and stopped at; "elect":
//            the finding or election of the user's place alone; "wander":
//            an open of a name no region has (NAME-nowhere), for its walk
//     other  it runs as another user (fault.h, fault_user), root its saved
//            user, for a fault that switches its thread to root
//
// On the descriptor named by LAYER_TRACE_FD it writes "setup KIND ERROR",
// then the layer's "step NAME" lines (stopping at each), then "result KIND
// ERROR" (for an election, "result elected 0 INODE", the place's) and
// "done", and stops once more, holding what it holds. When
// resumed from there it releases everything, untraced, and exits 0.
// KIND is an outcome as model.h names it: fresh, existing, opened, closed or
// failed; a fresh region whose view is not all zero is reported as "dirty".
// A fault the explorer sends (fault.h) lasts until the call returns.
#include "fault.h"
#include "internal.h"
#include "kernel32.h"
#include "model.h"
#include "pause_point.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

constexpr DWORD size = 256;

int trace_fd = -1;

using explore::Outcome;

void say(const char* what, Outcome outcome, DWORD error) {
    char line[128];
    const int n = std::snprintf(line, sizeof line, "%s %s %lu\n", what, explore::word_for(outcome),
                                static_cast<unsigned long>(error));
    [[maybe_unused]] const ssize_t written = write(trace_fd, line, static_cast<std::size_t>(n));
}

struct Held {
    HANDLE handle = nullptr;
    char* view = nullptr;
    DWORD error = 0;  // GetLastError() right after the call
};

// Makes or opens the region and maps it; the outcome, as above.
Outcome acquire(const char* call, const char* name, Held* held) {
    if (std::strcmp(call, "create") == 0) {
        held->handle = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, name);
    } else {
        held->handle = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name);
    }
    held->error = GetLastError();
    explore::faults_end();
    if (held->handle == nullptr) return Outcome::failed;
    const bool fresh = std::strcmp(call, "create") == 0 && held->error != ERROR_ALREADY_EXISTS;
    layer::pause_tracing(false);
    held->view = static_cast<char*>(MapViewOfFile(held->handle, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (held->view == nullptr) return Outcome::failed;
    if (fresh) {
        for (DWORD i = 0; i < size; ++i) {
            if (held->view[i] != 0) return Outcome::dirty;
        }
        return Outcome::fresh;
    }
    return std::strcmp(call, "create") == 0 ? Outcome::existing : Outcome::opened;
}

void release(Held* held) {
    if (held->view != nullptr) UnmapViewOfFile(held->view);
    if (held->handle != nullptr) CloseHandle(held->handle);
    *held = Held{};
}

}  // namespace

int main(int argc, char** argv) {
    const char* fd_text = std::getenv("LAYER_TRACE_FD");
    const bool other = argc == 5 && std::strcmp(argv[4], "other") == 0;
    if ((argc != 4 && !other) || fd_text == nullptr) {
        std::fputs(
            "usage: LAYER_TRACE_FD=N explore_actor NAME -|create|open|share create|open|close|elect|wander [other]\n",
            stderr);
        return 64;
    }
    if (other && !explore::become_fault_user()) {
        std::fputs("explore_actor: could not become another user\n", stderr);
        return 2;
    }
    trace_fd = static_cast<int>(std::strtol(fd_text, nullptr, 10));
    if (explore::faults_possible() && !explore::faults_ready()) {
        std::fputs("explore_actor: no faults can be set\n", stderr);
        return 2;
    }
    const char* name = argv[1];
    const char* setup = argv[2];
    const char* call = argv[3];

    Held setup_held;
    Held second;  // the setup's second handle, for "share"
    const bool share = std::strcmp(setup, "share") == 0;
    if (std::strcmp(setup, "-") != 0) {
        Outcome outcome = acquire(share ? "create" : setup, name, &setup_held);
        if (share && outcome != Outcome::failed) {
            const Outcome again = acquire("open", name, &second);
            if (again != Outcome::opened) outcome = Outcome::failed;
        }
        say("setup", outcome, setup_held.error);
    } else {
        say("setup", Outcome::none, 0);
    }
    Held& closing = share ? second : setup_held;

    Held held;
    if (std::strcmp(call, "elect") == 0) {
        layer::pause_tracing(true);
        const layer::Place* place = layer::current_place(true);
        const DWORD error = GetLastError();
        explore::faults_end();
        layer::pause_tracing(false);
        char line[64];
        const int n = std::snprintf(line, sizeof line, "result %s %lu %llu\n",
                                    explore::word_for(place != nullptr ? Outcome::elected : Outcome::failed),
                                    place != nullptr ? 0UL : static_cast<unsigned long>(error),
                                    place != nullptr ? static_cast<unsigned long long>(place->id.ino) : 0ULL);
        [[maybe_unused]] const ssize_t w = write(trace_fd, line, static_cast<std::size_t>(n));
    } else if (std::strcmp(call, "wander") == 0) {
        const std::string nowhere = std::string(name) + "-nowhere";
        layer::pause_tracing(true);
        held.handle = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, nowhere.c_str());
        explore::faults_end();
        layer::pause_tracing(false);
        say("result", held.handle == nullptr ? Outcome::failed : Outcome::opened, GetLastError());
    } else if (std::strcmp(call, "close") == 0) {
        // As the programs do: the view first, then the handle.
        UnmapViewOfFile(closing.view);
        closing.view = nullptr;
        layer::pause_tracing(true);
        const BOOL closed = CloseHandle(closing.handle);
        explore::faults_end();
        layer::pause_tracing(false);
        closing.handle = nullptr;
        say("result", closed != FALSE ? Outcome::closed : Outcome::failed, GetLastError());
    } else {
        layer::pause_tracing(true);
        const Outcome outcome = acquire(call, name, &held);
        layer::pause_tracing(false);
        say("result", outcome, held.error);
    }
    [[maybe_unused]] const ssize_t written = write(trace_fd, "done\n", 5);
    std::raise(SIGSTOP);
    release(&held);
    release(&second);
    release(&setup_held);
    return 0;
}
