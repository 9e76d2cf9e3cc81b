#!/bin/sh
# packages.sh DEB ZIP WINEPREFIX BUILT
# What a user installs: the Debian package holds only the two programs, their
# manual pages and the documentation, depends on nothing, and lintian finds no
# error or warning in it; its programs carry Debian's hardening (checked on
# the installed binaries and, for FORTIFY, which leaves no mark a stripped
# binary keeps, on the same programs unstripped in BUILT, the package's build
# tree); installed with dpkg into a fresh root, its manual pages read cleanly
# and its programs make the exchange from their installed paths. The ZIP
# holds the two programs, README.txt and LICENSE.txt with Windows line ends;
# each program carries its version resource; unpacked, its programs make the
# same exchange under Wine. Exact output each time: a stocker, a picker
# during its hold, a picker after it. Runs as any user.
set -eu
deb=$1
zip=$2
built=$4
export WINEPREFIX=$3 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() {
    echo "FAIL: $*"
    status=1
}

# expect_list ACTUAL EXPECTED: one path a line, sorted.
expect_list() {
    if [ "$1" != "$2" ]; then
        fail "package contents"
        printf 'got:\n%s\nexpected:\n%s\n' "$1" "$2"
    fi
}

# expect_file FILE TEXT: FILE holds exactly TEXT, once each address is
# replaced by ADDR and each carriage return by \r.
expect_file() {
    got=$(sed -E 's/address: (0x[0-9a-f]+|[0-9a-fA-F]{8})/address: ADDR/' "$1" | od -An -c | tr -s ' \n' ' ')
    want=$(printf "$2" | od -An -c | tr -s ' \n' ' ')
    [ "$got" = "$want" ] || fail "$1: got [$(sed -E 's/address: (0x[0-9a-f]+|[0-9a-fA-F]{8})/address: ADDR/' "$1")]"
}

# exchange LABEL EOL STOCKER PICKER [LAUNCHER]
exchange() {
    label=$1 eol=$2 stocker=$3 picker=$4
    shift 4
    before=$status
    status=0
    out=$work/$label
    mkdir -p "$out"
    "$@" "$stocker" >"$out/stocker.out" 2>"$out/stocker.err" &
    pid=$!
    tries=0
    until grep -q 'sender mapped address' "$out/stocker.out"; do
        tries=$((tries + 1))
        if [ $tries -gt 600 ]; then
            fail "$label: the stocker never printed its address"
            break
        fi
        sleep 0.05
    done
    "$@" "$picker" >"$out/during.out" 2>"$out/during.err" && during=0 || during=$?
    wait "$pid" && held=0 || held=$?
    "$@" "$picker" >"$out/after.out" 2>"$out/after.err" && after=0 || after=$?
    [ "$held:$during:$after" = "0:0:1" ] || fail "$label: exit statuses stocker:picker:picker $held:$during:$after"
    expect_file "$out/stocker.out" "sender mapped address: ADDR$eol\n"
    expect_file "$out/stocker.err" ""
    expect_file "$out/during.out" "receiver mapped address: ADDR$eol\nHelloWorld$eol\n"
    expect_file "$out/during.err" ""
    expect_file "$out/after.out" ""
    expect_file "$out/after.err" "OpenFileMapping() failed"
    [ $status -eq 0 ] && echo "$label: the exchange from the installed files as expected"
    [ $before -eq 0 ] || status=$before
}

# hardened BINARY UNSTRIPPED: BINARY is a position-independent executable
# (a static PIE if it has no interpreter) with full RELRO and BIND_NOW, built
# with the strong stack protector; UNSTRIPPED, the same program before
# stripping, calls the fortified forms of the C library's functions.
hardened() {
    readelf -hW "$1" | grep -q 'Type: *DYN' || { echo "not position-independent"; return 1; }
    readelf -lW "$1" | grep -q GNU_RELRO || { echo "no RELRO segment"; return 1; }
    readelf -dW "$1" | grep -Eq 'BIND_NOW|Flags:.* NOW' || { echo "no BIND_NOW"; return 1; }
    readelf -p .GCC.command.line "$1" 2>/dev/null | grep -q -- '-fstack-protector-strong' ||
        { echo "not built with -fstack-protector-strong"; return 1; }
    nm "$2" | grep -Eq ' T __(printf|snprintf|memcpy)_chk$' || { echo "not built with FORTIFY"; return 1; }
}

