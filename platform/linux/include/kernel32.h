// The Windows kernel services that the programs call, provided on POSIX.
//
// Only this subset is here, with the Win32 names, types and values, so that
// the same program source builds against <windows.h> on Windows and against
// this header elsewhere. The build picks the header. It is C99 and C++ alike,
// and the header of the shared library libnamedregions.so.1, which exports
// these calls alone, each of the version node NAMEDREGIONS_1.
//
// What the layer guarantees (how: internal.h maps the files that do it):
//  - CreateFileMappingA makes a RAM-backed, zero-filled region under a name
//    private to the calling user, or returns a handle to the live region of
//    that name (ERROR_ALREADY_EXISTS); OpenFileMappingA returns a handle to
//    the live region or null (ERROR_FILE_NOT_FOUND). Every process of one
//    user meets the same regions by the same names, whatever another user
//    has put in /dev/shm and whether or not the user is logged in.
//  - A region lives, name and memory, while some handle to it is open in
//    any process; its memory also while some view of it is. A process that
//    ends, however it ends, lets go of everything it held. A region whose
//    holders were all killed is freed, name and memory, by the user's later
//    calls: by the next call of its name, and in any case within as many
//    calls of the user's processes as regions in use (each call looks at
//    one other region).
//  - No call waits for another process, whatever that process is doing or
//    wherever it is stopped.
//  - Failures return null/FALSE and set the value GetLastError reports; no
//    call throws, aborts or leaves a signal behind for later.
//  - The calls are safe to use from several threads: a call on a handle that
//    another thread closes works on that handle's region or fails with
//    ERROR_INVALID_HANDLE.
//  - A handle belongs to its process. A child made by fork gets usable
//    copies of its parent's handles and views; each process's calls change
//    only its own holds, and the region goes with its last holder in any
//    process. A child forked while another thread is inside a call has that
//    call's handle or nothing of it. A child that execs inherits nothing of
//    the layer's.
//  - Every call serves the effective user the process has when the call
//    begins: a process that changes user between calls reaches exactly
//    that user's regions. What a call makes for a user is that user's, even
//    where another thread changes the process's user meanwhile; a create
//    whose user changes while it runs lets go of what it made or joined
//    and ends in the new user's place; a release acts in its handle's own
//    place, as that place's owner.
//  - Its only process-wide effect, made before main: fork handlers keep
//    the handle table whole across fork. It changes no signal disposition.
//  - The descriptors it keeps between calls are checked before each use: a
//    program may close them (or put files of its own under their numbers)
//    without the library ever touching what is the program's.
//  - Unloading it (dlclose) leaves nothing of it: the handles still open
//    are closed as CloseHandle closes them (views stay mapped), its
//    descriptors closed and its memory freed. A call made while it is
//    unloaded, or once the program is ending, fails with ERROR_GEN_FAILURE.
//
// Provided, as on Windows:
//  - names of up to 259 characters, any bytes but a backslash, each meeting
//    exactly the same name and no other; "Local\" before a name is the name
//    itself; a leading backslash is ERROR_BAD_PATHNAME, one inside a name
//    ERROR_PATH_NOT_FOUND; no name or an empty one makes a region no other
//    call reaches (an empty name to open is ERROR_INVALID_HANDLE);
//  - any size from 1 byte up to what the RAM file system holds;
//  - sections of each protection Windows makes for the paging file:
//    PAGE_READONLY, PAGE_READWRITE, PAGE_WRITECOPY, PAGE_EXECUTE_READ,
//    PAGE_EXECUTE_READWRITE and PAGE_EXECUTE_WRITECOPY (any other value, or
//    a mix, or PAGE_GUARD, PAGE_NOCACHE or PAGE_WRITECOMBINE with one, is
//    ERROR_INVALID_PARAMETER). A region keeps the protection it was made
//    with for every process that reaches it, by OpenFileMappingA or by
//    CreateFileMappingA of its name with any protection;
//  - any of Windows' section attributes for the paging file: SEC_COMMIT
//    (the default) or SEC_RESERVE, each alone or with SEC_NOCACHE,
//    SEC_WRITECOMBINE or both; SEC_IMAGE is ERROR_BAD_EXE_FORMAT, other
//    mixes ERROR_INVALID_PARAMETER. Without VirtualAlloc there is no later
//    commit, so a SEC_RESERVE section is committed when it is made: its
//    pages are reserved and zero, and touching one never faults;
//  - OpenFileMappingA with any access bits: FILE_MAP_READ, FILE_MAP_WRITE
//    and SECTION_MAP_EXECUTE are the rights to map views that read, write
//    and execute; FILE_MAP_COPY counts as the right to read; generic rights
//    are mapped as Windows maps them for sections (GENERIC_READ to
//    STANDARD_RIGHTS_READ | SECTION_QUERY | SECTION_MAP_READ, GENERIC_WRITE
//    to STANDARD_RIGHTS_WRITE | SECTION_MAP_WRITE, GENERIC_EXECUTE to
//    STANDARD_RIGHTS_EXECUTE | SECTION_MAP_EXECUTE, GENERIC_ALL to
//    SECTION_ALL_ACCESS); the rest (FILE_MAP_EXECUTE among them) give
//    nothing more;
//  - CreateFileMappingA's handle, to a new region or an existing one, has the
//    rights of the protection asked for, as on Windows: every protection the
//    right to read, PAGE_READWRITE and PAGE_EXECUTE_READWRITE the right to
//    write, the PAGE_EXECUTE_ ones the right to execute. Asking an existing
//    read/write section for PAGE_READONLY gives a handle that maps no
//    read/write view;
//  - every view access value, as Windows maps it: FILE_MAP_WRITE a shared
//    read/write view (write wins over FILE_MAP_COPY), else FILE_MAP_READ a
//    read-only view, else FILE_MAP_COPY a copy-on-write view (not with
//    SECTION_MAP_EXECUTE), else a view with no access; FILE_MAP_EXECUTE
//    makes any but the last executable too; other bits are ignored. A view
//    is ERROR_ACCESS_DENIED unless the section allows it (read/write only on
//    PAGE_READWRITE and PAGE_EXECUTE_READWRITE sections, execute only on the
//    PAGE_EXECUTE_ ones) and the handle has its rights (to write for a
//    read/write view, to read for every other, and to execute for an
//    executable one). A write through a view that does not allow it faults,
//    as on Windows. A view that the section refuses though the handle has
//    its rights is ERROR_ACCESS_DENIED too: MapViewOfFile's documentation
//    names the protection the section must have been made with but not the
//    error, and no test of Windows' own checks it, so the layer gives the
//    answer Windows gives for every other refused view (a handle without the
//    right, a length past the end), and a caller needs to handle one error;
//  - executable views wherever the RAM file system allows execution; where
//    it is mounted noexec, MapViewOfFile of an executable view fails with
//    ERROR_ACCESS_DENIED (the kernel's refusal), and other views are mapped;
//  - views at an offset that is a multiple of 65,536 (else
//    ERROR_MAPPED_ALIGNMENT), of a length or to the end; an offset at or past
//    the end is ERROR_INVALID_PARAMETER, a length past it ERROR_ACCESS_DENIED;
//  - as many handles as memory allows: a process's handles to one region
//    share one set of descriptors, and a handle asked for by a name the
//    process holds a region by is another handle to that region, with no
//    lookup, while the name still reaches it (the same effective user, the
//    same place); as many views as memory and the address space allow; a
//    forged, stale or closed handle is ERROR_INVALID_HANDLE; UnmapViewOfFile
//    with any address inside a view unmaps that view, one inside none is
//    ERROR_INVALID_ADDRESS; CloseHandle of the current-process pseudo-handle
//    (INVALID_HANDLE_VALUE) succeeds and does nothing.
//
// Refused with ERROR_INVALID_PARAMETER, each for a reason of the host's:
//  - a file handle to map: the layer has no CreateFileA, so no handle of its
//    is a file, and only paging-file backed regions exist here;
//  - security attributes: a Linux file carries no security descriptor, and
//    every region is its user's alone (mode 0600 in a 0700 directory);
//  - inheritable handles: no process is started through this layer, and
//    its descriptors are close-on-exec (a forked child gets its own copies);
//  - the "Global\" namespace: Linux users share no directory in which one
//    user's region could be kept from another's as Windows keeps it.
// As on Windows, a size of 0 or of 2^63 bytes and more is
// ERROR_INVALID_PARAMETER too.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef int BOOL;
typedef uint32_t DWORD;
typedef size_t SIZE_T;
typedef void* HANDLE;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef const char* LPCSTR;
typedef struct SECURITY_ATTRIBUTES SECURITY_ATTRIBUTES;
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

