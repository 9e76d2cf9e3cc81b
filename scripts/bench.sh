#!/usr/bin/env bash
# Builds both targets and runs every benchmark: the layer's cycles against
# raw POSIX in process, whole-process costs (Linux, and Windows under Wine),
# pickers at scale, and the system calls each program makes. The outputs
# are kept in build/bench-results, and the curves drawn from them into
# bench/pictures (bench/plot.sh), which bench/README.md shows.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset windows-x86 >/dev/null
cmake --build --preset windows-x86 -j "$(nproc)" >/dev/null
cmake --preset native >/dev/null
cmake --build --preset native -j "$(nproc)" >/dev/null
bin=build/native
win=build/windows-x86
results=build/bench-results
mkdir -p "$results"

echo "== machine: $(nproc) cores, $(uname -r), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"

echo "== in process: the layer against raw POSIX calls"
"$bin/bench/layer_bench" --benchmark_min_time=0.2 --benchmark_repetitions=9 \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true --benchmark_color=false |
    tee "$results/layer.txt"

echo "== whole process and scale, Linux"
"$bin/bench/process_bench" --runs 1000 "$bin"

echo "== thousands at once: stockers and pickers against one region"
"$bin/bench/crowd" --stockers 5000 --pickers 600 "$bin"

echo "== one open against the number of holders, and handles by the thousand in one process"
"$bin/bench/holders" "$bin" | tee "$results/holders.txt"

echo "== a failed open, a create and a last close against the live regions of the place"
"$bin/bench/place_bench" --counts 1,100,1000,5000 --batches 15 | tee "$results/place.txt"

echo "== whole process, Windows under Wine"
export WINEPREFIX="$PWD/$win/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe=d"
sh tests/checks/wine-prefix.sh
"$bin/bench/process_bench" --runs 100 --scale 0 "$win" "$(command -v wine)"
sh tests/checks/wine-prefix.sh stop

echo "== system calls (strace -c), Linux; the stocker's run is its whole ten-second hold"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
strace -c -o "$work/stocker" "$bin/stocker" >"$work/stocker.out" &
stocker=$!
until grep -q 'sender' "$work/stocker.out" 2>/dev/null; do sleep 0.05; done
strace -c -o "$work/picker" "$bin/picker" >/dev/null
strace -c -o "$work/floor" "$bin/bench/floor"
wait "$stocker"
for p in picker stocker floor; do
    echo "-- $p"
    cat "$work/$p"
done

echo "== the curves"
sh bench/plot.sh "$results" bench/pictures
