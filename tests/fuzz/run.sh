#!/bin/sh
# run.sh FUZZER SECONDS
# Seeds the fuzzer with programs of calls like the conformance table's (a
# region of each protection made, opened and mapped with each access value,
# looked at, closed), runs it for SECONDS, and reports how many inputs it
# tried. Any crash, abort or broken invariant fails.
set -eu
fuzzer=$1
seconds=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus" "$work/seeds"
# One seed a protection and access value: create "a" (size 4096) with the
# protection, open it with the access value, map the opened handle with it,
# look at every view, close both handles.
for p in 0 1 2 3 4 5 6; do
    for a in 0 1 2 3 4 5 6; do
        printf "\000\000\000\000\000\020\000\000\\$(printf '%03o' "$p")\001\\$(printf '%03o' "$a")\000\002\001\\$(printf '%03o' "$a")\000\000\005\004\000\004\000" \
            >"$work/seeds/p$p-a$a"
    done
done
status=0
"$fuzzer" -max_total_time="$seconds" -seed=1 -print_final_stats=1 -close_fd_mask=1 \
    "$work/corpus" "$work/seeds" >"$work/log" 2>&1 || status=$?
tail -n 20 "$work/log"
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")
echo "inputs tried: ${runs:-?}"
exit $status