#ifndef FALSE
#define FALSE 0
#endif
#ifndef TRUE
#define TRUE 1
#endif
// As on Windows, the all-ones pointer: it never names an object. (Before
// C++17, a const object of each file's own, as every const object is.)
#ifdef __cplusplus
#if __cplusplus >= 201703L
inline
#endif
    void* const INVALID_HANDLE_VALUE = reinterpret_cast<void*>(~uintptr_t{0});  // NOLINT(performance-no-int-to-ptr)
#else
#define INVALID_HANDLE_VALUE ((HANDLE) ~(uintptr_t)0)
#endif
#define INFINITE 0xFFFFFFFFu

#define PAGE_NOACCESS 0x01u
#define PAGE_READONLY 0x02u
#define PAGE_READWRITE 0x04u
#define PAGE_WRITECOPY 0x08u
#define PAGE_EXECUTE 0x10u
#define PAGE_EXECUTE_READ 0x20u
#define PAGE_EXECUTE_READWRITE 0x40u
#define PAGE_EXECUTE_WRITECOPY 0x80u
#define PAGE_GUARD 0x100u
#define PAGE_NOCACHE 0x200u
#define PAGE_WRITECOMBINE 0x400u
#define SECTION_QUERY 0x0001u
#define SECTION_MAP_WRITE 0x0002u
#define SECTION_MAP_READ 0x0004u
#define SECTION_MAP_EXECUTE 0x0008u
#define SECTION_EXTEND_SIZE 0x0010u
#define STANDARD_RIGHTS_REQUIRED 0x000F0000u
#define STANDARD_RIGHTS_READ 0x00020000u
#define STANDARD_RIGHTS_WRITE 0x00020000u
#define STANDARD_RIGHTS_EXECUTE 0x00020000u
#define SECTION_ALL_ACCESS                                                                                   \
    (STANDARD_RIGHTS_REQUIRED | SECTION_QUERY | SECTION_MAP_WRITE | SECTION_MAP_READ | SECTION_MAP_EXECUTE | \
     SECTION_EXTEND_SIZE)