# The Debian package.
expect_list "$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)" \
    "./usr/bin/picker
./usr/bin/stocker
./usr/share/doc/stocker-picker/README.md
./usr/share/doc/stocker-picker/changelog.gz
./usr/share/doc/stocker-picker/copyright
./usr/share/lintian/overrides/stocker-picker
./usr/share/man/man1/picker.1.gz
./usr/share/man/man1/stocker.1.gz"
[ -z "$(dpkg-deb -f "$deb" Depends)" ] || fail "the Debian package has dependencies"
# Errors and warnings only: lintian's informational notes are not faults.
# Its scratch files in a folder that goes with this check's.
mkdir "$work/lintian-tmp"
TMPDIR="$work/lintian-tmp" lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 ||
    { cat "$work/lintian.log"; fail "lintian found errors or warnings in the Debian package"; }
grep -E '^[EW]: ' "$work/lintian.log" && fail "lintian found errors or warnings in the Debian package"
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
# Into a root of our own. An ordinary user, who cannot give files to root,
# unpacks the package there instead.
if [ "$(id -u)" -eq 0 ]; then
    dpkg --root="$root" -i "$deb" >"$work/dpkg.log" 2>&1 ||
        { cat "$work/dpkg.log"; fail "dpkg could not install the package"; }
else
    dpkg-deb -x "$deb" "$root" || fail "dpkg-deb could not unpack the package"
fi
for program in stocker picker; do
    why=$(hardened "$root/usr/bin/$program" "$built/$program") || fail "$program is not hardened: $why"
done
for page in stocker picker; do
    # man -l renders the installed page; --warnings reports any fault in it.
    MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/$page.1.gz" >"$work/$page.man" 2>"$work/$page.warnings" ||
        fail "man -l $page.1.gz failed"
    [ ! -s "$work/$page.warnings" ] || { cat "$work/$page.warnings"; fail "$page(1) renders with warnings"; }
    grep -q "^NAME" "$work/$page.man" || fail "$page(1) has no NAME section"
done
exchange deb "" "$root/usr/bin/stocker" "$root/usr/bin/picker"

# The ZIP of the Windows programs.
top=$(basename "$zip" .zip)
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
        fail "$text does not have Windows line ends"
done
grep -q '^MIT License' "$work/$top/LICENSE.txt" || fail "LICENSE.txt is not the MIT licence"
# The README's commands go to the folder the ZIP unpacks to, on any drive.
grep -q "cd /d C:\\\\$top\\\\bin" "$work/$top/README.txt" || fail "README.txt does not go to the ZIP's own folder"
version=$(dpkg-deb -f "$deb" Version)
for program in stocker picker; do
    # The version resource: its strings are UTF-16 in the .exe, each name
    # followed by its value.
    resource="|$(strings -el "$work/$top/bin/$program.exe" | tr '\n' '|')"
    for field in "|ProductName|stocker and picker|" "|FileVersion|$version|" "|ProductVersion|$version|" \
        "|OriginalFilename|$program.exe|" "|FileDescription|$program: "; do
        case $resource in *"$field"*) ;; *) fail "$program.exe has no version resource with $field" ;; esac
    done
done
sh "$here/wine-prefix.sh"
exchange zip '\r' "$work/$top/bin/stocker.exe" "$work/$top/bin/picker.exe" wine
sh "$here/wine-prefix.sh" stop

[ $status -eq 0 ] && echo "both packages install and run as expected"
exit $status
