#!/usr/bin/env bash
# Builds the programs and shows the exchange: a stocker started, a picker run
# during its ten-second hold, then a picker run after the hold has ended.
# Installs what that needs (CMake, g++, Ninja) if the machine lacks it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh programs
cmake --preset programs >/dev/null
cmake --build --preset programs -j "$(nproc)" >/dev/null
bin=build/programs

# Each program's output whole, on lines of its own even where its last
# message ends without a newline, then its exit status. The stocker's
# address line shows as it prints it; a picker's output once it has ended.
picker() {
    status=0
    out=$("$bin/picker" 2>&1) || status=$?
    printf '%s\n' "$out"
    echo "(picker exit status $status)"
    return $status
}

echo '$ stocker &'
"$bin/stocker" 2> >(sed -e '$a\' >&2) &
stocker=$!
sleep 1
echo '$ picker            # during the hold'
exchanged=0
picker || exchanged=1
status=0
wait "$stocker" || status=$?
echo "(stocker exit status $status)"
[ "$status" -eq 0 ] || exchanged=1
echo '$ picker            # after the hold'
picker || :
# Ends 0 when the exchange took place: the stocker and the picker during
# its hold both ended 0 (the picker after it finds no region, as it should).
exit $exchanged
