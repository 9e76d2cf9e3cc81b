#!/bin/sh
# meets-release.sh SOURCE_DIR REVISION PROGRAMS_DIR WORK_DIR
# The programs of the release at REVISION, built from the repository's own
# history, and this build's programs in PROGRAMS_DIR meet at one region,
# both ways round: a release meets the regions of every earlier release of
# its protocol (platform/linux/PROTOCOL.md). Skipped (77) where the history
# does not hold REVISION, as in a shallow clone.
set -eu
src=$1 revision=$2 programs=$3 work=$4
if ! git -C "$src" cat-file -e "$revision^{commit}" 2>/dev/null; then
    echo "skipped: the history does not hold the release $revision (a shallow clone?)"
    exit 77
fi
rm -rf "$work"
mkdir -p "$work/source"
git -C "$src" archive "$revision" | tar -x -C "$work/source"
if ! cmake -S "$work/source" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >"$work/configure.log" 2>&1 ||
    ! cmake --build "$work/build" --target stocker picker >"$work/build.log" 2>&1; then
    tail -n 20 "$work/configure.log" "$work/build.log" 2>/dev/null
    echo "FAIL: the release $revision does not build"
    exit 1
fi
status=0
sh "$src/tests/checks/mixed_exchange.sh" "$programs" "$work/build" || status=$?
rm -rf "$work"
exit $status
