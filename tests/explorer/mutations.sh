#!/bin/sh
# mutations.sh SOURCE_DIR EXPLORER SCRATCH_DIR
# Builds the layer once for each deliberate break in tests/explorer/mutations/
# and runs the check that must catch it twice: every break must be caught,
# both times. Each break names the invariant or rule it breaks on a line
# "# breaks: ID: what" (its first or second line); the run ends on a table
# of invariant, break and verdict. The check is the explorer, unless the break's first line names
# another ("# caught by: PROGRAM ARGS...", a test program of the build's
# tests/ folder, which must then fail); "# caught as root by: PROGRAM
# ARGS..." names a check that only root can make (a change of effective
# user): run by an ordinary user, that break is reported skipped. A break
# whose first line is
# "# scenarios: TEXT" is explored in the scenarios whose names hold TEXT
# only: those that show what it breaks (the whole table runs against the
# unbroken layer in explore.interleavings); "# scenarios as root: TEXT" the
# same, in scenarios only root explores (a thread switched to root).
#
# The breaks are tried side by side, as many at once as there are cores,
# each in its own tree and its own namespaces, so that none sees another's
# regions; their reports are printed in the breaks' order once all are done.
# (mutations.sh one SOURCE_DIR EXPLORER SCRATCH_DIR PATCH tries one break.)
set -eu
if [ "$1" = one ]; then
    shift
    one=1
fi
src=$1
explorer=$2
scratch=$3
# A broken layer leaves region files behind: each run gets RAM file systems
# of its own where a private mount namespace can be had, which go with it.
in_own_namespace() { sh "$src/tests/checks/own-namespace.sh" "$@"; }

if [ -n "${one:-}" ]; then
    patch=$4
    name=$(basename "$patch" .diff)
    tree=$scratch/$name
    mkdir -p "$tree"
    for part in CMakeLists.txt CHANGELOG.md LICENSE cmake common debian packaging platform stocker picker tests bench; do
        cp -R "$src/$part" "$tree/"
    done
    (cd "$tree" && git apply "$patch")
    check=$(sed -n -e '1s/^# caught by: //p' -e '1s/^# caught as root by: //p' "$patch")
    if head -n 1 "$patch" | grep -q '^# caught as root by: \|^# scenarios as root: ' && [ "$(id -u)" -ne 0 ]; then
        echo "skipped $name: its check needs root"
        exit 0
    fi
    scenarios=$(sed -n -e '1s/^# scenarios: //p' -e '1s/^# scenarios as root: //p' "$patch")
    cmake -S "$tree" -B "$tree/build" -DCMAKE_BUILD_TYPE=Release > "$tree/configure.log" 2>&1
    # Two jobs a build: the breaks' builds run side by side.
    if [ -n "$check" ]; then
        program=${check%% *}
        cmake --build "$tree/build" --target "$program" paused_stress_worker paused_region_helper region_helper \
            -j 2 > "$tree/build.log" 2>&1
    else
        cmake --build "$tree/build" --target explore_actor paused_region_helper -j 2 > "$tree/build.log" 2>&1
    fi
    for run in 1 2; do
        rc=0
        if [ -n "$check" ]; then
            # shellcheck disable=SC2086 # the check is a command line of words
            in_own_namespace "$tree/build/tests/$program" ${check#* } > "$tree/run$run.log" 2>&1 || rc=$?
            case $rc in
            0) echo "MISSED  $name (run $run): $program passed" ;;
            *) echo "caught  $name (run $run): $(grep -m1 'Failure\|FAILED' "$tree/run$run.log")" ;;
            esac
            continue
        fi
        # The explorer exits 1 when a schedule failed; any other failure
        # (2: it could not go on) says nothing about the break.
        in_own_namespace "$explorer" "$tree/build/paused" --first-failure ${scenarios:+--only "$scenarios"} \
            > "$tree/run$run.log" 2>&1 || rc=$?
        case $rc in
        0) echo "MISSED  $name (run $run): every schedule passed" ;;
        1) echo "caught  $name (run $run): $(grep -m1 '^FAIL' "$tree/run$run.log")" ;;
        *) echo "ERROR   $name (run $run): the explorer exited $rc: $(tail -n 1 "$tree/run$run.log")" ;;
        esac
    done
    exit 0
fi

rm -rf "$scratch"
mkdir -p "$scratch"
# Each break's report goes to a file of its own; a break whose trial could
# not finish (its tree would not build) reports that instead.
for patch in "$src"/tests/explorer/mutations/*.diff; do
    echo "$patch"
done | xargs -P "$(nproc)" -I '{}' sh -c '
    name=$(basename "$2" .diff)
    sh "$1" one "$3" "$4" "$5" "$2" > "$5/$name.report" 2>&1 ||
        echo "ERROR   $name: the trial failed: $(tail -n 1 "$5/$name.report")" >> "$5/$name.report"
' trial "$0" '{}' "$src" "$explorer" "$scratch"
status=0
table=$scratch/table
: >"$table"
for patch in "$src"/tests/explorer/mutations/*.diff; do
    name=$(basename "$patch" .diff)
    report=$scratch/$name.report
    cat "$report"
    breaks=$(sed -n '1,2s/^# breaks: //p' "$patch")
    [ -n "$breaks" ] || { echo "ERROR   $name: names no invariant (# breaks: ID: what)"; status=1; }
    # Two reports of a catch and nothing else, or one that it was skipped.
    if grep -qx "skipped .*: its check needs root" "$report"; then
        verdict="skipped: needs root"
    elif [ "$(grep -c '^caught ' "$report")" -eq 2 ] && ! grep -qv '^caught ' "$report"; then
        verdict="caught twice"
    else
        verdict="NOT CAUGHT"
        status=1
    fi
    printf '%s\t%s\t%s\n' "${breaks%%:*}" "$name" "$verdict" >>"$table"
done
echo
echo "invariant or rule | break | verdict"
sort -s -t "$(printf '\t')" -k1,1 "$table" | awk -F '\t' '{printf "%-48s %-50s %s\n", $1, $2, $3}'
[ $status -eq 0 ] && echo "every break was caught, every time (but those skipped, if any)"
exit $status
