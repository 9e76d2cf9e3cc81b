#!/bin/sh
# check_pe.sh OBJDUMP MACHINE EXE...
# Each EXE must be a console program for MACHINE, x86 (PE32, i386) or x64
# (PE32+, x86-64), that imports nothing but the Windows system DLLs
# KERNEL32.dll and msvcrt.dll.
set -u
objdump=$1
case $2 in
    x86) format=pei-i386 magic=010b ;;
    x64) format=pei-x86-64 magic=020b ;;
    *) echo "check_pe.sh: no such machine: $2"; exit 64 ;;
esac
shift 2
status=0
for exe in "$@"; do
    headers=$("$objdump" -p "$exe") || { echo "$exe: objdump failed"; status=1; continue; }
    echo "$headers" | grep -q "file format $format\$" || { echo "$exe: not $format"; status=1; }
    echo "$headers" | grep -Eq "^Magic[[:space:]]+$magic" || { echo "$exe: not of magic $magic"; status=1; }
    echo "$headers" | grep -Eq '^Subsystem[[:space:]]+00000003' || { echo "$exe: not a console program"; status=1; }
    dlls=$(echo "$headers" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort -u | tr '\n' ' ')
    echo "$exe imports: $dlls"
    for dll in $dlls; do
        case "$dll" in
            KERNEL32.dll|msvcrt.dll) ;;
            *) echo "$exe: imports $dll, which is not a system DLL"; status=1 ;;
        esac
    done
    [ -n "$dlls" ] || { echo "$exe: no imports found"; status=1; }
done
exit $status
