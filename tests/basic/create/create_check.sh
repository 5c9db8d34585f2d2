#!/bin/sh
# Every kind of file the creating statements make passes the checker, and
# two processes creating the same name at once: one wins, the other gets
# error 12 (or 0 when its existence check met the file while the winner
# still held it), and the file passes the checker.
# Usage: create_check.sh VELLUM VELLUMCK
set -u
. "$(dirname "$0")/../hang_bound.sh"
vellum=$1
check=$2
dir=$(mktemp -d "${TMPDIR:-/tmp}/vellum-create-XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
printf 'CNF 1,1,1,32,,0,1,M,/\nPTN 1,4194304\nDEV D0,1,0,,0,0,0,.\nDEV T0,5,0,0,0,0,0,CON\nIPL 0,255,0,\nEND\n' > IPLINPUT.TXT
printf '%s\n' 'INDEXED "IX",10,20' 'SERIAL "SE",5,30' 'SORT "SO",8,100' \
  'SORT "S0",8,0' 'DIRECT "DI",6,50,40' 'DIRECT "D6",6,0,6' 'DIRECT "DB",20,100000,64' \
  'PROGRAM "PG",1000' '10 PRINT 1' 'SAVE "SV",100' |
  timeout -s KILL "$hang_seconds" "$vellum" > session.txt 2>&1 || { cat session.txt; exit 1; }
if grep -q ERROR session.txt; then cat session.txt; exit 1; fi
for f in IX SE SO S0 DI D6 DB PG SV; do
  "$check" "$f" > check.txt 2>&1 || { echo "checker refused $f"; cat check.txt; exit 1; }
done

# The race: both sessions wait for the same gate, a FIFO this script holds
# open and writes one line to for each, then create.
rm -f go
mkfifo go
exec 4<> go
for n in 1 2; do
  ( read -r _ <&4
    printf 'DIRECT "RACE",8,200,32\n' | timeout -s KILL "$hang_seconds" "$vellum" > race$n.txt 2>&1 4<&- ) &
done
printf 'go\ngo\n' >&4
wait
exec 4<&-
errors=$(cat race1.txt race2.txt | grep -c 'ERROR=')
if [ "$errors" -ne 1 ] || ! grep -q 'ERROR=12\|ERROR=0 ' race1.txt race2.txt; then
  echo "race: expected exactly one error 12 or 0"; cat race1.txt race2.txt; exit 1
fi
"$check" RACE > check.txt 2>&1 || { echo "checker refused RACE"; cat check.txt; exit 1; }
exit 0
