#!/bin/sh
# packages-built.sh DEBS ZIP_TREE WINEPREFIX SOURCE
# Runs packages.sh on the Debian packages scripts/debs.sh built in DEBS and
# the ZIP the zip workflow built in ZIP_TREE; skipped (77) while either is
# missing.
set -eu
changes=$(ls "$1"/stocker-picker_*.changes 2>/dev/null | tail -n 1)
zip=$(ls "$2"/packages/stocker-picker-*-windows-x86.zip 2>/dev/null | tail -n 1)
if [ -z "$changes" ] || [ -z "$zip" ]; then
    echo "skipped: build the packages first (bash scripts/debs.sh, then cmake --workflow --preset zip)"
    exit 77
fi
exec sh "$(dirname "$0")/packages.sh" "$1" "$zip" "$3" "$4"
