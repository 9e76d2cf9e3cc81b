#!/bin/sh
# conformance.sh TARGET EXPECTED COMMAND...
# Runs the conformance program (COMMAND) and compares what it prints with the
# table in EXPECTED, read for TARGET (native or windows): unprefixed lines are
# what every target prints, "TARGET: " lines what TARGET alone prints.
set -eu
target=$1
expected=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
grep -v '^#' "$expected" | sed -n -e "s/^$target: //p" -e t -e '/^native: /d' -e '/^windows: /d' -e p >"$work/expected"
"$@" | tr -d '\r' >"$work/got"
rows=$(wc -l <"$work/expected")
same=$(grep -v '^#' "$expected" | grep -Ecv '^(native|windows): ')
if diff -u "$work/expected" "$work/got"; then
    echo "$target: all $rows rows as expected ($same of them the same on every target)"
else
    echo "$target: the rows above differ from $expected"
    exit 1
fi
