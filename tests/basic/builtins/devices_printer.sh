#!/bin/sh
# MNE( on a configured printer: the session start gives it the built-in
# table "Default", so LF answers its value; a name outside the table and a
# bad channel give their own errors.
# Usage: devices_printer.sh VELLUM
set -u
vellum=$1
dir=$(mktemp -d "${TMPDIR:-/tmp}/vellum-mne-XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
printf 'CNF 1,1,1,12,,0,1,M,/\nPTN 1,4194304\nDEV D0,1,0,,0,0,0,.\nDEV T0,5,0,0,0,0,0,CON\nDEV P1,3,0,,0,0,0,printed.txt\nIPL 0,255,0,\nEND\n' > ipl.txt
out=$(printf 'PRINT HTA(MNE("LF"))\nPRINT MNE("X")\nPRINT MNE("LF",65532)\n' | "$vellum" ipl.txt 2>&1 | tr -d '\000\001')
rc=$?
expected='>0D0A
>
!ERROR=29  (Undefined Mnemonic Constant)
>
!ERROR=41  (Integer Range)
>'
if [ "$rc" -ne 0 ] || [ "$out" != "$expected" ]; then
  printf 'session: rc=%s\n%s\n--- expected\n%s\n' "$rc" "$out" "$expected"
  exit 1
fi
exit 0
