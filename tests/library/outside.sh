#!/bin/sh
# outside.sh ROOT GUEST_SOURCE OUTSIDE_SOURCE_DIR
# The layer as installed under ROOT (/ for the system's own packages): a
# page for every call its header declares, and the guarantees' page, each
# rendering without a warning; a C program built through pkg-config and
# linked to the shared library, a C++ program built through find_package
# and linked statically, and the C program again in a project of C alone,
# linked statically (the static library needs no C++ runtime), a region
# made by each read by another; and the installed library loaded with
# dlopen, used, unloaded, then a fork, the program's SIGPIPE left as it was.
set -eu
root=$1
guest_source=$2
outside_source=$3
work=$(mktemp -d)
maker=
trap 'exec 3>&-; [ -z "$maker" ] || kill "$maker" 2>/dev/null || :; rm -rf "$work"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }

# Where the files are: the system's search paths for /, else found under ROOT.
if [ "$root" = / ]; then
    header=$(pkg-config --variable=includedir namedregions)/kernel32.h
    lib_dir=$(pkg-config --variable=libdir namedregions)
    man_dir=/usr/share/man
else
    header=$(find "$root" -path '*/namedregions/kernel32.h')
    lib_dir=$(dirname "$(find "$root" -name 'libnamedregions.so.1')")
    man_dir=$root/usr/share/man
    PKG_CONFIG_PATH=$(dirname "$(find "$root" -name namedregions.pc)")
    PKG_CONFIG_SYSROOT_DIR=$root
    export PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR
    export LD_LIBRARY_PATH="$lib_dir"
    prefix_path=-DCMAKE_PREFIX_PATH=$root/usr
fi

calls=$(sed -n 's/^LAYER_CALL [A-Z]* \([A-Za-z]*\)(.*/\1/p' "$header")
[ -n "$calls" ] || fail "no call found in $header"
for page in $(for c in $calls; do echo "man3/$c.3"; done) man7/namedregions.7; do
    file=$man_dir/$page.gz
    [ -f "$file" ] || { fail "no manual page $page"; continue; }
    (cd "$man_dir" && MANWIDTH=80 man --warnings -l "$file" >/dev/null 2>"$work/warnings") ||
        fail "$page does not render"
    [ ! -s "$work/warnings" ] || fail "$page renders with warnings: $(cat "$work/warnings")"
done

# pkg-config's answers name the installed paths as they are, and leave out
# what the compiler searches anyway (the system's library folder).
flags="$(pkg-config --cflags namedregions) $(pkg-config --libs namedregions)"
case $flags in
    *'/../'* | *'/./'* | *'//'*) fail "pkg-config's paths are not normalised: $flags" ;;
esac
[ "$(pkg-config --libs namedregions)" = -lnamedregions ] || [ "$root" != / ] ||
    fail "pkg-config names the system's library folder: $(pkg-config --libs namedregions)"
# shellcheck disable=SC2046 # pkg-config's answers are lists of words
cc -std=c99 -Wall -Wextra -Wpedantic -Werror $(pkg-config --cflags namedregions) "$guest_source" \
    $(pkg-config --libs namedregions) -ldl -o "$work/guest" || fail "the C program did not build through pkg-config"
cmake -S "$outside_source" -B "$work/outside" ${prefix_path:+"$prefix_path"} >"$work/configure.log" 2>&1 &&
    cmake --build "$work/outside" >"$work/build.log" 2>&1 ||
    { cat "$work/configure.log" "$work/build.log"; fail "the C++ program did not build through find_package"; }
cmake -S "$outside_source/c" -B "$work/outside_c" ${prefix_path:+"$prefix_path"} -DGUEST_SOURCE="$guest_source" \
    >"$work/configure.log" 2>&1 && cmake --build "$work/outside_c" >"$work/build.log" 2>&1 ||
    { cat "$work/configure.log" "$work/build.log"; fail "the C program did not build statically in a project of C"; }
[ $status -eq 0 ] || exit 1
readelf -d "$work/outside/outside" | grep -q 'libnamedregions' && fail "the static program needs the shared library"
readelf -d "$work/guest" | grep -q 'NEEDED.*libnamedregions.so.1' || fail "the C program does not need libnamedregions.so.1"

. "$(dirname "$0")/exchange.sh"
exchange 1 "$work/guest" "$work/outside/outside"
[ "$(cat "$work/read-1")" = "made by guest" ] ||
    fail "the static C++ program read '$(cat "$work/read-1")' of the C program's region"
exchange 2 "$work/outside/outside" "$work/guest"
[ "$(cat "$work/read-2")" = "made by outside" ] ||
    fail "the C program read '$(cat "$work/read-2")' of the static C++ program's region"
exchange 3 "$work/outside_c/outside_c" "$work/guest"
[ "$(cat "$work/read-3")" = "made by outside_c" ] ||
    fail "the C program read '$(cat "$work/read-3")' of the static C program's region"

got=$(env --default-signal=PIPE "$work/guest" dlopen "$lib_dir/libnamedregions.so.1" 2>&1) || :
[ "$got" = "SIGPIPE: default
child ended 0" ] || fail "dlopen, use, dlclose and fork of the installed library gave '$got'"

[ $status -eq 0 ] && echo "programs built against the installed layer, by pkg-config and by find_package, meet"
exit $status
