#!/bin/sh
# PRM BTRIEVE with a record manager whose Version answers a status other
# than 0: the start-up says it cannot use it, Btrieve access is off, and a
# DIRECT file is made, written and read by the local driver (the file is
# not the record manager's, whose files begin with "FC").
# Usage: failed_binding.sh VELLUM LIBRARY
set -u
. "$(dirname "$0")/../hang_bound.sh"
vellum=$1
library=$2
dir=$(mktemp -d "${TMPDIR:-/tmp}/vellum-btrbind-XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
mkdir cfg
printf '[Host]\nbtrieve_library=%s\n' "$library" > cfg/QVI.INI
printf 'CNF 1,1,1,32,,0,1,M,/\nPTN 1,4194304\nPRM BTRIEVE\nDEV D0,1,0,,0,0,0,.\nDEV T0,5,0,0,0,0,0,CON\nIPL 0,255,0,\nEND\n' > ipl.txt
out=$(printf 'DIRECT "BD",6,20,40\nOPEN (1)"BD"\nWRITE (1,KEY="K1")"kept locally"\nREAD (1,KEY="K1")A$\nPRINT A$\nCLOSE (1)\n' |
  VELLUM_CONFIG_DIR="$dir/cfg" timeout -s KILL "$hang_seconds" "$vellum" ipl.txt 2>&1)
rc=$?
head=$(head -c 2 BD 2>/dev/null)
case "$out" in
  *"Unable to initialize Btrieve! Using native file system."*"kept locally"*) ok=1 ;;
  *) ok=0 ;;
esac
if [ "$rc" -ne 0 ] || [ "$ok" -ne 1 ] || [ ! -f BD ] || [ "$head" = "FC" ]; then
  printf 'rc=%s head=%s\n%s\n' "$rc" "$head" "$out"
  exit 1
fi
exit 0
