#!/usr/bin/env bash
# Installs what is missing, builds every target (Linux and 32-bit Windows),
# and runs every test: the scenarios against both targets (Windows under
# Wine, in a prefix inside the build tree), the platform layer's own tests,
# the interleaving explorer, valgrind memcheck, static analysis and the
# format check; the Linux tests once more under AddressSanitizer and
# UndefinedBehaviorSanitizer, the layer's tests and races under
# ThreadSanitizer, and the Linux tests once more built by clang; then both
# packages, installed and run as a user would.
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
# The layer's tests and races once more under ThreadSanitizer.
cmake --preset tsan
cmake --build --preset tsan -j "$(nproc)"
ctest --preset tsan
# And built by the second compiler.
cmake --preset native-clang
cmake --build --preset native-clang -j "$(nproc)"
ctest --preset native-clang
# The packages, as a user installs them.
cmake --workflow --preset deb
cmake --workflow --preset zip
sh tests/checks/packages.sh "$PWD"/build/programs/packages/stocker-picker_*.deb \
    "$PWD"/build/windows-x86/packages/stocker-picker-*-windows-x86.zip "$PWD/build/windows-x86/wineprefix"
