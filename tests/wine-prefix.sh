#!/bin/sh
# Makes the Wine prefix named by WINEPREFIX (the first start of a prefix takes
# seconds) and leaves one persistent server running for it, so that the
# scenarios' Windows processes start in milliseconds. "stop" ends the server.
set -eu
if [ "${1:-}" = stop ]; then
    exec wineserver -k
fi
wineboot -i >/dev/null 2>&1
wineserver -k 2>/dev/null || true
wineserver -w
wineserver -p </dev/null >/dev/null 2>&1
