#!/usr/bin/env bash
# Whole-program workloads: each <name>.bas session is run through vellum as
# a whole process and timed beside <name>.py, the same algorithm in python3,
# in the same run. Prints both times and the ratio vellum / python3.
#   bench/programs/run.sh [path/to/vellum]   (default: build-run/apps/vellum,
#   the optimised build of ./run.sh)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
vellum=$(realpath "${1:-$here/../../build-run/apps/vellum}")
[ -x "$vellum" ] || { echo "no vellum at $vellum (build it first)" >&2; exit 1; }
command -v python3 >/dev/null || { echo "python3 is needed as the reference" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

now() { date +%s%N; }
printf '%-12s %10s %10s %8s  %s\n' workload vellum_ms python_ms ratio result
# A workload with a <name>.dict definition gets its QKDBD from vellumdd
# beside vellum (VELLUMDD overrides).
tool=${VELLUMDD:-$(dirname "$vellum")/vellumdd}
for bas in "$here"/*.bas; do
  name=$(basename "$bas" .bas)
  if [ -f "$here/$name.dict" ]; then
    if [ ! -x "$tool" ]; then
      echo "$name: skipped (no vellumdd at $tool)"
      continue
    fi
    "$tool" make "$here/$name.dict" "$work"
  fi
  t0=$(now)
  out_v=$(cd "$work" && "$vellum" <"$bas" | tr -d '>' | sed 's/READY//' | tr -s '\n' ' ' | sed 's/^ *//;s/ *$//')
  t1=$(now)
  out_p=$(python3 "$here/$name.py" | tr -s '\n' ' ' | sed 's/ *$//')
  t2=$(now)
  v=$(( (t1 - t0) / 1000000 ))
  p=$(( (t2 - t1) / 1000000 ))
  ratio=$(awk -v a="$v" -v b="$p" 'BEGIN { if (b == 0) b = 1; printf "%.2f", a / b }')
  printf '%-12s %10d %10d %8s  %s | %s\n' "$name" "$v" "$p" "$ratio" "$out_v" "$out_p"
done
