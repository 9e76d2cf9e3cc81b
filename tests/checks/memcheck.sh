#!/bin/sh
# memcheck.sh BIN_DIR LAYER_TESTS LOADER
# The exchange, the layer's own tests, and 100 loads, uses and unloads of
# the shared library, under valgrind memcheck: any memory error or leak
# makes valgrind end the process with status 99, which no program here
# uses.
set -eu
bin=$1
layer_tests=$2
loader=$3
vg="valgrind --quiet --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect,possible"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# check WANTED_STATUS WANTED_STDERR COMMAND...
check() {
    want_status=$1 want_err=$2
    shift 2
    set +e
    "$@" >"$work/out" 2>"$work/err"
    status=$?
    set -e
    if [ "$status" -ne "$want_status" ] || [ "$(cat "$work/err")" != "$want_err" ]; then
        echo "FAILED: $* ended $status (wanted $want_status), stderr:"
        cat "$work/err"
        exit 1
    fi
    echo "ok: $*"
}

check 1 "OpenFileMapping() failed" $vg "$bin/picker"

# eventually COMMAND...: runs COMMAND every 50 ms until it succeeds, for 30 s
# at most; false if it never did.
eventually() {
    for _ in $(seq 600); do
        "$@" && return 0
        sleep 0.05
    done
    return 1
}
# The stocker prints its address before it stores the text: wait for both.
stored() {
    grep -q 'sender mapped address' "$work/stocker.out" 2>/dev/null &&
        "$bin/region_helper" dump | grep -q '^48656c6c6f576f726c6400'
}

$vg "$bin/stocker" >"$work/stocker.out" 2>"$work/stocker.err" &
stocker=$!
eventually stored || { echo "FAILED: the stocker never stored its text"; exit 1; }
# A holder keeps the region alive until the checks below are done, however
# long the readers take under valgrind on a busy machine; it lets go once
# the stocker has ended.
mkfifo "$work/hold"
"$bin/region_helper" hold <"$work/hold" >"$work/hold.out" &
holder=$!
exec 3>"$work/hold"
eventually grep -q ready "$work/hold.out" || { echo "FAILED: the holder never held the region"; exit 1; }
check 0 "" $vg "$bin/picker"
grep -qx HelloWorld "$work/out" || { echo "FAILED: picker printed"; cat "$work/out"; exit 1; }
check 0 "" $vg "$bin/picker" extra arguments
check 0 "" $vg "$bin/region_helper" dump
set +e
wait "$stocker"
status=$?
set -e
if [ "$status" -ne 0 ] || [ -s "$work/stocker.err" ]; then
    echo "FAILED: stocker ended $status, stderr:"
    cat "$work/stocker.err"
    exit 1
fi
echo "ok: stocker"
exec 3>&-
wait "$holder"
check 1 "OpenFileMapping() failed" $vg "$bin/picker"

# The layer in process, every call and path its tests take, but threads
# sharing handles: valgrind runs one thread at a time and keeps its turn
# through an OFD lock wait, so a create waiting for a remover in another
# thread would wait for ever. The tsan preset runs that test. Nor the tests
# under a descriptor limit: valgrind keeps descriptors of its own at the top
# of the table and refuses a limit below them. In RAM file systems of their
# own: the same tests run at once outside valgrind (layer.*), and tests that
# squat a user's fixed place must not meet their own copy's squat.
sh "$(dirname "$0")/own-namespace.sh" $vg "$layer_tests" --gtest_brief=1 --gtest_filter='-*ThreadsShareHandlesSafely*:*FullDescriptorTable*:*ShareItsDescriptors*'
echo "ok: layer tests"

# Each unload gives back all the library took: nothing definitely,
# indirectly or possibly lost after 100 of them.
check 0 "" $vg "$loader" cycles libnamedregions.so.1 100
