#!/bin/sh
# lint.sh SOURCE_DIR BUILD_DIR
# The programs, the platform layer and the test support pass clang-tidy (the
# checks in .clang-tidy, warnings as errors) and cppcheck; every source is
# formatted as .clang-format says.
set -eu
src=$1
build=$2
cd "$src"
sources="stocker/stocker.cpp picker/picker.cpp platform/posix/error.cpp platform/posix/region.cpp
         platform/posix/kernel32.cpp platform/posix/pause_point.cpp tests/region_helper.cpp
         tests/stress_worker.cpp tests/process.cpp tests/explore_actor.cpp tests/explorer.cpp"
clang-tidy -p "$build" --quiet $sources
cppcheck --quiet --error-exitcode=1 --enable=warning,performance,portability --inline-suppr \
         --std=c++17 --language=c++ -I common -I platform/posix/include -I platform/posix \
         --suppress=missingIncludeSystem $sources
# Every C and C++ source in the one format of .clang-format.
find common platform stocker picker tests bench \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) -print |
    xargs clang-format --dry-run --Werror
echo "clang-tidy, cppcheck and clang-format: clean"
