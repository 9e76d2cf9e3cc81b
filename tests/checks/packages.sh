#!/bin/sh
# packages.sh DEBS WINEPREFIX SOURCE ZIP...
# What a user installs. The Debian packages in DEBS, as dpkg-buildpackage
# built them from SOURCE: the shared library alone in libnamedregions1,
# what a program is built with in libnamedregions-dev, the two programs,
# linked to the shared library, in stocker-picker; each with exactly its
# files and dependencies, lintian finding no error or warning (its
# pedantic and informational notes printed), the programs and the library
# built with Debian's hardening (PIE, full RELRO with BIND_NOW, the stack
# protector and FORTIFY, seen in what the installed binaries import).
# Installed with dpkg into a fresh root (unpacked there by an ordinary
# user, who cannot give files to root), the package's own autopkgtests run
# against that root: the programs' exchange from their installed paths, and
# programs of someone else's built against the development package. Each
# ZIP (the 32-bit and the 64-bit Windows programs) holds the two programs,
# README.txt and LICENSE.txt with Windows line ends; each program is a
# console program of the ZIP's machine importing only system DLLs, and
# carries its version resource; unpacked, its programs make the same
# exchange under Wine. Runs as any user.
set -eu
debs=$1
export WINEPREFIX=$2 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe=d"
source=$3
shift 3
zips=$*
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$here/exchange.sh"

# expect_list ACTUAL EXPECTED: one path a line, sorted.
expect_list() {
    if [ "$1" != "$2" ]; then
        fail "package contents"
        printf 'got:\n%s\nexpected:\n%s\n' "$1" "$2"
    fi
}

# hardened ELF: ELF is position-independent (a PIE, if it is a program),
# with full RELRO and BIND_NOW, and imports the stack protector's and
# FORTIFY's checks.
hardened() {
    readelf -hW "$1" | grep -q 'Type: *DYN' || { echo "not position-independent"; return 1; }
    readelf -lW "$1" | grep -q GNU_RELRO || { echo "no RELRO segment"; return 1; }
    readelf -dW "$1" | grep -Eq 'BIND_NOW|Flags:.* NOW' || { echo "no BIND_NOW"; return 1; }
    nm -D "$1" | grep -q ' U __stack_chk_fail@' || { echo "not built with the stack protector"; return 1; }
    nm -D "$1" | grep -Eq ' U __[a-z]+_chk@' || { echo "not built with FORTIFY"; return 1; }
}

# contents DEB: the package's files and links, one a line, sorted, with the
# multiarch folder written as TRIPLET.
contents() {
    dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $6}' | sed "s|/$triplet/|/TRIPLET/|" | sort
}

version=$(cd "$source" && dpkg-parsechangelog -S Version)
arch=$(dpkg --print-architecture)
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
deb() { echo "$debs/$1_${version}_$arch.deb"; }
# The packages debian/control names, each built; their files are the
# positional parameters from here on.
packages=$(sed -n 's/^Package: //p' "$source/debian/control")
set --
for package in $packages; do
    [ -f "$(deb "$package")" ] || fail "no package $(deb "$package")"
    set -- "$@" "$(deb "$package")"
done
[ $status -eq 0 ] || exit 1
expect_list "$(contents "$(deb libnamedregions1)")" \
    "./usr/lib/TRIPLET/libnamedregions.so.1
./usr/lib/TRIPLET/libnamedregions.so.1.1.0
./usr/share/doc/libnamedregions1/changelog.gz
./usr/share/doc/libnamedregions1/copyright"
expect_list "$(contents "$(deb libnamedregions-dev)")" \
    "./usr/include/namedregions/kernel32.h
./usr/lib/TRIPLET/cmake/NamedRegions/NamedRegionsConfig.cmake
./usr/lib/TRIPLET/cmake/NamedRegions/NamedRegionsConfigVersion.cmake
./usr/lib/TRIPLET/cmake/NamedRegions/NamedRegionsTargets-none.cmake
./usr/lib/TRIPLET/cmake/NamedRegions/NamedRegionsTargets.cmake
./usr/lib/TRIPLET/libnamedregions.a
./usr/lib/TRIPLET/libnamedregions.so
./usr/lib/TRIPLET/pkgconfig/namedregions.pc
./usr/share/doc/libnamedregions-dev/changelog.gz
./usr/share/doc/libnamedregions-dev/copyright
./usr/share/man/man3/CloseHandle.3.gz
./usr/share/man/man3/CreateFileMappingA.3.gz
./usr/share/man/man3/GetLastError.3.gz
./usr/share/man/man3/MapViewOfFile.3.gz
./usr/share/man/man3/OpenFileMappingA.3.gz
./usr/share/man/man3/SetLastError.3.gz
./usr/share/man/man3/Sleep.3.gz
./usr/share/man/man3/UnmapViewOfFile.3.gz
./usr/share/man/man7/namedregions.7.gz"
expect_list "$(contents "$(deb stocker-picker)")" \
    "./usr/bin/picker
./usr/bin/stocker
./usr/share/doc/stocker-picker/README
./usr/share/doc/stocker-picker/changelog.gz
./usr/share/doc/stocker-picker/copyright
./usr/share/man/man1/picker.1.gz
./usr/share/man/man1/stocker.1.gz"
# The programs need the library of at least the version that brought the
# newest of its symbols (its symbols file), and the C library; the
# development files need the library of exactly theirs.
symbols=$(sed -n 's/^ [^ ]* \([0-9][^ ]*\)$/\1/p' "$source/debian/libnamedregions1.symbols" | sort -V | tail -n 1)
case "$(dpkg-deb -f "$(deb stocker-picker)" Depends)" in
*"libnamedregions1 (>= $symbols)"*) ;;
*) fail "stocker-picker does not depend on libnamedregions1 (>= $symbols)" ;;
esac
[ "$(dpkg-deb -f "$(deb libnamedregions-dev)" Depends)" = "libnamedregions1 (= $version)" ] ||
    fail "libnamedregions-dev does not depend on libnamedregions1 (= $version) alone"
