#!/usr/bin/env bash
# setup.sh [programs | debs]
# Installs, from Debian's archive, whatever the build, the tests and the
# benchmarks need and the machine lacks; with "programs", only what building
# and running the two Linux programs needs (scripts/demo.sh); with "debs",
# what building the Debian packages needs (scripts/debs.sh). Safe to run again: it installs
# nothing that is present. As root, or through sudo.
set -euo pipefail

if [ "${1:-}" = programs ]; then
    packages=(cmake g++ ninja-build)
elif [ "${1:-}" = debs ]; then
    packages=(cmake g++ make debhelper dpkg-dev)
else
    packages=(cmake g++ clang clang-format make googletest libgtest-dev libgmock-dev libbenchmark-dev
              g++-mingw-w64-i686 g++-mingw-w64-x86-64 g++-i686-linux-gnu g++-aarch64-linux-gnu qemu-user
              wine wine32:i386 wine64 valgrind clang-tidy cppcheck
              util-linux procps strace lintian man-db binutils pkgconf abigail-tools
              ninja-build debhelper dpkg-dev gnuplot-nox)
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    "${sudo[@]}" dpkg --add-architecture i386
fi
"${sudo[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q "${missing[@]}"
