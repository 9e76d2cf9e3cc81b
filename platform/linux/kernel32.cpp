// The Win32 calls themselves: argument checks, the handle and view tables,
// and the timed wait. A region itself is region.cpp's.
#include "internal.h"
#include "pause_point.h"

#include <cassert>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <new>
#include <pthread.h>
#include <signal.h>
#include <string>
#include <unordered_map>
#include <vector>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Handles are slots of a table, so that a stale or forged HANDLE is refused
// with ERROR_INVALID_HANDLE instead of being dereferenced. A HANDLE is its
// slot's index plus one, times four: never null, never INVALID_HANDLE_VALUE.
// Both tables grow as needed: only memory and descriptors limit them.
//
// THE TABLES' LOCK (`tables`) guards both tables, and
//   T1  a handle's descriptor is used only under the lock, from finding the
//       handle to recording what was done with it: a view is mapped and
//       recorded in one hold of the lock, so a thread that closes the handle
//       meanwhile waits for it, and a descriptor number another handle got
//       since is never used in its stead;
//   T2  the lock is held across fork (before_fork to after_fork), so a child
//       never sees a table half changed. A child's handles are its parent's:
//       it shares their holds, each of which the region keeps until every
//       process sharing it has let go (region.cpp);
//   T3  a process holds each named region once, however many handles it has
//       to it: the handles share one Held, its descriptors among them, and
//       the region is let go of when the last of them closes. A handle asked
//       for by the name a Held was first made or opened by gets that Held
//       while the name still reaches it (region_reached), with no lookup.
//   T4  a handle is published in one hold of this lock: its slot, the count
//       of its Held's handles, and, for a Held just made, its entry by name
//       and its descriptors taken out of flight (system.cpp), which a region
//       call's descriptors are in from the call that opens them; and a handle
//       is taken back in one hold too, its Held's descriptors in flight again
//       if it was the last, until region_release has closed them. The fork
//       handlers hold this lock with the in-flight lock. So a child forked at
//       any moment of another thread's call has the handle or nothing of it,
//       and every count it copies is carried by the slots it copies.
// It is never held across a call that waits for another process: mmap does
// not, nor does region_reached. Lock order: this lock, then the in-flight
// lock, then the walks' locks (the fork handlers take all three).

// What a handle allows its views (the Win32 access bits).
constexpr DWORD may_read = SECTION_MAP_READ;
constexpr DWORD may_write = SECTION_MAP_WRITE;
constexpr DWORD may_execute = SECTION_MAP_EXECUTE;
constexpr DWORD every_right = may_read | may_write | may_execute;

// A region the process holds, and how many of its handles share it (T3).
struct Held {
    layer::HandleHold hold;
    std::string name;  // the name it was first reached by; empty if none
    long handles = 0;
};

struct HandleSlot {
    bool used = false;
    DWORD rights = 0;
    Held* held = nullptr;  // null while the slot is reserved by a call
};

struct ViewSlot {
    void* base = nullptr;
    std::size_t length = 0;
};

// Views start at multiples of this, as on Windows.
constexpr std::uint64_t allocation_granularity = 65536;

std::mutex tables;
// The tables are never destroyed: a program may end with handles open (the
// system lets go of them), and a call from another thread, or from a
// destructor of the program's, may come after static destruction began.
layer::Immortal<std::vector<HandleSlot>> handle_table;
layer::Immortal<std::vector<ViewSlot>> view_table;
// Every named region the process holds, by the name it was first reached by.
layer::Immortal<std::unordered_multimap<std::string, Held*>> held_table;
std::vector<HandleSlot>& handle_slots = *handle_table;
std::vector<ViewSlot>& view_slots = *view_table;
std::unordered_multimap<std::string, Held*>& held_by_name = *held_table;

HANDLE to_handle(std::size_t slot) {
    // A handle is a number, not an address: nothing is reached through it.
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(slot + 1) * 4);  // NOLINT(performance-no-int-to-ptr)
}

// The slot of `h` if it is a live handle, else -1. The caller holds `tables`.
long live_slot(HANDLE h) {
    const auto value = reinterpret_cast<std::uintptr_t>(h);
    if (value % 4 != 0 || value == 0 || value / 4 > handle_slots.size()) return -1;
    const std::size_t i = value / 4 - 1;
    if (!handle_slots[i].used || handle_slots[i].held == nullptr) return -1;
    return static_cast<long>(i);
}

