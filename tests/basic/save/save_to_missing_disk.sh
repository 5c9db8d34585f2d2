#!/bin/sh
# SAVE onto a disk whose folder is missing: the IPL's D0 names a folder
# that does not exist. Each SAVE raises its error and the console goes on
# reading and writing (no loop on a read that takes nothing), and the
# session ends with the end of its input. Usage: save_to_missing_disk.sh VELLUM
set -u
. "$(dirname "$0")/../hang_bound.sh"
vellum=$1
dir=$(mktemp -d "${TMPDIR:-/tmp}/vellum-save-XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
printf 'CNF 1,1,1,32,,0,1,M,/\nPTN 1,4194304\nDEV D0,1,0,,0,0,0,%s/nosuch\nDEV T0,5,0,0,0,0,0,CON\nIPL 0,255,0,\nEND\n' "$dir" > ipl.txt
out=$(printf '10 PRINT 1\nSAVE "X"\nSAVE "Y"\nPRINT "AFTER"\nRUN\n' | timeout -s KILL "$hang_seconds" "$vellum" ipl.txt 2>&1)
rc=$?
expected='>>
!ERROR=12  (Undefined or Duplicate File ID)
>
!ERROR=12  (Undefined or Duplicate File ID)
>AFTER
> 1

READY
>'
if [ "$rc" -ne 0 ] || [ "$out" != "$expected" ]; then
  printf 'rc=%s\n%s\n--- expected\n%s\n' "$rc" "$out" "$expected"
  exit 1
fi
exit 0
