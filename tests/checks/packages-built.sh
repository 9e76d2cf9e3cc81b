#!/bin/sh
# packages-built.sh DEB_TREE ZIP_TREE WINEPREFIX
# Runs packages.sh on the packages that the deb and zip workflows built in
# DEB_TREE and ZIP_TREE; skipped (77) while either is missing.
set -eu
deb=$(ls "$1"/packages/stocker-picker_*.deb 2>/dev/null | tail -n 1)
zip=$(ls "$2"/packages/stocker-picker-*-windows-x86.zip 2>/dev/null | tail -n 1)
if [ -z "$deb" ] || [ -z "$zip" ]; then
    echo "skipped: build the packages first (cmake --workflow --preset deb, then --preset zip)"
    exit 77
fi
exec sh "$(dirname "$0")/packages.sh" "$deb" "$zip" "$3" "$1"