// A free slot of the handle table, grown if need be; -1 when memory is
// short. The caller holds `tables`.
long free_slot() {
    for (std::size_t i = 0; i < handle_slots.size(); ++i) {
        if (!handle_slots[i].used) return static_cast<long>(i);
    }
    try {
        handle_slots.emplace_back();
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return static_cast<long>(handle_slots.size() - 1);
}

// Gives a free slot its handle to `held`, with `rights`, and counts it: a
// handle, or null when memory is short. The caller holds `tables`.
HANDLE give_slot(Held* held, DWORD rights) {
    const long slot = free_slot();
    if (slot < 0) return nullptr;
    HandleSlot& s = handle_slots[static_cast<std::size_t>(slot)];
    s.used = true;
    s.held = held;
    s.rights = rights;
    ++held->handles;
    return to_handle(static_cast<std::size_t>(slot));
}

// Takes a live handle out of the table and frees its slot, so that two
// threads closing one handle release it once. If it was the last handle to
// its region, the region leaves the table too, and *last is its hold to let
// go of. False if `h` is not a handle.
bool take_handle(HANDLE h, bool* was_last, layer::HandleHold* last) {
    const std::lock_guard<std::mutex> hold(tables);
    const long i = live_slot(h);
    if (i < 0) return false;
    HandleSlot& slot = handle_slots[static_cast<std::size_t>(i)];
    Held* held = slot.held;
    slot.used = false;
    slot.held = nullptr;
    *was_last = --held->handles == 0;
    if (*was_last) {
        if (!held->name.empty()) {
            auto [first, end] = held_by_name.equal_range(held->name);
            for (auto it = first; it != end; ++it) {
                if (it->second == held) {
                    held_by_name.erase(it);
                    break;
                }
            }
        }
        *last = held->hold;
        // In flight again until region_release closes them (T4).
        for (const int fd : last->descriptors()) layer::put_in_flight(fd);
        delete held;
    }
    return true;
}

// One more handle, with `rights`, to a region the process holds by
// `name`, if the name still reaches it (T3): found and published in one
// hold of the lock (T4). Null if there is none (or memory is short: the
// caller then looks the name up).
HANDLE share_held(const char* name, DWORD rights) {
    const std::lock_guard<std::mutex> hold(tables);
    try {
        auto [first, end] = held_by_name.equal_range(name);
        for (auto it = first; it != end; ++it) {
            if (layer::region_reached(it->second->hold)) {
                layer::pause_point("share:found");
                return give_slot(it->second, rights);
            }
        }
    } catch (const std::bad_alloc&) {
        // No key could be made for the look.
    }
    return nullptr;
}

// A new Held for the hold a call has just taken, reached by `name` (null
// for a region without one). Null with the last error set, and the hold let
// go of, when memory is short.
Held* adopt(const layer::HandleHold& region, const char* name) {
    Held* held = new (std::nothrow) Held;
    if (held == nullptr) {
        layer::HandleHold lost = region;
        layer::region_release(&lost);
        layer::fail(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    held->hold = region;
    if (name != nullptr) {
        try {
            held->name = name;
        } catch (const std::bad_alloc&) {
            // Not shared, then: later handles to it take holds of their own.
            held->name.clear();
        }
    }
    return held;
}

// Across a fork, the tables' lock (T2).
void before_fork() {
    tables.lock();
    layer::lock_in_flight();
    layer::lock_walks();
    layer::count_fork();  // handles' descriptions may be shared from now on
}
void after_fork_in_parent() {
    layer::unlock_walks();
    layer::unlock_in_flight();
    tables.unlock();
}
// The child has no thread but this one: whatever another thread's call had
// open that no handle owned is nothing of the child's (T4).
void after_fork_in_child() {
    layer::close_in_flight_in_child();
    layer::unlock_walks();
    layer::unlock_in_flight();
    tables.unlock();
}

// ---- What the layer changes in the process ---------------------------------

// The layer's only process-wide effect, made once, during the program's
// static initialisation (before main, and so before any handle exists):
// fork handlers hold the tables' lock across fork (T2), and the child
// closes the descriptors of calls it does not have (T4). kernel32.h says so.
void set_up_process() noexcept {
    // Fails only for want of memory, before main: the forks of such a
    // program are then unguarded, as in a program without the layer.
    (void)pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
}

[[maybe_unused]] const bool process_set_up = (set_up_process(), true);

// The first handle to the Held that adopt has just made: the Held becomes
// reachable by its name, its descriptors the handle's, and the handle
// takes a slot, in this one hold of the lock (T3, T4). Null with the last
// error set, and the hold let go of, when memory is short.
HANDLE publish_handle(Held* held, DWORD rights) {
    {
        const std::lock_guard<std::mutex> hold(tables);
        HANDLE h = give_slot(held, rights);
        if (h != nullptr) {
            if (!held->name.empty()) {
                try {
                    held_by_name.emplace(held->name, held);
                } catch (const std::bad_alloc&) {
                    held->name.clear();  // not shared, as above
                }
            }
            for (const int fd : held->hold.descriptors()) layer::own_in_flight(fd);
            return h;
        }
    }
    layer::region_release(&held->hold);
    delete held;
    return layer::fail(ERROR_NOT_ENOUGH_MEMORY);
}

// Records a view; false (nothing recorded) when memory is short. The caller
// holds `tables`.
bool record_view(void* base, std::size_t length) {
    for (ViewSlot& view : view_slots) {
        if (view.base == nullptr) {
            view = ViewSlot{base, length};
            return true;
        }
    }
    try {
        view_slots.push_back(ViewSlot{base, length});
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// What a view access value gives, as on Windows: the view's page protection,
// decided in one place from the value, the section's protection and the
// handle's rights.
//
// The value's COPY, WRITE, READ and SECTION_MAP_EXECUTE bits give the kind of
// view, in this order: WRITE a shared read/write view (write wins over
// copy); else READ a read-only view; else COPY a copy-on-write view, unless
// SECTION_MAP_EXECUTE is asked too; else a view with no access. FILE_MAP_EXECUTE
// makes any view but one with no access executable as well. Every other bit
// is ignored.
//
// A read/write view needs a section that writes (PAGE_READWRITE,
// PAGE_EXECUTE_READWRITE), an executable one a section that executes (the
// PAGE_EXECUTE_ ones); else ERROR_ACCESS_DENIED, whatever the handle allows.
// A read/write view needs the handle's right to write, every other its right
// to read, and an executable one its right to execute too (SECTION_MAP_EXECUTE;
// FILE_MAP_EXECUTE as a handle's access gives no right).
struct ViewAccess {
    bool refused = false;  // the section does not allow it
    DWORD needs = 0;       // the handle rights it takes
    int prot = PROT_NONE;
    int flags = MAP_SHARED;
};

ViewAccess view_access(DWORD section, DWORD access) {
    const layer::SectionProtection* allows = layer::section_protection(section);
    ViewAccess view;
    view.needs = may_read;
    if ((access & FILE_MAP_WRITE) != 0) {
        view.prot = PROT_READ | PROT_WRITE;
        view.needs = may_write;
        view.refused = allows == nullptr || !allows->writes;
    } else if ((access & FILE_MAP_READ) != 0) {
        view.prot = PROT_READ;
    } else if ((access & FILE_MAP_COPY) != 0 && (access & SECTION_MAP_EXECUTE) == 0) {
        // A copy-on-write view writes to pages of its own.
        view.prot = PROT_READ | PROT_WRITE;
        view.flags = MAP_PRIVATE;
    }
    if ((access & FILE_MAP_EXECUTE) != 0 && view.prot != PROT_NONE) {
        view.prot |= PROT_EXEC;
        view.needs |= may_execute;
        view.refused = view.refused || allows == nullptr || !allows->executes;
    }
    return view;
}

// The rights a handle opened with `access` gives its views. Generic rights
// are first mapped to a section's specific rights, as Windows maps them for
// sections; FILE_MAP_COPY then counts as the right to read, as on Windows.
DWORD rights_of(DWORD access) {
    struct Generic {
        DWORD generic;
        DWORD specific;
    };
    static constexpr Generic generic_rights[] = {
        {GENERIC_READ, STANDARD_RIGHTS_READ | SECTION_QUERY | SECTION_MAP_READ},
        {GENERIC_WRITE, STANDARD_RIGHTS_WRITE | SECTION_MAP_WRITE},
        {GENERIC_EXECUTE, STANDARD_RIGHTS_EXECUTE | SECTION_MAP_EXECUTE},
        {GENERIC_ALL, SECTION_ALL_ACCESS},  // the standard rights among them
    };
    for (const Generic& g : generic_rights) {
        if ((access & g.generic) != 0) access |= g.specific;
    }
    DWORD rights = access & every_right;
    if ((access & FILE_MAP_COPY) != 0) rights |= may_read;
    return rights;
}

// The rights of the handle that CreateFileMappingA returns, for a new region
// or an existing one: those of the protection asked for, as on Windows (an
// existing section is opened "with the protection that flProtect
// specifies"). Every protection reads; PAGE_READWRITE and
// PAGE_EXECUTE_READWRITE write; the PAGE_EXECUTE_ ones execute. The section's
// own protection limits the views as well (view_access).
DWORD rights_of_protection(DWORD protection) {
    const layer::SectionProtection* asked = layer::section_protection(protection);
    assert(asked != nullptr);  // checked by the caller
    return may_read | (asked->writes ? may_write : 0) | (asked->executes ? may_execute : 0);
}

// Section attributes a paging-file-backed section may carry, as Windows
// answers them: SEC_COMMIT (the default) or SEC_RESERVE, either with
// SEC_NOCACHE, SEC_WRITECOMBINE or both; SEC_IMAGE alone is
// ERROR_BAD_EXE_FORMAT (the paging file holds no image); anything else,
// SEC_COMMIT with SEC_RESERVE among it, is ERROR_INVALID_PARAMETER. A
// reserved section is committed at once: without VirtualAlloc there is no
// later commit, so its pages are reserved and zero like any other.
DWORD attributes_error(DWORD attributes) {
    constexpr DWORD commit_or_reserve = SEC_COMMIT | SEC_RESERVE;
    constexpr DWORD caching = SEC_NOCACHE | SEC_WRITECOMBINE;
    if ((attributes & ~SEC_NOCACHE) == SEC_IMAGE) return ERROR_BAD_EXE_FORMAT;
    if ((attributes & ~(commit_or_reserve | caching)) != 0) return ERROR_INVALID_PARAMETER;
    if ((attributes & commit_or_reserve) == commit_or_reserve) return ERROR_INVALID_PARAMETER;
    if ((attributes & caching) != 0 && (attributes & commit_or_reserve) == 0) return ERROR_INVALID_PARAMETER;
    return ERROR_SUCCESS;
}

}  // namespace

HANDLE CreateFileMappingA(HANDLE hFile, LPSECURITY_ATTRIBUTES lpAttributes, DWORD flProtect, DWORD dwMaximumSizeHigh,
                          DWORD dwMaximumSizeLow, LPCSTR lpName) {
    // Only paging-file backed regions with default security exist here.
    const DWORD protection = flProtect & 0xFFFF;
    if (hFile != INVALID_HANDLE_VALUE || lpAttributes != nullptr || layer::section_protection(protection) == nullptr) {
        return layer::fail(ERROR_INVALID_PARAMETER);
    }
    if (const DWORD error = attributes_error(flProtect & ~DWORD{0xFFFF}); error != ERROR_SUCCESS) {
        return layer::fail(error);
    }
    const std::uint64_t size = (std::uint64_t{dwMaximumSizeHigh} << 32) | dwMaximumSizeLow;
    if (size == 0 || size > static_cast<std::uint64_t>(INT64_MAX)) {
        return layer::fail(ERROR_INVALID_PARAMETER);
    }
    // No name, or an empty one, makes a region no other call can reach.
    const bool named = lpName != nullptr && lpName[0] != '\0';
    const DWORD rights = rights_of_protection(protection);
    if (HANDLE h = named ? share_held(lpName, rights) : nullptr) {
        layer::set_error(ERROR_ALREADY_EXISTS);
        return h;
    }
    layer::HandleHold region;
    layer::Made made = layer::Made::fresh;
    const bool ok = named ? layer::region_create(lpName, static_cast<off_t>(size), protection, &region, &made)
                          : layer::region_create_unnamed(static_cast<off_t>(size), protection, &region);
    Held* held = ok ? adopt(region, lpName) : nullptr;
    if (held == nullptr) return nullptr;
    HANDLE h = publish_handle(held, rights);
    if (h != nullptr) layer::set_error(made == layer::Made::existing ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

HANDLE OpenFileMappingA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName) {
    // Handles are never inherited: every descriptor is close-on-exec.
    // Access bits beyond the rights to read, write and execute (once generic
    // rights are mapped) give nothing more, and are ignored, as on Windows.
    if (bInheritHandle != FALSE || lpName == nullptr) {
        return layer::fail(ERROR_INVALID_PARAMETER);
    }
    if (lpName[0] == '\0') return layer::fail(ERROR_INVALID_HANDLE);
    const DWORD rights = rights_of(dwDesiredAccess);
    if (HANDLE h = share_held(lpName, rights)) return h;
    layer::HandleHold region;
    Held* held = layer::region_open(lpName, &region) ? adopt(region, lpName) : nullptr;
    return held != nullptr ? publish_handle(held, rights) : nullptr;
}

LPVOID MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess, DWORD dwFileOffsetHigh, DWORD dwFileOffsetLow,
                     SIZE_T dwNumberOfBytesToMap) {
    // From finding the handle to recording its view (T1).
    const std::lock_guard<std::mutex> hold(tables);
    const long slot = live_slot(hFileMappingObject);
    if (slot < 0) return layer::fail(ERROR_INVALID_HANDLE);
    const HandleSlot& handle = handle_slots[static_cast<std::size_t>(slot)];
    layer::pause_mark("map:found");
    const layer::HandleHold& region = handle.held->hold;
    const ViewAccess access = view_access(region.protection, dwDesiredAccess);
    if ((access.needs & ~handle.rights) != 0 || access.refused) return layer::fail(ERROR_ACCESS_DENIED);
    // Only a same-user process reaching past this layer can empty the file;
    // mapping nothing would turn the first access into a SIGBUS.
    if (region.size <= 0) return layer::fail(ERROR_FILE_INVALID);
    const auto size = static_cast<std::uint64_t>(region.size);
    const std::uint64_t offset = (std::uint64_t{dwFileOffsetHigh} << 32) | dwFileOffsetLow;
    if (offset % allocation_granularity != 0) return layer::fail(ERROR_MAPPED_ALIGNMENT);
    if (offset >= size) return layer::fail(ERROR_INVALID_PARAMETER);
    if (dwNumberOfBytesToMap > size - offset) return layer::fail(ERROR_ACCESS_DENIED);
    const std::uint64_t length = dwNumberOfBytesToMap == 0 ? size - offset : dwNumberOfBytesToMap;
    if (length > SIZE_MAX) return layer::fail(ERROR_NOT_ENOUGH_MEMORY);
    void* base = mmap(nullptr, static_cast<std::size_t>(length), access.prot, access.flags, region.fd,
                      static_cast<off_t>(offset));
    // An executable view of a file system mounted noexec: EPERM,
    // ERROR_ACCESS_DENIED.
    if (base == MAP_FAILED) return layer::fail_errno(errno);
    layer::pause_mark("map:mapped");
    if (!record_view(base, static_cast<std::size_t>(length))) {
        munmap(base, static_cast<std::size_t>(length));
        return layer::fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    return base;
}

BOOL UnmapViewOfFile(LPCVOID lpBaseAddress) {
    // Any address inside a view, to the end of its last page, names it.
    static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto address = reinterpret_cast<std::uintptr_t>(lpBaseAddress);
    ViewSlot found;
    {
        const std::lock_guard<std::mutex> hold(tables);
        for (ViewSlot& view : view_slots) {
            const auto base = reinterpret_cast<std::uintptr_t>(view.base);
            if (view.base != nullptr && address >= base && address - base < (view.length + page - 1) / page * page) {
                found = view;
                view = ViewSlot{};
                break;
            }
        }
    }
    if (found.base == nullptr) {
        layer::set_error(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    if (munmap(found.base, found.length) != 0) {
        layer::fail_errno(errno);
        return FALSE;
    }
    return TRUE;
}

BOOL CloseHandle(HANDLE hObject) {
    // The pseudo-handle of the current process: closing it does nothing.
    if (hObject == INVALID_HANDLE_VALUE) return TRUE;
    bool was_last = false;
    layer::HandleHold region;
    if (!take_handle(hObject, &was_last, &region)) {
        layer::set_error(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The region's hold goes with the process's last handle to it (T3).
    if (was_last) layer::region_release(&region);
    return TRUE;
}

void Sleep(DWORD dwMilliseconds) {
    if (dwMilliseconds == INFINITE) {
        for (;;) pause();
    }
    // An absolute deadline on the monotonic clock: a signal handler that
    // interrupts the wait cannot shorten it, and clock changes do not move it.
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(dwMilliseconds / 1000);
    deadline.tv_nsec += static_cast<long>(dwMilliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}
