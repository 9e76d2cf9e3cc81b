#!/usr/bin/env bash
# Installs what is missing, builds every target (64-bit and 32-bit x86
# Linux, 64-bit Arm Linux, 32-bit and 64-bit Windows), and runs every test:
# the scenarios and the conformance table against all five (Windows under
# Wine, each build in a prefix inside its build tree; Arm under qemu-user),
# programs of the three Linux builds meeting, the platform layer's own
# tests, on 64-bit and on 32-bit x86 (once more as an ordinary user when run
# as root), the interleaving explorer, valgrind memcheck, static analysis
# and the format check; the Linux tests once more under AddressSanitizer and
# UndefinedBehaviorSanitizer, the layer's tests and races under
# ThreadSanitizer, and the Linux tests once more built by clang; then the
# Debian packages and both Windows ZIPs, installed and run as a user would.
# Each CTest run is in a private mount namespace where one can be had
# (tests/checks/own-namespace.sh), so that nothing of it stays in /dev/shm,
# /run/user or /tmp. Runs as root or as an ordinary user (with sudo for the
# packages to install). Every CTest run is made whatever the one before it
# gave, and the last line counts them all: "N passed, N failed, N skipped",
# after the list of the tests skipped, each with what it needs; the whole
# run's output stays in build/test-run.log. For the main paths only, in
# about a minute, once built: ctest --preset quick.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
isolated() { sh tests/checks/own-namespace.sh "$@"; }
# Each CTest run counted, and the next one run even if it failed: the last
# line is "N passed, N failed, N skipped" over every run.
passed=0 failed=0 skipped=0 broken=0
mkdir -p build
summary=build/test-summary.log
log=build/test-run.log
skips=build/test-skipped.txt
: >"$log"
: >"$skips"
# What the skipped test NAME of the build tree DIR said it needs: the line
# after GoogleTest's "Skipped", or a check's own "skipped: ..." line.
skip_reason() {
    awk -v test="$2" '
        $0 ~ /^[0-9]+\/[0-9]+ Testing: / { on = (substr($0, index($0, ": ") + 2) == test) }
        on && /: Skipped$/ { getline; print; exit }
        on && /^skipped: / { print substr($0, 10); exit }' "$1/Testing/Temporary/LastTest.log" 2>/dev/null
}
run_tests() {
    if isolated ctest "$@" 2>&1 | tee "$summary"; then :; else broken=1; fi
    cat "$summary" >>"$log"
    line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$summary" | tail -n 1 || :)
    if [ -z "$line" ]; then
        broken=1
        return
    fi
    out_of=${line##* out of }
    failing=$(echo "$line" | sed 's/.*passed, \([0-9]*\) test.*/\1/')
    # CTest counts a skipped test as passed: counted apart here.
    count=0
    while IFS= read -r name; do
        [ -n "$name" ] || continue
        count=$((count + 1))
        echo "$2 $name: $(skip_reason "build/$2" "$name")" >>"$skips"
    done <<<"$(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$summary")"
    passed=$((passed + out_of - failing - count))
    failed=$((failed + failing))
    skipped=$((skipped + count))
}

bash scripts/setup.sh
for preset in windows-x86 windows-x64 linux-x86 linux-arm64; do
    cmake --preset "$preset"
    cmake --build --preset "$preset" -j "$jobs"
done
# The native preset tests the Windows and Arm builds too, since they exist
# now; the 32-bit x86 build runs its own tests.
cmake --preset native
cmake --build --preset native -j "$jobs"
run_tests --preset native -LE packages
run_tests --preset linux-x86
# The Linux tests once more, built with asserts and the sanitizers.
cmake --preset asan
cmake --build --preset asan -j "$jobs"
run_tests --preset asan
# The layer's tests and races once more under ThreadSanitizer.
cmake --preset tsan
cmake --build --preset tsan -j "$jobs"
run_tests --preset tsan
# And built by the second compiler.
cmake --preset native-clang
cmake --build --preset native-clang -j "$jobs"
run_tests --preset native-clang
# The packages, as a user installs them.
bash scripts/debs.sh
cmake --workflow --preset zip
cmake --workflow --preset zip-x64
run_tests --preset native -L packages
rm -f "$summary"
if [ -s "$skips" ]; then
    echo "Skipped, with what each needs:"
    sed 's/^/  /' "$skips"
fi
[ "$failed" -eq 0 ] && [ "$broken" -eq 0 ] || echo "The whole run's output: $log (what failed: grep -n 'Failed\|FAIL' $log)"
echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ] && [ "$broken" -eq 0 ]
