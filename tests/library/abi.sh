#!/bin/sh
# abi.sh BASELINE LIBRARY HEADERS [--write]
# The shared library's interface, described by abidw as the baseline was,
# against the baseline the repository keeps: any difference abidiff finds
# fails. A deliberate change writes the baseline again (--write) and, if it
# breaks what programs linked before rely on, raises the SONAME.
set -eu
baseline=$1
library=$2
headers=$3
describe() {
    abidw --exported-interfaces-only --no-corpus-path --no-comp-dir-path --no-show-locs --drop-undefined-syms \
        --headers-dir "$headers" --out-file "$1" "$library"
}
if [ "${4:-}" = --write ]; then
    describe "$baseline"
    exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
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
