#!/bin/sh
# Makes the Wine prefix named by WINEPREFIX (the first start of a prefix takes
# seconds) and leaves one persistent server running for it, so that the
# scenarios' Windows processes start in milliseconds. "stop" ends the server.
set -eu
if [ "${1:-}" = stop ]; then
    exec wineserver -k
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
