#!/bin/sh
# packages-built.sh DEBS WINEPREFIX SOURCE ZIP_TREE...
# Runs packages.sh on the Debian packages scripts/debs.sh built in DEBS and
# the ZIP each zip workflow built in its ZIP_TREE; skipped (77) while any is
# missing.
set -eu
debs=$1 prefix=$2 source=$3
shift 3
changes=$(ls "$debs"/stocker-picker_*.changes 2>/dev/null | tail -n 1)
[ -n "$changes" ] || missing=1
zips=
for tree in "$@"; do
    zip=$(ls "$tree"/packages/stocker-picker-*-windows-*.zip 2>/dev/null | tail -n 1)
    [ -n "$zip" ] || missing=1
    zips="$zips $zip"
done
if [ -n "${missing:-}" ]; then
    echo "skipped: build the packages first (bash scripts/debs.sh, then cmake --workflow --preset zip and zip-x64)"
    exit 77
fi
# shellcheck disable=SC2086 # the ZIPs' paths, one word each
exec sh "$(dirname "$0")/packages.sh" "$debs" "$prefix" "$source" $zips
