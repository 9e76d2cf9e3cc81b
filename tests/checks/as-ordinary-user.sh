#!/bin/sh
# as-ordinary-user.sh TEST_PROGRAM...
# Run as root: runs each GoogleTest program once more as an ordinary user
# (uid and gid 4242, no groups, no passwd entry needed), so that a test that
# needs root is seen to skip there as a skip, never to fail. Run as anyone
# else it is skipped (77): the test command then runs as an ordinary user
# already.
set -eu
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: not root, so every test already runs as an ordinary user"
    exit 77
fi
as_user="setpriv --reuid=4242 --regid=4242 --clear-groups"
for program in "$@"; do
    if ! $as_user test -x "$program"; then
        echo "skipped: uid 4242 cannot reach $program (a folder above it is closed to other users)"
        exit 77
    fi
done
status=0
for program in "$@"; do
    echo "== $(basename "$program") as uid 4242"
    $as_user env HOME=/ "$program" --gtest_brief=1 || status=1
done
exit $status
