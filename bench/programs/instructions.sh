#!/usr/bin/env bash
# Instructions per loop iteration of the interpreter's workloads, counted by
# callgrind: each bench/programs/peers/<workload>.bas runs at two loop
# counts and the difference is divided by the difference of the counts, so
# start-up and the one-off work drop out. Unlike wall seconds the figure
# does not move with the load of the machine, which makes it the measure to
# compare two builds by.
#
#   bench/programs/instructions.sh [--baseline path/to/other/vellum] [--only w1,w2]
#                                  [path/to/vellum]
#
# The default vellum is build-run/apps/vellum (./run.sh builds it).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
progs=$here/peers
vellum=
baseline=
only=
while [ $# -gt 0 ]; do
  case $1 in
    --baseline) baseline=$(realpath "$2"); shift 2 ;;
    --only) only=$2; shift 2 ;;
    *) vellum=$1; shift ;;
  esac
done
vellum=$(realpath "${vellum:-$here/../../build-run/apps/vellum}")
[ -x "$vellum" ] || { echo "no vellum at $vellum (build it first)" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind is needed (apt-get install valgrind)" >&2; exit 1; }

# Two loop counts per workload; the sieve's count is its limit, so its
# figure is per number sieved.
# The matrix's count is its order, so its figure is per added row and
# column (about 3n^2 inner steps); the Collatz count's is per starting
# number, the ledger's per account (120 table steps).
declare -A low=([fornext]=100000 [strings]=100000 [sieve]=10000 [gosub]=100000 [collatz]=1000 [substrings]=20000
  [matrix]=20 [ledger]=200 [masks]=10000 [printfile]=10000 [callenter]=10000 [userfn]=20000 [dispatch]=100000)
declare -A high=([fornext]=200000 [strings]=200000 [sieve]=20000 [gosub]=200000 [collatz]=2000 [substrings]=40000
  [matrix]=21 [ledger]=400 [masks]=20000 [printfile]=20000 [callenter]=20000 [userfn]=40000 [dispatch]=200000)
workloads="fornext strings sieve gosub collatz substrings matrix ledger masks printfile callenter userfn dispatch"
[ -n "$only" ] && workloads=${only//,/ }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

count() {  # vellum program
  (cd "$work" && valgrind --tool=callgrind --callgrind-out-file=/dev/null "$1" <"$2" 2>&1 >/dev/null) |
    awk '/Collected/ { print $NF }'
}
per_iteration() {  # vellum workload
  local a b
  sed "s/@N@/${low[$2]}/g" "$progs/$2.bas" >"$work/low.bas"
  sed "s/@N@/${high[$2]}/g" "$progs/$2.bas" >"$work/high.bas"
  a=$(count "$1" "$work/low.bas")
  b=$(count "$1" "$work/high.bas")
  echo $(((b - a) / (high[$2] - low[$2])))
}

printf '%-9s %10s' workload vellum
[ -n "$baseline" ] && printf ' %10s %7s' baseline ratio
echo
for w in $workloads; do
  v=$(per_iteration "$vellum" "$w")
  printf '%-9s %10s' "$w" "$v"
  if [ -n "$baseline" ]; then
    b=$(per_iteration "$baseline" "$w")
    printf ' %10s %7s' "$b" "$(awk -v v="$v" -v b="$b" 'BEGIN { printf "%.2f", (b > 0 ? v / b : 0) }')"
  fi
  echo
done
