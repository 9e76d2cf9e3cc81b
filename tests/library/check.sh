#!/bin/sh
# check.sh LIBRARY GUEST LOADER
# The layer as a library: its SONAME, no shared object but the C library's
# needed, exactly the calls of its header
# exported, each of its version node; a C program built against it making a
# region that a second process of it opens; and the library loaded with
# dlopen, used, unloaded, then a fork, the program's SIGPIPE left as it was;
# and, by a program that links nothing of it, loaded, used and unloaded
# 1,000 times, leaving no descriptor and no hold behind.
set -eu
library=$1
guest=$2
loader=$3
status=0
fail() { echo "FAIL: $*"; status=1; }

soname=$(readelf -d "$library" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$soname" = libnamedregions.so.1 ] || fail "SONAME is '$soname'"
# A host loads the C library and this one alone.
# (A sanitized build needs the sanitizers' runtimes too.)
needed=$(readelf -d "$library" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' |
    grep -Ev '^(libc|libm)\.so\.|^ld-linux|^lib(a|t|ub)san\.so\.' || :)
[ -z "$needed" ] || fail "needs $needed"

# Nothing of the C++ runtime inside: no exception handling, no unwinder, no
# code of the standard library (a sanitized build links what its
# sanitizers' runtime needs).
if ! readelf -d "$library" | grep -q 'NEEDED.*lib[atu]*san\.so'; then
    runtime=$(nm "$library" | grep -E ' (_Unwind_|__cxa_(allocate|throw|begin_catch|guard)|__gxx_personality|_ZNSt|_ZSt|_ZN9__gnu_cxx)' |
        head -n 3 || :)
    [ -z "$runtime" ] || fail "holds the C++ runtime: $runtime"
fi

exported=$(nm -D --defined-only "$library" | awk '{ print $3 }' | sort | paste -sd' ')
expected="CloseHandle@@NAMEDREGIONS_1 CreateFileMappingA@@NAMEDREGIONS_1 GetLastError@@NAMEDREGIONS_1 \
MapViewOfFile@@NAMEDREGIONS_1 NAMEDREGIONS_1 OpenFileMappingA@@NAMEDREGIONS_1 SetLastError@@NAMEDREGIONS_1 \
Sleep@@NAMEDREGIONS_1 UnmapViewOfFile@@NAMEDREGIONS_1"
[ "$exported" = "$expected" ] || fail "exports $exported"

work=$(mktemp -d)
maker=
trap 'exec 3>&-; [ -z "$maker" ] || kill "$maker" 2>/dev/null || :; rm -rf "$work"' EXIT
. "$(dirname "$0")/exchange.sh"
exchange 1 "$guest" "$guest"
[ "$(cat "$work/read-1")" = "made by guest" ] || fail "a second process read '$(cat "$work/read-1")'"
got=$("$guest" open "/exchange-$$-1" 2>&1) || :
[ "$got" = "OpenFileMappingA failed: error 2" ] || fail "after its last holder, the name gave '$got'"

got=$(env --default-signal=PIPE "$guest" dlopen "$library" 2>&1) || :
[ "$got" = "SIGPIPE: default
child ended 0" ] || fail "dlopen, use, dlclose and fork gave '$got'"

# Under a limit of 64 descriptors: each unload closes what the library
# kept, and the handles left open.
got=$(sh -c 'ulimit -n 64 && exec "$@"' loader "$loader" cycles "$library" 1000 2>&1) || :
[ "$got" = "descriptors left: 0
fresh each time
child ended 0" ] || fail "1,000 loads, uses and unloads gave '$got'"

[ $status -eq 0 ] && echo "the library exports its calls alone, and a C program uses it, loaded or linked"
exit $status
