// The Win32 calls themselves: each is counted while it runs (unload.cpp),
// checks its arguments, then goes to the handle tables (handles.cpp), the
// access rules (access.cpp) and a region's lifetime (create.cpp, open.cpp,
// release.cpp); and the timed wait.
#include "handles.h"
#include "pause_point.h"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <sys/mman.h>
#include <unistd.h>

// Windows' own parameter list, six of them.
HANDLE CreateFileMappingA(HANDLE hFile, LPSECURITY_ATTRIBUTES lpAttributes,  // NOLINT(readability-function-size)
                          DWORD flProtect, DWORD dwMaximumSizeHigh, DWORD dwMaximumSizeLow, LPCSTR lpName) {
    const layer::Call call;
    if (!call.entered()) return nullptr;
    // Only paging-file backed regions with default security exist here.
    const DWORD protection = flProtect & 0xFFFF;
    if (hFile != INVALID_HANDLE_VALUE || lpAttributes != nullptr || layer::section_protection(protection) == nullptr) {
        return layer::fail(ERROR_INVALID_PARAMETER);
    }
    if (const DWORD error = layer::attributes_error(flProtect & ~DWORD{0xFFFF}); error != ERROR_SUCCESS) {
        return layer::fail(error);
    }
    const std::uint64_t size = (std::uint64_t{dwMaximumSizeHigh} << 32) | dwMaximumSizeLow;
    if (size == 0 || size > static_cast<std::uint64_t>(INT64_MAX)) {
        return layer::fail(ERROR_INVALID_PARAMETER);
    }
    // No name, or an empty one, makes a region no other call can reach.
    const bool named = lpName != nullptr && lpName[0] != '\0';
    const DWORD rights = layer::rights_of_protection(protection);
    if (HANDLE h = named ? layer::share_held(lpName, rights) : nullptr) {
        layer::set_error(ERROR_ALREADY_EXISTS);
        return h;
    }
    layer::HandleHold region;
    layer::Made made = layer::Made::fresh;
    const bool ok = named ? layer::region_create(lpName, static_cast<off_t>(size), protection, &region, &made)
                          : layer::region_create_unnamed(static_cast<off_t>(size), protection, &region);
    layer::Held* held = ok ? layer::adopt(region, lpName) : nullptr;
    if (held == nullptr) return nullptr;
    HANDLE h = layer::publish_handle(held, rights);
    if (h != nullptr) layer::set_error(made == layer::Made::existing ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

HANDLE OpenFileMappingA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName) {
    const layer::Call call;
    if (!call.entered()) return nullptr;
    // Handles are never inherited: every descriptor is close-on-exec.
    // Access bits beyond the rights to read, write and execute (once generic
    // rights are mapped) give nothing more, and are ignored, as on Windows.
    if (bInheritHandle != FALSE || lpName == nullptr) {
        return layer::fail(ERROR_INVALID_PARAMETER);
    }
    if (lpName[0] == '\0') return layer::fail(ERROR_INVALID_HANDLE);
    const DWORD rights = layer::rights_of(dwDesiredAccess);
    if (HANDLE h = layer::share_held(lpName, rights)) return h;
    layer::HandleHold region;
    layer::Held* held = layer::region_open(lpName, &region) ? layer::adopt(region, lpName) : nullptr;
    return held != nullptr ? layer::publish_handle(held, rights) : nullptr;
}

LPVOID MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess, DWORD dwFileOffsetHigh, DWORD dwFileOffsetLow,
                     SIZE_T dwNumberOfBytesToMap) {
    const layer::Call call;
    if (!call.entered()) return nullptr;
    // From finding the handle to recording its view (T1).
    const layer::LockedHandle locked(hFileMappingObject);
    if (locked.slot() == nullptr) return layer::fail(ERROR_INVALID_HANDLE);
    const layer::HandleSlot& handle = *locked.slot();
    layer::pause_mark("map:found");
    const layer::HandleHold& region = handle.held->hold;
    // A description the host closed or gave another file maps nothing of
    // the region's (a kept descriptor).
    if (!layer::still_opens(region.data, region.data_id)) return layer::fail(ERROR_INVALID_HANDLE);
    const layer::ViewAccess access = layer::view_access(region.protection, dwDesiredAccess);
    if ((access.needs & ~handle.rights) != 0 || access.refused) return layer::fail(ERROR_ACCESS_DENIED);
    // Only a same-user process reaching past this layer can empty the file;
    // mapping nothing would turn the first access into a SIGBUS.
    if (region.size <= 0) return layer::fail(ERROR_FILE_INVALID);
    const auto size = static_cast<std::uint64_t>(region.size);
    const std::uint64_t offset = (std::uint64_t{dwFileOffsetHigh} << 32) | dwFileOffsetLow;
    if (offset % layer::allocation_granularity != 0) return layer::fail(ERROR_MAPPED_ALIGNMENT);
    if (offset >= size) return layer::fail(ERROR_INVALID_PARAMETER);
    if (dwNumberOfBytesToMap > size - offset) return layer::fail(ERROR_ACCESS_DENIED);
    const std::uint64_t length = dwNumberOfBytesToMap == 0 ? size - offset : dwNumberOfBytesToMap;
    if (length > SIZE_MAX) return layer::fail(ERROR_NOT_ENOUGH_MEMORY);
    void* base = mmap(nullptr, static_cast<std::size_t>(length), access.prot, access.flags, region.data,
                      static_cast<off_t>(offset));
    // An executable view of a file system mounted noexec: EPERM,
    // ERROR_ACCESS_DENIED.
    if (base == MAP_FAILED) return layer::fail_errno(errno);
    layer::pause_mark("map:mapped");
    if (!layer::record_view(base, static_cast<std::size_t>(length))) {
        munmap(base, static_cast<std::size_t>(length));
        return layer::fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    return base;
}

BOOL UnmapViewOfFile(LPCVOID lpBaseAddress) {
    const layer::Call call;
    if (!call.entered()) return FALSE;
    // Any address inside a view, to the end of its last page, names it.
    layer::ViewSlot found;
    if (!layer::take_view(lpBaseAddress, &found)) {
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
    const layer::Call call;
    if (!call.entered()) return FALSE;
    bool was_last = false;
    layer::HandleHold region;
    if (!layer::take_handle(hObject, &was_last, &region)) {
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
