// The named region through which a stocker hands its text to pickers: the one
// definition both programs are built with.
//
// Layout once a stocker has stored its text:
//   offset 0   "HelloWorld"  the two pieces run together, no separator
//   offset 10  NUL           ends the text
//   offset 11  245 bytes     untouched; zero in a newly made region
// A reader takes the text to be the bytes from offset 0 up to the first NUL,
// and never more than `size` bytes: any process that can open the region may
// have filled it without a terminator.
//
// Lifetime: the region exists while some process holds a handle or a view of
// it; making it while one of that name exists opens that one, contents and all.
#pragma once

#include "kernel32.h"

namespace region {

inline constexpr char name[] = "/depot-example";

inline constexpr DWORD size = 256;
inline constexpr DWORD size_high = 0;
inline constexpr DWORD size_low = size;

inline constexpr DWORD protection = PAGE_READWRITE;
inline constexpr DWORD access = FILE_MAP_ALL_ACCESS;

// Every view covers the whole region: offset 0, length 0 (to the end).
inline constexpr DWORD view_offset_high = 0;
inline constexpr DWORD view_offset_low = 0;
inline constexpr SIZE_T view_length = 0;

// How long a stocker keeps the region after storing its text.
inline constexpr DWORD hold_ms = 10000;

}  // namespace region
