// The handle and view tables, and what the layer changes in the process:
// the fork handlers that keep the tables whole across a fork. Keeps T1 to
// T4 (below). Calls the region's lifetime (region_release, region_reached)
// and the descriptors in flight (in_flight.cpp).
#include "handles.h"
#include "heap.h"
#include "pause_point.h"

#include <cassert>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

namespace layer {
RankedMutex tables{LockRank::tables};  // the lock the chart below describes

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
//       process sharing it has let go (protocol.h, L5);
//   T3  a process holds each named region once, however many handles it has
//       to it: the handles share one Held, its descriptors among them, and
//       the region is let go of when the last of them closes. A handle asked
//       for by the name a Held was first made or opened by gets that Held
//       while the name still reaches it (region_reached), with no lookup.
//   T4  a handle is published in one hold of this lock: its slot, the count
//       of its Held's handles, and, for a Held just made, its entry by name
//       and its descriptors taken out of flight (in_flight.cpp), which a region
//       call's descriptors are in from the call that opens them; and a handle
//       is taken back in one hold too, its Held's descriptors in flight again
//       if it was the last, until region_release has closed them. The fork
//       handlers hold this lock with the in-flight lock. So a child forked at
//       any moment of another thread's call has the handle or nothing of it,
//       and every count it copies is carried by the slots it copies.
// It is never held across a call that waits for another process: mmap does
// not, nor does region_reached. It is the first of the in-process locks
// (lock_order.h): the in-flight lock may be taken under it, never the other
// way round.

// The tables are never destroyed: a call from another thread, or from a
// destructor of the program's, may come after static destruction began.
// The unload (unload.cpp) empties them and gives their memory back, with
// no call running, and fails every call that comes after.
Immortal<Growing<HandleSlot>> handle_table;
Immortal<Growing<ViewSlot>> view_table;
Growing<HandleSlot>& handle_slots GUARDED_BY(tables) = *handle_table;
Growing<ViewSlot>& view_slots GUARDED_BY(tables) = *view_table;

// Every named region the process holds, by the name it was first reached
// by: chains of Helds (`next_by_name`), one for each value of the name's
// hash. In static storage, zero until used, never destroyed.
constexpr std::size_t name_chains = 1024;
Held* held_by_name[name_chains] GUARDED_BY(tables);

Held*& chain_of(const char* name) REQUIRES(tables) {
    std::uint32_t hash = 2166136261U;  // FNV-1a
    for (const char* p = name; *p != '\0'; ++p) hash = (hash ^ static_cast<unsigned char>(*p)) * 16777619U;
    return held_by_name[hash % name_chains];
}

void unchain(Held* held) REQUIRES(tables) {
    for (Held** link = &chain_of(held->name); *link != nullptr; link = &(*link)->next_by_name) {
        if (*link == held) {
            *link = held->next_by_name;
            return;
        }
    }
}

// The size of a page, for what a view's last page holds.
const auto page_size = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));

HANDLE to_handle(std::size_t slot) {
    // A handle is a number, not an address: nothing is reached through it.
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(slot + 1) * 4);  // NOLINT(performance-no-int-to-ptr)
}

// The slot of `h` if it is a live handle, else -1.
long live_slot(HANDLE h) REQUIRES(tables) {
    const auto value = reinterpret_cast<std::uintptr_t>(h);
    if (value % 4 != 0 || value == 0 || value / 4 > handle_slots.size()) return -1;
    const std::size_t i = value / 4 - 1;
    if (!handle_slots[i].used || handle_slots[i].held == nullptr) return -1;
    return static_cast<long>(i);
}

// A free slot of the handle table, grown if need be; -1 when memory is
// short.
long free_slot() REQUIRES(tables) {
    for (std::size_t i = 0; i < handle_slots.size(); ++i) {
        if (!handle_slots[i].used) return static_cast<long>(i);
    }
    if (!handle_slots.push(HandleSlot{})) return -1;
    return static_cast<long>(handle_slots.size() - 1);
}

// Gives a free slot its handle to `held`, with `rights`, and counts it: a
// handle, or null when memory is short.
HANDLE give_slot(Held* held, DWORD rights) REQUIRES(tables) {
    const long slot = free_slot();
    if (slot < 0) return nullptr;
    HandleSlot& s = handle_slots[static_cast<std::size_t>(slot)];
    s.used = true;
    s.held = held;
    s.rights = rights;
    ++held->handles;
    return to_handle(static_cast<std::size_t>(slot));
}

}  // namespace

