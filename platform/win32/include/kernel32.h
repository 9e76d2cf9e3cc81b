// The Windows kernel services that the programs call: on Windows these are
// the system's own, so the interface is simply the system header.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
