#!/bin/sh
# SAVE killed with SIGKILL at many points while it writes a program of
# about 250 KB: the program file is always whole (the old or the new
# image), and no side file is left behind, except the linked side name of
# a SAVE killed between its link and its rename, which the next SAVE of
# the name removes.
# Usage: save_kill.sh VELLUM
set -u
. "$(dirname "$0")/../hang_bound.sh"
vellum=$1
folder_name=save-kill
. "$(dirname "$0")/../temp_folder.sh"
printf '2 FOR I=100 TO 1100; EXECUTE STR(I)+" REM "+DIM(240,"X"); NEXT I\nRUN\n2\n1 PRINT "LOOP"; FOR K=1 TO 1000000; SAVE "BIG"; NEXT K\nSAVE "BIG"\n' |
  "$vellum" > build.out 2>&1
if [ ! -s BIG ]; then echo "no program saved"; cat build.out; exit 1; fi
check_loads() {
  out=$(printf 'LOAD "BIG"\nLIST 1100\n' | "$vellum" 2>&1)
  case "$out" in
    *"01100 REM XXX"*) ;;
    *) echo "BIG does not load after $1: $out" | head -c 600; exit 1 ;;
  esac
}
left_total=0
for delay in 0.05 0.11 0.02 0.17 0.08 0.23 0.13 0.04 0.29 0.07 0.19 0.03 0.14 0.26 0.09 \
             0.21 0.06 0.12 0.33 0.01 0.16 0.27 0.1 0.18 0.24; do
  printf 'LOAD "BIG"\nRUN\n' | "$vellum" > run.out 2>&1 &
  pid=$!
  wait_line run.out LOOP || { echo "vellum did not start"; kill -9 "$pid"; cat run.out; exit 1; }
  # The kill point: a time into the SAVE loop, not a wait for anything
  # (every point must leave a whole program).
  sleep "$delay"
  kill -9 "$pid"
  wait "$pid" 2>/dev/null
  for f in BIG.~sv*; do
    [ -e "$f" ] || continue
    left_total=$((left_total + 1))
    if [ "$f" != "BIG.~svLINKED" ]; then echo "side file $f left after a kill at $delay"; exit 1; fi
  done
  check_loads "a kill at $delay"
done
# One SAVE that completes removes a linked side name left by the last kill.
printf 'LOAD "BIG"\nSAVE "BIG"\n' | "$vellum" > last.out 2>&1
for f in BIG.~sv*; do
  [ -e "$f" ] && { echo "side file $f left after a complete SAVE ($left_total after kills)"; exit 1; }
done
check_loads "the last SAVE"
exit 0
