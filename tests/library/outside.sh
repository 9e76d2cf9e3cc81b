#!/bin/sh
# outside.sh BUILD_DIR GUEST_SOURCE OUTSIDE_SOURCE_DIR
# The layer as installed: its libraries, header, pkg-config and CMake files
# installed under a root of their own; a C program built through pkg-config
# and linked to the shared library, and a C++ program built through
# find_package and linked statically; a region made by each is read by the
# other.
set -eu
build=$1
guest_source=$2
outside_source=$3
work=$(mktemp -d)
maker=
trap 'exec 3>&-; [ -z "$maker" ] || kill "$maker" 2>/dev/null || :; rm -rf "$work"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }

root=$work/root
for component in library development; do
    DESTDIR=$root cmake --install "$build" --prefix /usr --component $component >/dev/null
done
# A page for every call the header declares, and the guarantees' page, each
# rendering without a warning.
header=$(find "$root" -name kernel32.h)
calls=$(sed -n 's/^LAYER_CALL [A-Z]* \([A-Za-z]*\)(.*/\1/p' "$header")
[ -n "$calls" ] || fail "no call found in $header"
for page in $(for c in $calls; do echo "man3/$c.3"; done) man7/namedregions.7; do
    file=$root/usr/share/man/$page.gz
    [ -f "$file" ] || { fail "no manual page $page"; continue; }
    (cd "$root/usr/share/man" && MANWIDTH=80 man --warnings -l "$file" >/dev/null 2>"$work/warnings") ||
        fail "$page does not render"
    [ ! -s "$work/warnings" ] || fail "$page renders with warnings: $(cat "$work/warnings")"
done

pc_dir=$(dirname "$(find "$root" -name namedregions.pc)")
lib_dir=$(dirname "$(find "$root" -name 'libnamedregions.so.1')")

export PKG_CONFIG_PATH=$pc_dir
# shellcheck disable=SC2046 # pkg-config's answers are lists of words
cc -std=c99 -Wall -Wextra -Wpedantic -Werror $(pkg-config --cflags namedregions) "$guest_source" \
    $(pkg-config --libs namedregions) -ldl -o "$work/guest" || fail "the C program did not build through pkg-config"
cmake -S "$outside_source" -B "$work/outside" -DCMAKE_PREFIX_PATH="$root/usr" >"$work/configure.log" 2>&1 &&
    cmake --build "$work/outside" >"$work/build.log" 2>&1 ||
    { cat "$work/configure.log" "$work/build.log"; fail "the C++ program did not build through find_package"; }
[ $status -eq 0 ] || exit 1
readelf -d "$work/outside/outside" | grep -q 'libnamedregions' && fail "the static program needs the shared library"
readelf -d "$work/guest" | grep -q 'NEEDED.*libnamedregions.so.1' || fail "the C program does not need libnamedregions.so.1"

. "$(dirname "$0")/exchange.sh"
export LD_LIBRARY_PATH=$lib_dir
exchange 1 "$work/guest" "$work/outside/outside"
[ "$(cat "$work/read-1")" = "made by guest" ] ||
    fail "the static C++ program read '$(cat "$work/read-1")' of the C program's region"
exchange 2 "$work/outside/outside" "$work/guest"
[ "$(cat "$work/read-2")" = "made by outside" ] ||
    fail "the C program read '$(cat "$work/read-2")' of the static C++ program's region"

[ $status -eq 0 ] && echo "programs built against the installed layer, by pkg-config and by find_package, meet"
exit $status
