#!/bin/sh
# check_pe.sh OBJDUMP EXE...
# Each EXE must be a 32-bit x86 (PE32, i386) console program that imports
# nothing but the Windows system DLLs KERNEL32.dll and msvcrt.dll.
set -u
objdump=$1
shift
status=0
for exe in "$@"; do
    headers=$("$objdump" -p "$exe") || { echo "$exe: objdump failed"; status=1; continue; }
    echo "$headers" | grep -q 'file format pei-i386' || { echo "$exe: not i386"; status=1; }
    echo "$headers" | grep -Eq '^Magic[[:space:]]+010b' || { echo "$exe: not PE32"; status=1; }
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
