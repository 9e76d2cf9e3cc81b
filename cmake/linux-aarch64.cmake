# Cross build for 64-bit Arm Linux with Debian's aarch64 cross toolchain. Its
# programs run here under qemu-user, which CMake runs them through wherever a
# build step or a test runs one.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
