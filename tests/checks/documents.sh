#!/bin/sh
# documents.sh SOURCE_DIR BUILD_DIR
# The paths the manual pages and the READMEs name under /dev/shm, checked
# against where a running stocker's region is: the place and the region's
# directory, with its data file and its FIFO, must be there as written;
# a path written for a place of a random name (another user took the fixed
# one) is only read for its form, and so is the runtime directory's link,
# which only that case makes. Every page and README that names a path
# under /dev/shm is read; the stocker's page must name the place and the
# region.
set -eu
src=$1
build=$2
work=$(mktemp -d)
stocker=
trap '[ -z "$stocker" ] || kill "$stocker" 2>/dev/null || :; rm -rf "$work"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }
uid=$(id -u)
place=/dev/shm/named-regions.$uid
region=$place/%2Fdepot-example

"$build/stocker" >"$work/stocker.out" 2>&1 &
stocker=$!
for _ in $(seq 200); do
    grep -q 'sender mapped address' "$work/stocker.out" && [ -p "$region/fifo" ] && break
    sleep 0.05
done
[ -d "$place" ] && [ -f "$region/data" ] && [ -p "$region/fifo" ] ||
    { fail "the stocker's region is not $region/ with data and fifo: $(ls -la "$place" 2>&1)"; exit 1; }

# Every path a document names under /dev/shm or /run/user, one a line as
# "DOCUMENT PATH"; the pages rendered wide, so that no path is broken.
paths() {
    for doc in README.md platform/linux/README.md platform/linux/PROTOCOL.md bench/README.md; do
        grep -o '/dev/shm/[A-Za-z0-9_.<>%/@+-]*\|/run/user/[A-Za-z0-9_.<>%/@+-]*' "$src/$doc" | sed "s|^|$doc |"
    done
    for page in "$build"/stocker.1 "$build"/picker.1 "$build"/man/*.[37]; do
        MANWIDTH=1000 man -l "$page" 2>/dev/null |
            grep -o '/dev/shm/[A-Za-z0-9_.<>%/@+-]*\|/run/user/[A-Za-z0-9_.<>%/@+-]*\|place/[A-Za-z0-9_.%/-]*' |
            sed "s|^|$(basename "$page") |"
    done
}
paths >"$work/paths"
[ -s "$work/paths" ] || fail "no document names a path under /dev/shm"
while read -r doc path; do
    # The user's id, and the place, as the documents write them.
    real=$(echo "$path" | sed -e "s|<uid>|$uid|g" -e "s|/dev/shm/named-regions\.uid|/dev/shm/named-regions.$uid|" \
        -e "s|^/run/user/uid/|/run/user/$uid/|" -e "s|^place/|$place/|" -e 's|[.]$||')
    case $real in
        "$place.<32" | "$place.hex/") ;;                   # a place of a random name: its form is the rule
        "/run/user/$uid/named-regions") ;;                 # the hint, a link made only beside such a place
        "$place" | "$place/") [ -d "$real" ] || fail "$doc names $path, but the place is not $real" ;;
        "$region/" | "$region/data" | "$region/fifo") [ -e "$real" ] || fail "$doc names $path: no $real" ;;
        *) fail "$doc names $path, which is no path the layer uses" ;;
    esac
done <"$work/paths"
grep -q '^stocker.1 /dev/shm/named-regions.uid/$' "$work/paths" || fail "the stocker's page does not name the place"
grep -q '^stocker.1 place/%2Fdepot-example/$' "$work/paths" || fail "the stocker's page does not name the region"
# The stocker ended early; a lookup removes what it held, for the tests
# that come after.
kill "$stocker" && wait "$stocker" 2>/dev/null || :
stocker=
"$build/region_helper" dump >/dev/null 2>&1 || :
[ ! -e "$region" ] || fail "the killed stocker's region stayed after a lookup"
[ $status -eq 0 ] && echo "every path the documents name is where the region is, or of the form the layer makes"
exit $status
