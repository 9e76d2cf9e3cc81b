#!/bin/sh
# mutations.sh SOURCE_DIR EXPLORER SCRATCH_DIR
# Builds the layer once for each deliberate break in tests/explorer/mutations/
# and runs the check that must catch it twice: every break must be caught,
# both times. The check is the explorer, unless the break's first line names
# another ("# caught by: PROGRAM ARGS...", a test program of the build's
# tests/ folder, which must then fail).
set -eu
src=$1
explorer=$2
scratch=$3
jobs=$(nproc)
rm -rf "$scratch"
mkdir -p "$scratch"
status=0
# A broken layer leaves region files behind: each run gets RAM file systems
# of its own where a private mount namespace can be had, which go with it.
in_own_namespace() { sh "$src/tests/checks/own-namespace.sh" "$@"; }
for patch in "$src"/tests/explorer/mutations/*.diff; do
    name=$(basename "$patch" .diff)
    tree=$scratch/$name
    mkdir -p "$tree"
    for part in CMakeLists.txt CHANGELOG.md LICENSE cmake common debian packaging platform stocker picker tests bench; do
        cp -R "$src/$part" "$tree/"
    done
    (cd "$tree" && git apply "$patch")
    check=$(sed -n '1s/^# caught by: //p' "$patch")
    cmake -S "$tree" -B "$tree/build" -DCMAKE_BUILD_TYPE=Release > "$tree/configure.log"
    if [ -n "$check" ]; then
        program=${check%% *}
        cmake --build "$tree/build" --target "$program" paused_stress_worker paused_region_helper region_helper \
            -j "$jobs" > "$tree/build.log"
    else
        cmake --build "$tree/build" --target explore_actor paused_region_helper -j "$jobs" > "$tree/build.log"
    fi
    for run in 1 2; do
        rc=0
        if [ -n "$check" ]; then
            # shellcheck disable=SC2086 # the check is a command line of words
            in_own_namespace "$tree/build/tests/$program" ${check#* } > "$tree/run$run.log" 2>&1 || rc=$?
            case $rc in
            0) echo "MISSED  $name (run $run): $program passed"; status=1 ;;
            *) echo "caught  $name (run $run): $(grep -m1 'Failure\|FAILED' "$tree/run$run.log")" ;;
            esac
            continue
        fi
        # The explorer exits 1 when a schedule failed; any other failure
        # (2: it could not go on) says nothing about the break.
        in_own_namespace "$explorer" "$tree/build/paused" --first-failure > "$tree/run$run.log" 2>&1 || rc=$?
        case $rc in
        0) echo "MISSED  $name (run $run): every schedule passed"; status=1 ;;
        1) echo "caught  $name (run $run): $(grep -m1 '^FAIL' "$tree/run$run.log")" ;;
        *) echo "ERROR   $name (run $run): the explorer exited $rc: $(tail -n 1 "$tree/run$run.log")"; status=1 ;;
        esac
    done
done
[ $status -eq 0 ] && echo "every break was caught, every time"
exit $status
