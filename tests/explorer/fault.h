// Faults the explorer gives an actor at a step: the next system call from
// that step that takes a resource of one kind fails as the kernel fails it
// when that resource runs short for a moment (descriptors, the system's
// file table, kernel memory, the file system's space or inodes), or is
// interrupted by a signal of the host's, once. The layer must then fail
// the call with the error its resources table gives, or go on as if nothing
// happened, and leave nothing another process sees. Or the effective user
// of the thread that makes the call changes to root at that step, as when
// another thread of the process switches it back (glibc's seteuid changes
// every thread's): the call then serves the user it began as, but for a
// create, which lets go of what it made or joined and ends in root's place,
// and nothing of one user's is left in the other's place.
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

// The fault that makes the thread act as root; only given where the
// actors are another user (fault_user) with root as their saved user.
inline constexpr int user_switch = -1;
inline constexpr FaultKind user_switch_kind = {user_switch, "a switch to root", 0};
inline constexpr unsigned fault_user = 65534;

// The kind of `err`; null if it is none.
inline const FaultKind* fault_kind(int err) {
    for (const FaultKind& k : fault_kinds) {
        if (k.err == err) return &k;
    }
    return err == user_switch ? &user_switch_kind : nullptr;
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
// In the actor, before anything else: it is fault_user, with root kept as
// its saved user for a switch. False if it could not be.
bool become_fault_user();
// In the actor: its call returned; no fault set before fails a call later,
// and a thread switched to root is fault_user again.
void faults_end();

}  // namespace explore
