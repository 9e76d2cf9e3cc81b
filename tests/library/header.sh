#!/bin/sh
# header.sh INCLUDE_DIR
# The library's header, included alone, builds without a warning in every
# language and standard a program of someone else's may use: C99 and C11,
# C++11, C++14, C++17 and C++20, with -Wall -Wextra -pedantic-errors.
set -eu
include=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
printf '#include "kernel32.h"\nint main(void) { return INVALID_HANDLE_VALUE == NULL; }\n' >"$work/guest.c"
cp "$work/guest.c" "$work/guest.cpp"
for std in c99 c11; do
    cc -std=$std -Wall -Wextra -pedantic-errors -Werror -I"$include" -c "$work/guest.c" -o "$work/guest.o" ||
        { echo "FAIL: the header does not build as $std"; status=1; }
done
for std in c++11 c++14 c++17 c++20; do
    c++ -std=$std -Wall -Wextra -pedantic-errors -Werror -I"$include" -c "$work/guest.cpp" -o "$work/guest.o" ||
        { echo "FAIL: the header does not build as $std"; status=1; }
done
[ $status -eq 0 ] && echo "the header builds clean as C99, C11, C++11, C++14, C++17 and C++20"
exit $status
