#!/bin/sh
# mixed_exchange.sh NATIVE_DIR OTHER_DIR [LAUNCHER]
# A stocker of one build and the pickers of the other meet at one region,
# both ways round: a region's files have one layout for the 64-bit and
# 32-bit x86 and the 64-bit Arm processes of a user. The other build's
# programs are run through LAUNCHER, if given (qemu-user).
set -eu
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/exchange.sh"
native=$1 other=$2
shift 2
for program in stocker picker; do
    printf '#!/bin/sh\nexec %s "%s/%s"\n' "$*" "$other" "$program" >"$work/other-$program"
    chmod 755 "$work/other-$program"
done
exchange native-stocker-other-pickers "" "$native/stocker" "$work/other-picker"
exchange other-stocker-native-pickers "" "$work/other-stocker" "$native/picker"
exit $status
