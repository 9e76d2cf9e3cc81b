#!/bin/sh
# mixed_exchange.sh NATIVE_DIR X86_DIR
# A stocker of one build and the pickers of the other meet at one region,
# both ways round: a region's files have one layout for 64-bit and 32-bit
# processes of a user.
set -eu
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/exchange.sh"
exchange 64-bit-stocker-32-bit-pickers "" "$1/stocker" "$2/picker"
exchange 32-bit-stocker-64-bit-pickers "" "$2/stocker" "$1/picker"
exit $status
