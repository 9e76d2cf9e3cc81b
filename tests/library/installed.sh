#!/bin/sh
# installed.sh BUILD_DIR GUEST_SOURCE OUTSIDE_SOURCE_DIR
# The layer's components "library" and "development" installed from
# BUILD_DIR under a root of their own, then tried there by outside.sh.
set -eu
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
for component in library development; do
    DESTDIR=$root cmake --install "$1" --prefix /usr --component $component >/dev/null
done
sh "$(dirname "$0")/outside.sh" "$root" "$2" "$3"
