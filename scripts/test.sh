#!/usr/bin/env bash
# Installs what is missing, builds every target (Linux and 32-bit Windows),
# and runs every test: the scenarios against both targets (Windows under
# Wine, in a prefix inside the build tree), the platform layer's own tests,
# valgrind memcheck and static analysis; then the Linux tests once more under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset windows-x86
cmake --build --preset windows-x86 -j "$(nproc)"
cmake --preset native -DDEPOT_WINDOWS_DIR="$PWD/build/windows-x86"
cmake --build --preset native -j "$(nproc)"
ctest --preset native
# The Linux tests once more, built with asserts and the sanitizers.
cmake --preset asan
cmake --build --preset asan -j "$(nproc)"
ctest --preset asan
