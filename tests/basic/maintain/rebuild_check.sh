#!/bin/sh
# The checker tool's rebuild: a SISAM pair with a second sort, made by the
# statements, is rebuilt by either of its names and passes the checker;
# a file that is no pair, a missing one and no file at all are refused
# with their exit codes. Sound SORT and DIRECT files of each size around
# the index's block boundaries (one leaf, two blocks, more), classic and
# large format, rebuild sound and keep every key.
# Usage: rebuild_check.sh VELLUM VELLUMCK
set -u
. "$(dirname "$0")/../hang_bound.sh"
vellum=$1
check=$2
dir=$(mktemp -d "${TMPDIR:-/tmp}/vellum-rebuild-XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
printf 'CNF 1,1,1,32,,0,1,M,/\nPTN 1,4194304\nDEV D0,1,0,,0,0,0,.\nDEV T0,5,0,0,0,0,0,CON\nIPL 0,255,0,\nEND\n' > IPLINPUT.TXT
printf '%s\n' 'SISAM "SP",[1:4],100,50' 'ADDSORT "SP",[5:3],0' 'SERIAL "SE",5,30' |
  timeout -s KILL "$hang_seconds" "$vellum" > session.txt 2>&1 || { cat session.txt; exit 1; }
if grep -q ERROR session.txt; then cat session.txt; exit 1; fi
expect() {
  want=$1
  shift
  "$check" "$@" > out.txt 2>&1
  rc=$?
  if [ "$rc" -ne "$want" ]; then echo "$check $*: exit $rc, expected $want"; cat out.txt; exit 1; fi
}
expect 0 --rebuild SP
grep -q 'rebuilding indexed file pair' out.txt || { cat out.txt; exit 1; }
grep -q 'damage' out.txt && { cat out.txt; exit 1; }
expect 0 --rebuild SP.dat
expect 0 SP
expect 2 --rebuild SE
grep -q 'not an indexed file pair nor a SORT/DIRECT file' out.txt || { cat out.txt; exit 1; }
expect 2 --rebuild NONE
expect 64 --rebuild
# records written, create statement
while read -r count create; do
  rm -f RB RB.old
  write='30 WRITE (1,KEY=STR(I:"00000"))"R"+STR(I)'
  case $create in SORT*) write='30 WRITE (1,KEY=STR(I:"00000"))' ;; esac
  printf '%s\n' "$create" '10 OPEN (1)"RB"' "20 FOR I=1 TO $count" "$write" '40 NEXT I' 'RUN' |
    timeout -s KILL "$hang_seconds" "$vellum" > session.txt 2>&1
  grep -q ERROR session.txt && { echo "$create with $count"; cat session.txt; exit 1; }
  expect 0 RB
  expect 0 --rebuild RB
  grep -q "^  $count keys kept" out.txt || { echo "$create with $count"; cat out.txt; exit 1; }
  expect 0 RB
done <<'END'
1 DIRECT "RB",6,5,40
5 DIRECT "RB",6,5,40
25 DIRECT "RB",6,30,40
26 DIRECT "RB",6,30,40
150 DIRECT "RB",6,200,40
10 SORT "RB",6,10
60 SORT "RB",6,100
1 DIRECT "RB",6,0,40
200 DIRECT "RB",6,0,40
30 SORT "RB",6,0
END
exit 0