[ "$(dpkg-deb -f "$(deb libnamedregions1)" Multi-Arch)" = same ] || fail "libnamedregions1 is not Multi-Arch: same"

# Errors and warnings fail, in the source package and the binary ones
# (the .changes names them all); lintian's pedantic and informational
# notes are printed. Its scratch files in a folder that goes with this
# check's.
[ -f "$debs/stocker-picker_${version}.dsc" ] || fail "no source package $debs/stocker-picker_${version}.dsc"
mkdir "$work/lintian-tmp"
TMPDIR="$work/lintian-tmp" lintian --pedantic --info --fail-on error,warning \
    "$debs/stocker-picker_${version}_$arch.changes" >"$work/lintian.log" 2>&1 ||
    fail "lintian found errors or warnings in the Debian packages"
grep -v '^running with root privileges' "$work/lintian.log" || echo "lintian --pedantic --info: no tag"

root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
# Into a root of our own, where the C library the packages depend on is
# not registered (the host's serves).
if [ "$(id -u)" -eq 0 ]; then
    dpkg --root="$root" --force-depends --force-script-chrootless -i \
        "$@" >"$work/dpkg.log" 2>&1 ||
        { cat "$work/dpkg.log"; fail "dpkg could not install the packages"; }
else
    for file in "$@"; do
        dpkg-deb -x "$file" "$root" || fail "dpkg-deb could not unpack $(basename "$file")"
    done
fi
for elf in usr/bin/stocker usr/bin/picker "usr/lib/$triplet/libnamedregions.so.1"; do
    why=$(hardened "$root/$elf") || fail "$elf is not hardened: $why"
done
readelf -d "$root/usr/bin/picker" | grep -q 'NEEDED.*libnamedregions.so.1' ||
    fail "the packaged programs do not link the shared library"
# Built without asserts (debian/rules says why).
! readelf -sW --dyn-syms "$root/usr/lib/$triplet/libnamedregions.so.1" | grep -q __assert_fail ||
    fail "the packaged library carries asserts"
# The autopkgtests, against the root.
for t in $(sed -n 's/^Tests: //p' "$source/debian/tests/control"); do
    (cd "$source" && NAMEDREGIONS_ROOT=$root LD_LIBRARY_PATH=$root/usr/lib/$triplet sh "debian/tests/$t") ||
        fail "the autopkgtest $t failed against the installed packages"
done

# The ZIPs of the Windows programs, both run in one prefix; Wine writes
# nothing outside it (no menus under the user's ~/.config or ~/.local).
mkdir "$work/home"
user_home=$HOME
export HOME="$work/home"
sh "$here/wine-prefix.sh"
# shellcheck disable=SC2086 # the ZIPs' paths, one word each
for zip in $zips; do
    top=$(basename "$zip" .zip)
    case $top in
        *-windows-x86) machine=x86 ;;
        *-windows-x64) machine=x64 ;;
        *) fail "$zip: of no Windows machine the packages know"; continue ;;
    esac
    expect_list "$(cd "$work" && cmake -E tar tf "$zip" | grep -v '/$' | sort)" \
        "$top/LICENSE.txt
$top/README.txt
$top/bin/picker.exe
$top/bin/stocker.exe"
    (cd "$work" && cmake -E tar xf "$zip")
    for text in README.txt LICENSE.txt; do
        # Every line ends in CR LF, and the licence is MIT.
        lines=$(tr -cd '\n' <"$work/$top/$text" | wc -c)
        [ "$lines" -gt 0 ] && [ "$lines" = "$(grep -c "$(printf '\r')\$" "$work/$top/$text")" ] ||
            fail "$top: $text does not have Windows line ends"
    done
    grep -q '^MIT License' "$work/$top/LICENSE.txt" || fail "$top: LICENSE.txt is not the MIT licence"
    # The README's commands go to the folder the ZIP unpacks to, on any drive.
    grep -q "cd /d C:\\\\$top\\\\bin" "$work/$top/README.txt" ||
        fail "$top: README.txt does not go to the ZIP's own folder"
    for program in stocker picker; do
        # The version resource: its strings are UTF-16 in the .exe, each
        # name followed by its value.
        resource="|$(strings -el "$work/$top/bin/$program.exe" | tr '\n' '|')"
        for field in "|ProductName|stocker and picker|" "|FileVersion|$version|" "|ProductVersion|$version|" \
            "|OriginalFilename|$program.exe|" "|FileDescription|$program: "; do
            case $resource in *"$field"*) ;; *) fail "$top: $program.exe has no version resource with $field" ;; esac
        done
    done
    sh "$here/check_pe.sh" x86_64-w64-mingw32-objdump "$machine" "$work/$top/bin/stocker.exe" \
        "$work/$top/bin/picker.exe" || fail "$top: not console programs for $machine importing only system DLLs"
    exchange "zip-$machine" '\r' "$work/$top/bin/stocker.exe" "$work/$top/bin/picker.exe" wine
done
sh "$here/wine-prefix.sh" stop
[ -z "$(ls -A "$work/home")" ] || fail "Wine wrote outside its prefix: $(cd "$work/home" && find . -mindepth 1 | head -n 5)"
export HOME="$user_home"

[ $status -eq 0 ] && echo "the Debian packages and the ZIPs install and run as expected"
exit $status
