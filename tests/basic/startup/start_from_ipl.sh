#!/bin/sh
# vellum IPLFILE TASKID on a real IPL file with INCLUDE, IPLPRM.TXT from the
# configuration folder and $ names; then the exit code 1 and the message of
# a missing IPL file and of a bad line. Usage: start_from_ipl.sh VELLUM
set -u
vellum=$1
dir=$(mktemp -d "${TMPDIR:-/tmp}/vellum-start-XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
mkdir cfg
printf 'DEV D0,1,0,,0,0,0,.\nDEV T0,5,0,0,0,0,0,CON\nEND\n' > devs.txt
printf '*** test configuration\nCNF 1,1,1,12,,0,1,Y,-\nPTN 1,$SIZE\nINCLUDE devs.txt\nIPL 0,64,0,\nEND\n' > myipl.txt
printf 'PRM WAITLOCK=20,SEP=7C\nEND\n' > cfg/IPLPRM.TXT
out=$(printf 'PRINT FDT,PTN\nPRINT TSK(1)\nPRINT ARG(1),"|",ARG(2),"|",SEP\n' |
      SIZE=60000 VELLUM_CONFIG_DIR="$dir/cfg" "$vellum" myipl.txt t1 2>&1 | tr -d '\000\001')
rc=$?
expected='> 12 60000
>T1
>MYIPL.TXT|T1||
>'
if [ "$rc" -ne 0 ] || [ "$out" != "$expected" ]; then
  printf 'session: rc=%s\n%s\n--- expected\n%s\n' "$rc" "$out" "$expected"
  exit 1
fi
"$vellum" NOSUCHIPL.TXT < /dev/null > err 2>&1
rc=$?
if [ "$rc" -ne 1 ] || ! grep -q "IPL open error" err; then
  echo "missing IPL file: rc=$rc"; cat err; exit 1
fi
printf 'CNF 1,1,1,12\nPTN 1,2000\nPRM STACK=99\n' > bad.txt
"$vellum" bad.txt < /dev/null > err 2>&1
rc=$?
msg="'IPLINPUT' file error.
CALL stack greater than max size (64000 bytes) or less than min (2048).
Error =>\"PRM STACK=99\""
if [ "$rc" -ne 1 ] || [ "$(cat err)" != "$msg" ]; then
  echo "bad line: rc=$rc"; cat err; exit 1
fi
# A partition too small for the tables the IPL sizes: the start-up error
# box and exit code 1, never an abort.
for size in 1 419 1000; do
  printf 'CNF 1,1,1,12\nPTN 1,%s\nDEV T0,5,0,0,0,0,0,CON\nIPL 0,64,0,\nEND\n' "$size" > small.txt
  "$vellum" small.txt < /dev/null > err 2>&1
  rc=$?
  if [ "$rc" -ne 1 ] || [ "$(cat err)" != "Error 33 occurred during startup" ]; then
    echo "partition $size: rc=$rc"; cat err; exit 1
  fi
done
exit 0
