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

echo '$ stocker &'
"$bin/stocker" &
stocker=$!
sleep 1
echo '$ picker            # during the hold'
"$bin/picker" 2>&1 || echo "(picker exit status $?)"
wait "$stocker"
echo "(stocker exit status $?)"
echo '$ picker            # after the hold'
status=0
"$bin/picker" 2>&1 || status=$?
echo
echo "(picker exit status $status)"
