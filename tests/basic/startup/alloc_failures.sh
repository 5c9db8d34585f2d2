#!/bin/sh
# Start-up with its n-th allocation failing, for n = 1, 2, ... until
# start-up makes fewer allocations (vellum says so when
# VELLUM_TEST_FAIL_ALLOC was not reached). Each run either ends with exit
# code 1 and a start-up message on standard error, or runs the session as
# usual: never an abort, a signal or a sanitizer report. A cache that
# cannot be had is only smaller, so at least one run goes on unhurt.
# Usage: alloc_failures.sh VELLUM
set -u
vellum=$1
folder_name=alloc
. "$(dirname "$0")/../temp_folder.sh"
printf 'PRINT "OK"\n' > in.txt
unhurt=0
n=1
while [ "$n" -le 2000 ]; do
  VELLUM_TEST_FAIL_ALLOC=$n "$vellum" < in.txt > out 2> err
  rc=$?
  if grep -q "fewer allocations" err; then
    break
  fi
  if [ "$rc" -eq 0 ]; then
    # A run that goes on: the session as usual (the terminal models may
    # report a record they could not prepare).
    if ! tr -d '\000\001' < out | grep -qx '>OK'; then
      echo "allocation $n: rc=0"; cat out; cat err; exit 1
    fi
    unhurt=$((unhurt + 1))
  elif [ "$rc" -ne 1 ] || [ ! -s err ] || grep -q "Sanitizer\|terminate called\|runtime error" err; then
    echo "allocation $n: rc=$rc"; cat err; exit 1
  fi
  n=$((n + 1))
done
if [ "$n" -gt 2000 ]; then
  echo "start-up never stopped reaching the failing allocation"; exit 1
fi
if [ "$unhurt" -eq 0 ]; then
  echo "no run survived a failed allocation: every cache failure ended start-up"; exit 1
fi
exit 0
