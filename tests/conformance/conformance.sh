#!/bin/sh
# conformance.sh TARGET EXPECTED COMMAND...
# Runs the conformance program (COMMAND) and compares what it prints with the
# table in EXPECTED, read for TARGET (native or windows): unprefixed lines are
# what every target prints, "TARGET: " lines what TARGET alone prints.
# The table's two-process rows open regions that another process of the same
# program ("COMMAND hold") made: it runs beside the table, holding them, from
# its "ready" until the end of its input.
set -eu
target=$1
expected=$2
shift 2
work=$(mktemp -d)
holder=
trap 'exec 3>&-; [ -z "$holder" ] || kill "$holder" 2>/dev/null || :; rm -rf "$work"' EXIT
grep -v '^#' "$expected" | sed -n -e "s/^$target: //p" -e t -e '/^native: /d' -e '/^windows: /d' -e p >"$work/expected"

mkfifo "$work/input" "$work/ready"
"$@" hold <"$work/input" >"$work/ready" &
holder=$!
exec 3>"$work/input"
if ! timeout 60 head -n 1 "$work/ready" >"$work/said" || [ "$(tr -d '\r' <"$work/said")" != ready ]; then
    echo "$target: the holder never became ready: $(cat "$work/said")"
    exit 1
fi
"$@" | tr -d '\r' >"$work/got"
exec 3>&-
wait "$holder"
holder=

rows=$(wc -l <"$work/expected")
same=$(grep -v '^#' "$expected" | grep -Ecv '^(native|windows): ')
if diff -u "$work/expected" "$work/got"; then
    echo "$target: all $rows rows as expected ($same of them the same on every target)"
else
    echo "$target: the rows above differ from $expected"
    exit 1
fi
