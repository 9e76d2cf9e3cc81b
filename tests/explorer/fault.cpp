// The actor's side of the explorer's faults (fault.h). A fault_signal
// handler, run on the actor's own thread as it resumes from a step, puts a
// seccomp filter on that thread which hands every call that could take a
// resource to a second thread of the actor's; that thread fails the first
// call the fault is about, with the fault's errno, and lets every other
// call through as it is. Only the thread that makes the layer's calls is
// filtered; the answering thread was started before and is not.
#include "fault.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <iterator>

namespace explore {
namespace {

#if defined(__x86_64__)
constexpr unsigned this_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned this_arch = AUDIT_ARCH_AARCH64;
#elif defined(__i386__)
constexpr unsigned this_arch = AUDIT_ARCH_I386;
#else
constexpr unsigned this_arch = 0;  // no faults here
#endif

// The calls some machines have beside their *at forms; -1 where there are
// none.
#ifdef SYS_open
constexpr long sys_open = SYS_open, sys_mkdir = SYS_mkdir, sys_dup2 = SYS_dup2, sys_poll = SYS_poll;
#else
constexpr long sys_open = -1, sys_mkdir = -1, sys_dup2 = -1, sys_poll = -1;
#endif

// The calls that can take a resource, or be interrupted: only these are
// handed to the answering thread.
constexpr long watched_calls[] = {
    sys_open,  sys_mkdir,     sys_dup2,         sys_poll,     SYS_openat,  SYS_dup,        SYS_dup3,
    SYS_fcntl, SYS_pipe2,     SYS_memfd_create, SYS_mkdirat,  SYS_mknodat, SYS_symlinkat,  SYS_linkat,
    SYS_mmap,  SYS_fallocate, SYS_pread64,      SYS_pwrite64, SYS_ppoll,   SYS_getdents64,
};

bool one_of(long nr, std::initializer_list<long> calls) {
    for (const long c : calls) {
        if (c == nr) return true;
    }
    return false;
}

// Whether a shortage of `err` fails the call `d` describes, as the kernel
// would fail it.
bool fails(int err, const seccomp_data& d) {
    const long nr = d.nr;
    const bool opens = one_of(nr, {sys_open, SYS_openat});
    const bool creates =
        (nr == sys_open && (d.args[1] & O_CREAT) != 0) || (nr == SYS_openat && (d.args[2] & O_CREAT) != 0);
    switch (err) {
        case EMFILE:
        case ENFILE:
            return opens || one_of(nr, {SYS_dup, sys_dup2, SYS_dup3, SYS_pipe2, SYS_memfd_create}) ||
                   (nr == SYS_fcntl && (d.args[1] == F_DUPFD || d.args[1] == F_DUPFD_CLOEXEC));
        case ENOMEM:
            return opens ||
                   one_of(nr, {sys_mkdir, SYS_mkdirat, SYS_mknodat, SYS_symlinkat, SYS_mmap, SYS_memfd_create});
        case ENOSPC:
            return creates || one_of(nr, {sys_mkdir, SYS_mkdirat, SYS_mknodat, SYS_symlinkat, SYS_linkat, SYS_fallocate,
                                          SYS_pwrite64});
        case EINTR:
            return opens || one_of(nr, {sys_poll, SYS_ppoll, SYS_fallocate, SYS_pread64, SYS_pwrite64, SYS_getdents64});
        default:
            return false;
    }
}

int handoff[2] = {-1, -1};       // the handler gives the answering thread the filter's descriptor
std::atomic<int> pending{0};     // the errno of the fault not yet given; 0 for none
std::atomic<bool> ended{false};  // the call returned
bool switched = false;           // the calling thread acts as root (user_switch)

int seccomp(unsigned operation, unsigned flags, void* args) {
    return static_cast<int>(syscall(SYS_seccomp, operation, flags, args));
}

// Answers every call the filter hands over, for as long as the actor runs.
void* answer(void*) {
    int listener = -1;
    if (read(handoff[0], &listener, sizeof listener) != static_cast<ssize_t>(sizeof listener)) return nullptr;
    for (;;) {
        seccomp_notif request{};
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) {
            if (errno == EINTR || errno == ENOENT) continue;  // ENOENT: its caller was killed meanwhile
            return nullptr;
        }
        seccomp_notif_resp response{};
        response.id = request.id;
        const int err = pending.load();
        if (err != 0 && !ended.load() && fails(err, request.data)) {
            pending.store(0);
            response.error = -err;
        } else {
            response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        }
        (void)ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
    }
}

// Puts the filter on the thread that runs it: async-signal-safe (system
// calls and a vector built before).
void on_fault(int, siginfo_t* info, void*) {
    static bool filtered = false;
    if (info->si_value.sival_int == user_switch) {
        // This thread's effective user only, as the kernel keeps it; the
        // saved user is root's.
        switched = syscall(SYS_setresuid, -1, 0, -1) == 0;
        // A change of user clears the parent-death signal: set again.
        if (!switched || prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) _exit(3);
        return;
    }
    ended.store(false);
    pending.store(info->si_value.sival_int);
    if (filtered) return;
    filtered = true;
    const auto* calls = watched_calls;
    constexpr std::size_t count = std::size(watched_calls);
    static sock_filter program[count + 6];
    std::size_t n = 0;
    program[n++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
    program[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, this_arch, 1, 0);
    program[n++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    program[n++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
    for (std::size_t i = 0; i < count; ++i) {
        const auto skip = static_cast<unsigned char>(count - i);  // to the last statement
        program[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(calls[i]), skip, 0);
    }
    program[n++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    program[n++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF);
    sock_fprog filter{static_cast<unsigned short>(n), program};
    int listener = -1;
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0) {
        listener = seccomp(SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter);
    }
    if (listener < 0) _exit(3);  // the explorer sees an actor that ended
    [[maybe_unused]] const ssize_t given = write(handoff[1], &listener, sizeof listener);
}

}  // namespace

bool faults_possible() {
    unsigned action = SECCOMP_RET_USER_NOTIF;
    return this_arch != 0 && seccomp(SECCOMP_GET_ACTION_AVAIL, 0, &action) == 0;
}

bool faults_ready() {
    if (!faults_possible() || pipe2(handoff, O_CLOEXEC) != 0) return false;
    // The answering thread takes no signal: the fault's is the caller's.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    pthread_t thread;
    const bool started = pthread_create(&thread, nullptr, answer, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!started) return false;
    pthread_detach(thread);
    struct sigaction sa {};
    sa.sa_sigaction = on_fault;
    sa.sa_flags = SA_SIGINFO;
    return sigaction(fault_signal, &sa, nullptr) == 0;
}

bool become_fault_user() {
    return setresgid(fault_user, fault_user, 0) == 0 && setresuid(fault_user, fault_user, 0) == 0 &&
           prctl(PR_SET_PDEATHSIG, SIGKILL) == 0;
}

void faults_end() {
    ended.store(true);
    if (switched && syscall(SYS_setresuid, -1, fault_user, -1) == 0 && prctl(PR_SET_PDEATHSIG, SIGKILL) == 0) {
        switched = false;
    }
}

}  // namespace explore
