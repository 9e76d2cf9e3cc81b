#!/bin/sh
# Makes the Wine prefix named by WINEPREFIX (the first start of a prefix takes
# seconds) and leaves one persistent server running for it, so that the
# scenarios' Windows processes start in milliseconds. "stop" ends the server.
set -eu
if [ "${1:-}" = stop ]; then
    status=0
    wineserver -k || status=$?
    wineserver -w || true
    # The server's directory is named after the prefix's device and inode,
    # in the user's runtime directory, or in a directory of its own in /tmp
    # when there is none (/tmp/wine-XXXXXX, as Debian's Wine makes it); it
    # is not removed with the server. Only our own, for this prefix, goes.
    server=$(printf 'server-%x-%x' "0x$(stat -c %D "$WINEPREFIX")" "$(stat -c %i "$WINEPREFIX")")
    for dir in "${XDG_RUNTIME_DIR:-/nonexistent}/wine" "/tmp/.wine-$(id -u)" /tmp/wine-*; do
        if [ -d "$dir/$server" ] && [ ! -L "$dir" ] && [ -O "$dir/$server" ]; then
            rm -rf "${dir:?}/$server"
            rmdir "$dir" 2>/dev/null || true
        fi
    done
    exit $status
fi
# The server first, persistent; then the prefix's boot, which also starts
# the session's own processes (services, explorer). Started here with no
# standard stream of anyone's, they live as long as the server: started by a
# test's first Windows program instead, they would keep that test's output
# open after it ended.
mkdir -p "$WINEPREFIX"
wineserver -k 2>/dev/null || true
wineserver -w
wineserver -p </dev/null >/dev/null 2>&1
wineboot -i </dev/null >/dev/null 2>&1
