// Faults the explorer gives an actor at a step: the next system call from
// that step that takes a resource of one kind fails as the kernel fails it
// when that resource runs short for a moment (descriptors, the system's
// file table, kernel memory, the file system's space or inodes), or is
// interrupted by a signal of the host's, once. The layer must then fail
// the call with the error its resources table gives, or go on as if nothing
// happened, and leave nothing another process sees.
#pragma once

#include <cerrno>
#include <csignal>

namespace explore {

struct FaultKind {
    int err;              // the errno the call fails with
    const char* word;     // as the explorer's log shows it
    unsigned long fails;  // the Win32 error of a call it makes fail; 0: it must not fail one
};

// clang-format off
inline constexpr FaultKind fault_kinds[] = {
    {EMFILE, "EMFILE", 4},
    {ENFILE, "ENFILE", 4},
    {ENOMEM, "ENOMEM", 8},
    {ENOSPC, "ENOSPC", 1455},
    {EINTR, "EINTR", 0},
};
// clang-format on

// The kind of `err`; null if it is none.
inline const FaultKind* fault_kind(int err) {
    for (const FaultKind& k : fault_kinds) {
        if (k.err == err) return &k;
    }
    return nullptr;
}

// The signal the explorer sends, with the errno as its value, while the
// actor is stopped at a step; it takes effect as the actor resumes.
inline constexpr int fault_signal = SIGUSR1;

// Whether this kernel can fail an actor's calls (a seccomp filter whose
// calls a thread of the actor answers).
bool faults_possible();

// In the actor: from now on a fault_signal sets a fault. False if none can
// be set here.
bool faults_ready();
// In the actor: its call returned; no fault set before fails a call later.
void faults_end();

}  // namespace explore
