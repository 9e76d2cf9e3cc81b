// The handle and view tables (handles.cpp) and the access rules
// (access.cpp) that the Win32 calls (kernel32.cpp) stand on: what a handle
// and a view are, and what a view may do. Only those three files include
// it; the rules of the tables (T1 to T4) are at the top of handles.cpp.
#pragma once

#include "internal.h"

#include <cstdint>
#include <sys/mman.h>

namespace layer {

// What a handle allows its views (the Win32 access bits).
constexpr DWORD may_read = SECTION_MAP_READ;
constexpr DWORD may_write = SECTION_MAP_WRITE;
constexpr DWORD may_execute = SECTION_MAP_EXECUTE;
constexpr DWORD every_right = may_read | may_write | may_execute;

// Views start at multiples of this, as on Windows.
constexpr std::uint64_t allocation_granularity = 65536;

// A region the process holds, and how many of its handles share it (T3).
struct Held {
    layer::HandleHold hold;
    char name[max_name_length] = {};  // the name it was first reached by; empty if none
    long handles = 0;
    Held* next_by_name = nullptr;  // the next of its chain by name (handles.cpp)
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

// ---- handles.cpp ------------------------------------------------------------

// The tables' lock (the chart at the top of handles.cpp).
extern RankedMutex tables;

// One more handle, with `rights`, to a region the process holds by `name`,
// if the name still reaches it (T3); null if there is none, or if memory is
// short (the caller then looks the name up).
HANDLE share_held(const char* name, DWORD rights);
// A new Held for the hold a call has just taken, reached by `name` (null
// for a region without one); null with the last error set, the hold let go.
Held* adopt(const HandleHold& region, const char* name);
// The first handle to `held` (T3, T4); null with the last error set, the
// hold let go.
HANDLE publish_handle(Held* held, DWORD rights);
// Takes a live handle out of the table and frees its slot; if it was the
// process's last to its region, the region leaves the table too,
// *was_last is true and *last the hold to let go of. False if `h` is not a
// handle.
bool take_handle(HANDLE h, bool* was_last, HandleHold* last);
// For the unload, with no call running (unload.cpp, U1): every handle the
// program left open closed, as CloseHandle closes it, and the tables'
// memory freed. Views stay mapped: their memory is the program's.
void release_every_handle();

// The tables' lock, held from finding the handle `h` to recording what was
// done with it (T1): slot() is its slot, or null if `h` is no live handle.
class SCOPED_CAPABILITY LockedHandle {
public:
    explicit LockedHandle(HANDLE h) ACQUIRE(tables);
    ~LockedHandle() RELEASE() = default;
    LockedHandle(const LockedHandle&) = delete;
    LockedHandle& operator=(const LockedHandle&) = delete;
    const HandleSlot* slot() const { return slot_; }

private:
    Holding hold_;
    const HandleSlot* slot_ = nullptr;
};
// Records a view; false (nothing recorded) when memory is short. The caller
// holds a LockedHandle.
bool record_view(void* base, std::size_t length) REQUIRES(tables);
// Takes the view that `address` lies in (anywhere up to the end of its last
// page) out of the table, into *found; false if no view holds it.
bool take_view(const void* address, ViewSlot* found);

// ---- access.cpp -------------------------------------------------------------

// What a view access value gives (the rules are view_access's).
struct ViewAccess {
    bool refused = false;  // the section does not allow it
    DWORD needs = 0;       // the handle rights it takes
    int prot = PROT_NONE;
    int flags = MAP_SHARED;
};
ViewAccess view_access(DWORD section, DWORD access);
// The rights a handle opened with `access` gives its views.
DWORD rights_of(DWORD access);
// The rights of the handle that CreateFileMappingA returns.
DWORD rights_of_protection(DWORD protection);
// ERROR_SUCCESS, or the error a section with these attributes gets.
DWORD attributes_error(DWORD attributes);

}  // namespace layer
