#!/bin/sh
# own-namespace.sh COMMAND...
# Runs COMMAND in a private mount namespace in which /dev/shm, /run/user and
# /tmp are RAM file systems of its own, which go with it: whatever COMMAND's
# processes leave there (regions whose holders were killed, scratch files,
# Wine's server sockets) is gone once it ends, and nothing of the machine's
# own is seen or changed. Root gets the namespace directly. An ordinary user
# mounts them as root of a user namespace that maps only that user, then
# runs COMMAND as itself again, in a user namespace nested inside, so that
# every process keeps its own uid and gains no privilege over anything
# outside. Where neither can be had, COMMAND runs as it is.
#
# /tmp is left as it is when the current folder lies in it (the build tree
# would be hidden).
set -eu
[ $# -gt 0 ] || { echo "usage: own-namespace.sh COMMAND..." >&2; exit 64; }

mounts='mount -t tmpfs -o mode=1777 tmpfs /dev/shm || exit 97
        [ ! -d /run/user ] || mount -t tmpfs -o mode=755 tmpfs /run/user || exit 97'
case $(pwd -P) in
    /tmp | /tmp/*) ;;
    *) mounts="$mounts
        mount -t tmpfs -o mode=1777 tmpfs /tmp || exit 97" ;;
esac

if [ "$(id -u)" -eq 0 ]; then
    enter="unshare --mount --propagation private"
    become=
else
    enter="unshare --user --map-root-user --mount --propagation private"
    become="unshare --user --map-user=$(id -u) --map-group=$(id -g)"
fi
# shellcheck disable=SC2086 # $enter and $become are command lines of fixed words
if $enter sh -c "$mounts" 2>/dev/null; then
    exec $enter sh -c "$mounts
        exec $become \"\$@\"" sh "$@"
fi
echo "own-namespace.sh: no private mount namespace here; running as it is" >&2
exec "$@"