// In one hold of the lock, so that two threads closing one handle release
// it once.
bool take_handle(HANDLE h, bool* was_last, HandleHold* last) {
    const Holding hold(tables);
    const long i = live_slot(h);
    if (i < 0) return false;
    HandleSlot& slot = handle_slots[static_cast<std::size_t>(i)];
    Held* held = slot.held;
    slot.used = false;
    slot.held = nullptr;
    *was_last = --held->handles == 0;
    if (*was_last) {
        if (held->name[0] != '\0') unchain(held);
        *last = held->hold;
        // Only what is still the region's goes back: a number the host
        // closed or gave another file is the host's (kept descriptors,
        // system.h). In flight again until region_release closes them (T4).
        forget_lost(last);
        for (const int fd : last->descriptors()) put_in_flight(fd);
        destroy(held);
    }
    return true;
}

void release_every_handle() {
    for (std::size_t i = 0;; ++i) {
        HANDLE h = nullptr;
        {
            const Holding hold(tables);
            if (i >= handle_slots.size()) break;
            if (handle_slots[i].used && handle_slots[i].held != nullptr) h = to_handle(i);
        }
        bool was_last = false;
        HandleHold last;
        if (h != nullptr && take_handle(h, &was_last, &last) && was_last) region_release(&last);
    }
    const Holding hold(tables);
    // Emptied and their memory given back, but still whole: a fork handler
    // or a stray call after this finds empty tables (and no chain by name,
    // each Held unchained as its last handle went).
    handle_slots.release();
    view_slots.release();
}

// Found and published in one hold of the lock (T4).
HANDLE share_held(const char* name, DWORD rights) {
    const Holding hold(tables);
    for (Held* held = chain_of(name); held != nullptr; held = held->next_by_name) {
        if (std::strcmp(held->name, name) == 0 && region_reached(held->hold)) {
            pause_point("share:found");
            return give_slot(held, rights);
        }
    }
    return nullptr;
}

Held* adopt(const HandleHold& region, const char* name) {
    Held* held = make_new<Held>();
    if (held == nullptr) {
        HandleHold lost = region;
        region_release(&lost);
        fail(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    held->hold = region;
    // A name the layer accepted fits; any other is never shared.
    const std::size_t length = name != nullptr ? std::strlen(name) : sizeof held->name;
    if (length < sizeof held->name) std::memcpy(held->name, name, length + 1);
    return held;
}

namespace {

// Across a fork, the tables' lock (T2): taken before, let go of after, in
// another function, which the analysis cannot follow.
void before_fork() NO_THREAD_SAFETY_ANALYSIS {
    tables.lock();
    lock_in_flight();
    lock_walks();
    count_fork();  // handles' descriptions may be shared from now on
}
void after_fork_in_parent() NO_THREAD_SAFETY_ANALYSIS {
    unlock_walks();
    unlock_in_flight();
    tables.unlock();
}
// The child has no thread but this one: whatever another thread's call had
// open that no handle owned is nothing of the child's (T4).
void after_fork_in_child() NO_THREAD_SAFETY_ANALYSIS {
    close_in_flight_in_child();
    unlock_walks();
    unlock_in_flight();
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

}  // namespace

// The Held becomes reachable by its name, its descriptors the handle's, and
// the handle takes a slot, in one hold of the lock (T3, T4).
HANDLE publish_handle(Held* held, DWORD rights) {
    {
        const Holding hold(tables);
        HANDLE h = give_slot(held, rights);
        if (h != nullptr) {
            if (held->name[0] != '\0') {
                Held*& chain = chain_of(held->name);
                held->next_by_name = chain;
                chain = held;
            }
            for (const int fd : held->hold.descriptors()) own_in_flight(fd);
            return h;
        }
    }
    region_release(&held->hold);
    destroy(held);
    return fail(ERROR_NOT_ENOUGH_MEMORY);
}

bool record_view(void* base, std::size_t length) {
    for (ViewSlot& view : view_slots) {
        if (view.base == nullptr) {
            view = ViewSlot{base, length};
            return true;
        }
    }
    return view_slots.push(ViewSlot{base, length});
}

LockedHandle::LockedHandle(HANDLE h) : hold_(tables) {
    const long slot = live_slot(h);
    if (slot >= 0) slot_ = &handle_slots[static_cast<std::size_t>(slot)];
}

bool take_view(const void* address, ViewSlot* found) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    const Holding hold(tables);
    for (ViewSlot& view : view_slots) {
        const auto base = reinterpret_cast<std::uintptr_t>(view.base);
        if (view.base != nullptr && at >= base && at - base < (view.length + page_size - 1) / page_size * page_size) {
            *found = view;
            view = ViewSlot{};
            return true;
        }
    }
    return false;
}

}  // namespace layer
