#!/bin/sh
# layer-map.sh MAP_HEADER OBJECT...
# The map of the Linux layer's files (the list at the top of MAP_HEADER, one
# file a line, from the top down) against what their objects call: a file
# may call only files below it. A function a file defines is a symbol its
# object defines (not weak: what a header defines inline is every file's);
# a call is a symbol its object needs. Files outside the map (the test
# builds' pause points) may be called from anywhere.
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
if [ -s "$work/report" ]; then
    cat "$work/report"
    status=1
else
    echo "every call of the layer's files goes down the map ($(wc -l <"$work/order") files)"
fi
exit $status
