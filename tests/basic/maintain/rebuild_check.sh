#!/bin/sh
# The checker tool's rebuild: a SISAM pair with a second sort, made by the
# statements, is rebuilt by either of its names and passes the checker;
# a file that is no pair, a missing one and no file at all are refused
# with their exit codes.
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
exit 0
