// The Win32 calls themselves: argument checks, the handle and view tables,
// and the timed wait. Regions are in region.cpp.
#include "internal.h"
#include "pause_point.h"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Handles are slots of a fixed table, so that a stale or forged HANDLE is
// refused with ERROR_INVALID_HANDLE instead of being dereferenced. A HANDLE is
// its slot's index plus one, times four: never null, never INVALID_HANDLE_VALUE.
constexpr int max_handles = 64;
constexpr int max_views = 64;

struct HandleSlot {
    bool used = false;
    layer::Region region;
};

struct ViewSlot {
    void* base = nullptr;
    std::size_t length = 0;
    // The descriptor of the handle it was mapped through, -1 once that handle
    // is closed (the number may then be reused).
    int fd = -1;
};

// Guards both tables; held only to reserve, find or free a slot, never across
// a system call that may wait.
std::mutex tables;
HandleSlot handle_slots[max_handles];
ViewSlot view_slots[max_views];

HANDLE to_handle(int slot) {
    // A handle is a number, not an address: nothing is reached through it.
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(slot + 1) * 4);  // NOLINT(performance-no-int-to-ptr)
}

int to_slot(HANDLE h) {
    const auto value = reinterpret_cast<std::uintptr_t>(h);
    if (value % 4 != 0 || value == 0 || value / 4 > max_handles) return -1;
    return static_cast<int>(value / 4) - 1;
}

int reserve_handle() {
    const std::lock_guard<std::mutex> hold(tables);
    for (int i = 0; i < max_handles; ++i) {
        if (!handle_slots[i].used) {
            handle_slots[i].used = true;
            handle_slots[i].region = layer::Region{};
            return i;
        }
    }
    return -1;
}

void free_handle(int slot) {
    const std::lock_guard<std::mutex> hold(tables);
    handle_slots[slot].used = false;
}

// Copies out the region of a live handle; false if `h` is not one.
bool find_handle(HANDLE h, layer::Region* region) {
    const std::lock_guard<std::mutex> hold(tables);
    const int i = to_slot(h);
    if (i < 0 || !handle_slots[i].used || handle_slots[i].region.fd < 0) return false;
    *region = handle_slots[i].region;
    return true;
}

// Like find_handle, and frees the slot in the same step, so that two threads
// closing one handle release it once.
bool take_handle(HANDLE h, layer::Region* region) {
    const std::lock_guard<std::mutex> hold(tables);
    const int i = to_slot(h);
    if (i < 0 || !handle_slots[i].used || handle_slots[i].region.fd < 0) return false;
    *region = handle_slots[i].region;
    handle_slots[i].used = false;
    return true;
}

HANDLE publish_handle(int slot, const layer::Region& region) {
    const std::lock_guard<std::mutex> hold(tables);
    handle_slots[slot].region = region;
    return to_handle(slot);
}

}  // namespace

HANDLE CreateFileMappingA(HANDLE hFile, LPSECURITY_ATTRIBUTES lpAttributes, DWORD flProtect, DWORD dwMaximumSizeHigh,
                          DWORD dwMaximumSizeLow, LPCSTR lpName) {
    // Only named, paging-file backed, read/write regions with default
    // security exist here.
    if (hFile != INVALID_HANDLE_VALUE || lpAttributes != nullptr || flProtect != PAGE_READWRITE || lpName == nullptr) {
        return layer::fail(ERROR_INVALID_PARAMETER);
    }
    const std::uint64_t size = (std::uint64_t{dwMaximumSizeHigh} << 32) | dwMaximumSizeLow;
    if (size == 0 || size > static_cast<std::uint64_t>(INT64_MAX)) {
        return layer::fail(ERROR_INVALID_PARAMETER);
    }
    const int slot = reserve_handle();
    if (slot < 0) return layer::fail(ERROR_TOO_MANY_OPEN_FILES);
    layer::Region region;
    layer::Made made = layer::Made::fresh;
    if (!layer::region_create(lpName, static_cast<off_t>(size), &region, &made)) {
        free_handle(slot);
        return nullptr;
    }
    layer::set_error(made == layer::Made::existing ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return publish_handle(slot, region);
}

HANDLE OpenFileMappingA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName) {
    // Handles are never inherited: every descriptor is close-on-exec.
    if (dwDesiredAccess != FILE_MAP_ALL_ACCESS || bInheritHandle != FALSE || lpName == nullptr) {
        return layer::fail(ERROR_INVALID_PARAMETER);
    }
    const int slot = reserve_handle();
    if (slot < 0) return layer::fail(ERROR_TOO_MANY_OPEN_FILES);
    layer::Region region;
    if (!layer::region_open(lpName, &region)) {
        free_handle(slot);
        return nullptr;
    }
    return publish_handle(slot, region);
}

LPVOID MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess, DWORD dwFileOffsetHigh, DWORD dwFileOffsetLow,
                     SIZE_T dwNumberOfBytesToMap) {
    layer::Region region;
    if (!find_handle(hFileMappingObject, &region)) {
        return layer::fail(ERROR_INVALID_HANDLE);
    }
    // A view is always all of the region, read/write.
    if (dwDesiredAccess != FILE_MAP_ALL_ACCESS || dwFileOffsetHigh != 0 || dwFileOffsetLow != 0 ||
        dwNumberOfBytesToMap != 0) {
        return layer::fail(ERROR_INVALID_PARAMETER);
    }
    // Only a same-user process reaching past this layer can empty the file;
    // mapping nothing would turn the first access into a SIGBUS.
    if (region.size <= 0) return layer::fail(ERROR_FILE_INVALID);
    const auto length = static_cast<std::size_t>(region.size);
    void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, region.fd, 0);
    if (base == MAP_FAILED) return layer::fail_errno(errno);
    layer::pause_mark("map:mapped");
    {
        const std::lock_guard<std::mutex> hold(tables);
        for (ViewSlot& view : view_slots) {
            if (view.base == nullptr) {
                view.base = base;
                view.length = length;
                view.fd = region.fd;
                return base;
            }
        }
    }
    munmap(base, length);
    return layer::fail(ERROR_NOT_ENOUGH_MEMORY);
}

BOOL UnmapViewOfFile(LPCVOID lpBaseAddress) {
    ViewSlot found;
    {
        const std::lock_guard<std::mutex> hold(tables);
        for (ViewSlot& view : view_slots) {
            if (view.base != nullptr && view.base == lpBaseAddress) {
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
    layer::Region region;
    if (!take_handle(hObject, &region)) {
        layer::set_error(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // A view mapped through this handle keeps its description, and so its
    // lock, alive past close: the release must then unlock explicitly.
    bool mapped = false;
    {
        const std::lock_guard<std::mutex> hold(tables);
        for (ViewSlot& view : view_slots) {
            if (view.base != nullptr && view.fd == region.fd) {
                mapped = true;
                view.fd = -1;
            }
        }
    }
    layer::region_release(&region, mapped);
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
