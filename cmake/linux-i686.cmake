# Cross build for 32-bit x86 Linux with Debian's i686 cross toolchain. The
# programs run as they are on an x86-64 kernel.
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
