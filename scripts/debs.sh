#!/usr/bin/env bash
# debs.sh
# Builds the Debian source package and the binary packages as Debian
# builds them (dpkg-buildpackage -us -uc, debhelper's dh) from a copy of the
# checkout's files in build/debs/source, so that the checkout stays as it
# is: the source package stocker-picker (.dsc and .tar.xz), and
# libnamedregions1, libnamedregions-dev and stocker-picker, with their debug
# symbols, in build/debs. Installs debhelper first if it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh debs
out=build/debs
rm -rf "$out"
mkdir -p "$out/source"
# The checkout's own files, committed or not, without the build tree.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard | grep -zv '^build/' |
        while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
        tar --null -cf - -T - | tar -xf - -C "$out/source"
else
    tar --exclude=./build -cf - . | tar -xf - -C "$out/source"
fi
(cd "$out/source" && dpkg-buildpackage -us -uc -J) >"$out/build.log" 2>&1 ||
    { tail -n 40 "$out/build.log"; echo "dpkg-buildpackage failed: $out/build.log"; exit 1; }
rm -rf "$out/source"
ls "$out"/*.deb
