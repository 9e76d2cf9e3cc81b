#!/bin/sh
# layer-map.sh MAP_HEADER OBJECT...
# The map of the Linux layer's files (the list at the top of MAP_HEADER, one
# file a line, from the top down) against what their objects call: a file
# may call only files below it. A function a file defines is a symbol its
# object defines (not weak: what a header defines inline is every file's);
# a call is a symbol its object needs. Files outside the map (the test
# builds' pause points) may be called from anywhere. And against their
# includes: a header that is one file's own ("What X.cpp offers", beside
# MAP_HEADER) is included only by that file and by files above it, so that
# a file's includes say what it calls.
set -eu
map=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

sed -n 's|^//   \([a-z_0-9]*\.cpp\) .*|\1|p' "$map" >"$work/order"
[ -s "$work/order" ] || { echo "FAIL: no map in $map"; exit 1; }
# rank FILE: its line in the map, 0 for a file outside it.
rank() { grep -nx "$1" "$work/order" | cut -d: -f1 || echo 0; }
for object in "$@"; do
    file=$(basename "$object" .o)
    nm --defined-only "$object" | awk '$2 ~ /^[TDBR]$/ {print $3}' | sed "s|\$| $file|" >>"$work/defined"
done
sort -u "$work/defined" >"$work/definers"
for object in "$@"; do
    file=$(basename "$object" .o)
    mine=$(rank "$file")
    [ "$mine" -gt 0 ] || continue
    nm --undefined-only "$object" | awk '{print $2}' | sort -u | join - "$work/definers" | while read -r symbol other; do
        theirs=$(rank "$other")
        [ "$theirs" -eq 0 ] || [ "$theirs" -gt "$mine" ] || [ "$other" = "$file" ] ||
            echo "FAIL: $file calls $(echo "$symbol" | c++filt) of $other, which lies above it in the map"
    done
done >"$work/report"
dir=$(dirname "$map")
for header in "$dir"/*.h; do
    owner=$(sed -n '1s|^// What \([a-z_0-9]*\.cpp\) offers.*|\1|p' "$header")
    [ -n "$owner" ] || continue
    theirs=$(rank "$owner")
    for source in "$dir"/*.cpp; do
        file=$(basename "$source")
        [ "$file" != "$owner" ] && grep -q "^#include \"$(basename "$header")\"" "$source" || continue
        mine=$(rank "$file")
        if [ "$mine" -eq 0 ] || [ "$mine" -ge "$theirs" ]; then
            echo "FAIL: $file includes $(basename "$header"), $owner's, which lies above it in the map"
        fi
    done
done >>"$work/report"
if [ -s "$work/report" ]; then
    cat "$work/report"
    status=1
else
    echo "every call of the layer's files goes down the map ($(wc -l <"$work/order") files)"
fi
exit $status