#define GENERIC_ALL 0x10000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_READ 0x80000000u
#define FILE_MAP_COPY SECTION_QUERY
#define FILE_MAP_WRITE SECTION_MAP_WRITE
#define FILE_MAP_READ SECTION_MAP_READ
#define FILE_MAP_EXECUTE 0x0020u
#define FILE_MAP_ALL_ACCESS SECTION_ALL_ACCESS
#define SEC_IMAGE 0x1000000u
#define SEC_RESERVE 0x4000000u
#define SEC_COMMIT 0x8000000u
#define SEC_NOCACHE 0x10000000u
#define SEC_WRITECOMBINE 0x40000000u

// Error codes, with their Win32 values.
#define ERROR_SUCCESS 0u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_PATH_NOT_FOUND 3u
#define ERROR_TOO_MANY_OPEN_FILES 4u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_WRITE_PROTECT 19u
#define ERROR_GEN_FAILURE 31u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_INVALID_NAME 123u
#define ERROR_BAD_PATHNAME 161u
#define ERROR_BAD_EXE_FORMAT 193u
#define ERROR_ALREADY_EXISTS 183u
#define ERROR_FILE_TOO_LARGE 223u
#define ERROR_FILENAME_EXCED_RANGE 206u
#define ERROR_INVALID_ADDRESS 487u
#define ERROR_FILE_INVALID 1006u
#define ERROR_MAPPED_ALIGNMENT 1132u
#define ERROR_CANT_RESOLVE_FILENAME 1921u
#define ERROR_COMMITMENT_LIMIT 1455u
#define ERROR_TIMEOUT 1460u

// The calls, with C linkage, the only names the shared library exports.
#define LAYER_CALL __attribute__((visibility("default")))
#ifdef __cplusplus
extern "C" {
#endif

LAYER_CALL HANDLE CreateFileMappingA(HANDLE hFile, LPSECURITY_ATTRIBUTES lpAttributes, DWORD flProtect,
                                     DWORD dwMaximumSizeHigh, DWORD dwMaximumSizeLow, LPCSTR lpName);
LAYER_CALL HANDLE OpenFileMappingA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName);
LAYER_CALL LPVOID MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess, DWORD dwFileOffsetHigh,
                                DWORD dwFileOffsetLow, SIZE_T dwNumberOfBytesToMap);
LAYER_CALL BOOL UnmapViewOfFile(LPCVOID lpBaseAddress);
LAYER_CALL BOOL CloseHandle(HANDLE hObject);
LAYER_CALL void Sleep(DWORD dwMilliseconds);
LAYER_CALL DWORD GetLastError(void);
LAYER_CALL void SetLastError(DWORD dwErrCode);

#ifdef __cplusplus
}
#endif
