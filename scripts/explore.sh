#!/usr/bin/env bash
# The long form of the interleaving explorer: every schedule of two callers
# with up to KILLS processes killed per schedule (default 2; the test command
# runs it with 1), then the mutation check. Extra arguments go to the
# explorer (for example --only "open | open").
set -euo pipefail
cd "$(dirname "$0")/.."
kills=${KILLS:-2}

bash scripts/setup.sh
cmake --preset native >/dev/null
cmake --build --preset native -j "$(nproc)" --target explorer >/dev/null
build/native/explorer build/native/paused --kills "$kills" --jobs "$(nproc)" "$@"
sh tests/explorer/mutations.sh "$PWD" build/native/explorer build/native/mutations
