#!/bin/sh
# Random edit-then-RUN sessions (edit_run_random.cc) through vellum: each
# must end with exit code 0 and without a sanitizer report or a hang.
# VELLUM_SWEEP_EVERY=k runs every k-th seed only (sweep_points.sh).
# Usage: edit_run_random.sh VELLUM GENERATOR FIRST_SEED COUNT
set -u
. "$(dirname "$0")/hang_bound.sh"
. "$(dirname "$0")/sweep_points.sh"
vellum=$1
generator=$2
seed=$3
count=$4
folder_name=edit-run
. "$(dirname "$0")/temp_folder.sh"
failed=0
last=$((seed + count))
while [ "$seed" -lt "$last" ]; do
  "$generator" "$seed" > session.bas || exit 1
  timeout -s KILL "$hang_seconds" "$vellum" < session.bas > out 2>&1
  rc=$?
  if [ "$rc" -ne 0 ] || grep -q -e "Sanitizer" -e "runtime error" out; then
    echo "seed $seed: exit $rc"
    cat session.bas
    echo "--- output"
    tail -n 40 out
    failed=1
  fi
  seed=$((seed + sweep_every))
done
exit $failed
