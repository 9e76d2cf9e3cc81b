#!/bin/sh
# lint.sh SOURCE_DIR BUILD_DIR
# The programs, the platform layer and the test support pass clang-tidy (the
# checks in .clang-tidy, warnings as errors) and cppcheck; every source is
# formatted as .clang-format says.
set -eu
src=$1
build=$2
cd "$src"
sources="stocker/stocker.cpp picker/picker.cpp $(ls platform/linux/*.cpp)
         tests/fixtures/region_helper.cpp tests/fixtures/stress_worker.cpp tests/support/process.cpp
         $(ls tests/explorer/*.cpp | grep -v _test.cpp)"
# One clang-tidy a source, as many at once as there are cores; any one
# that finds a fault fails the check.
# shellcheck disable=SC2086 # the sources, one word each
printf '%s\n' $sources | xargs -P "$(nproc)" -n 1 clang-tidy -p "$build" --quiet
cppcheck --quiet --error-exitcode=1 --enable=warning,performance,portability --inline-suppr \
         --std=c++17 --language=c++ -I common -I platform/linux/include -I platform/linux -I tests/support -I tests/explorer \
         --suppress=missingIncludeSystem $sources
# Every C and C++ source in the one format of .clang-format.
find common platform stocker picker tests bench \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) -print |
    xargs clang-format --dry-run --Werror
echo "clang-tidy, cppcheck and clang-format: clean"
