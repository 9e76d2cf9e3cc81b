#!/bin/sh
# abi.sh BASELINE LIBRARY HEADERS [--write]
# The shared library's interface, described by abidw as the baseline was,
# against the baseline the repository keeps: any difference abidiff finds
# fails. And the header's constants (error codes, protections, access
# rights, every macro it defines, as the preprocessor gives them) against
# BASELINE's sibling ".constants": every program compiled against the
# header holds those values. A deliberate change writes both baselines
# again (--write) and, if it breaks what programs built before rely on,
# raises the SONAME.
set -eu
baseline=$1
library=$2
headers=$3
constants=${baseline%.abi}.constants
describe() {
    abidw --exported-interfaces-only --no-corpus-path --no-comp-dir-path --no-show-locs --drop-undefined-syms \
        --headers-dir "$headers" --out-file "$1" "$library"
}
# The macros the header defines beyond those of the C headers it includes.
describe_constants() {
    printf '#include <stddef.h>\n#include <stdint.h>\n' | cc -E -dM - | sort >"$1.system"
    printf '#include "kernel32.h"\n' | cc -E -dM -I"$headers" - | sort | comm -13 "$1.system" - >"$1"
    rm -f "$1.system"
}
if [ "${4:-}" = --write ]; then
    describe "$baseline"
    describe_constants "$constants"
    exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
describe_constants "$work/now.constants"
if ! diff -u "$constants" "$work/now.constants"; then
    echo "FAIL: the header's constants differ from $constants"
    exit 1
fi
describe "$work/now.abi"
status=0
report=$(abidiff --harmless "$baseline" "$work/now.abi" 2>&1) || status=$?
if [ $status -eq 0 ]; then
    echo "the library's interface is the baseline's"
    exit 0
fi
echo "$report"
echo "FAIL: the library's interface differs from $baseline (abidiff exited $status)"
exit 1
