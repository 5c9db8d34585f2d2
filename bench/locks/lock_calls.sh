#!/usr/bin/env bash
# System calls and CPU time of keyed reads and writes of a DIRECT file, as
# `vellum` makes them: the lock calls (fcntl), reads (pread64) and writes
# (pwrite64) per keyed READ and per WRITE, each the difference of strace -c
# counts over two run lengths (so start-up and the open drop out), and the
# CPU time of 10,000 writes in one COMMIT with the journal and the
# transaction log, beside the same writes with no logging.
#
#   bench/locks/lock_calls.sh [VELLUM] [RUNS]
#
# VELLUM defaults to build-rel/apps/vellum; RUNS (default 3) CPU-time runs
# of each kind, of which the median is printed. Needs strace.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
vellum=$(realpath "${1:-$root/build-rel/apps/vellum}")
runs=${2:-3}
dir=$(mktemp -d "${TMPDIR:-/tmp}/vellum-lock-calls-XXXXXX")
trap '[ -n "${KEEP:-}" ] || rm -rf "$dir"' EXIT
cd "$dir"

ipl() {
  printf 'CNF 1,1,4,32,,0,1,M,/\nPTN 1,4194304\n%sDEV D0,1,0,,0,1,0,.\nDEV T0,5,0,0,0,0,0,CON\nIPL 0,255,0,\nEND\n' \
    "${1:-}" > IPLINPUT.TXT
}
run() {  # run INPUT: vellum on INPUT in the folder; fails on an error line
  VELLUM_CONFIG_DIR=$dir "$vellum" IPLINPUT.TXT T1 < "$1" > "$1.out" 2>&1
  if grep -q ERROR "$1.out"; then cat "$1.out" >&2; exit 1; fi
}
fill=$(printf 'b%.0s' $(seq 89))

ipl
cat > make.in <<EOF
DIRECT "DI",10,20000,100
TEXT "TL1"
10 OPEN (1)"DI"
20 FOR J=0 TO 19999; WRITE (1,KEY=STR(J+1000000000))STR(J+1000000000)+"$fill"; NEXT J
30 END
RUN
EOF
run make.in
mkdir -p start && cp DI TL1 start/

program() {  # program KIND COUNT: COUNT keyed reads or writes on random keys
  local op
  case $1 in
    read) op='READ (1,KEY=STR(J+1000000000))A$' ;;
    write|commit) op='WRITE (1,KEY=STR(J+1000000000))STR(I+1000000000)+F$' ;;
  esac
  local log=0
  [ "$1" = commit ] && log=1
  cat <<EOF
5 L=$log; N=$2; J=0; F\$="$fill"
10 IF L=1 THEN LOGOPEN "TL1","REWIND"
20 OPEN (1)"DI"
30 IF L=1 THEN TRANSACTIONBEGIN
40 FOR I=1 TO N
50 J=MOD(J*7921+13,20000)
60 $op
70 NEXT I
80 IF L=1 THEN COMMIT
90 IF L=1 THEN LOGCLOSE
100 END
RUN
EOF
}

# count KIND N SYSCALL...: strace -c counts of a run of N operations.
count() {
  local kind=$1 n=$2
  shift 2
  cp start/* .
  rm -f Journal* Master.Log
  program "$kind" "$n" > calls.in
  local calls
  calls=$(IFS=,; echo "$*")
  VELLUM_CONFIG_DIR=$dir strace -f -c -qq -e trace="$calls" -o trace.txt "$vellum" IPLINPUT.TXT T1 < calls.in > calls.out 2>&1
  if grep -q ERROR calls.out; then cat calls.out >&2; exit 1; fi
  for c in "$@"; do
    awk -v c="$c" '$NF == c { print $4; f = 1 } END { if (!f) print 0 }' trace.txt
  done
}

per_op() {  # per_op KIND: calls per operation, from runs of 1,000 and 2,000
  local kind=$1
  local a b
  a=($(count "$kind" 1000 fcntl pread64 pwrite64))
  b=($(count "$kind" 2000 fcntl pread64 pwrite64))
  awk -v k="$kind" -v f1="${a[0]}" -v f2="${b[0]}" -v r1="${a[1]}" -v r2="${b[1]}" -v w1="${a[2]}" -v w2="${b[2]}" \
    'BEGIN { printf "%-34s fcntl %6.2f  pread %6.2f  pwrite %6.2f\n", k, (f2-f1)/1000, (r2-r1)/1000, (w2-w1)/1000 }'
}

# cpu KIND N: median CPU seconds (user+sys) of RUNS runs.
cpu() {
  local kind=$1 n=$2 t=()
  for ((r = 0; r < runs; ++r)); do
    cp start/* .
    rm -f Journal* Master.Log
    program "$kind" "$n" > cpu.in
    local s
    # `times` in the subshell: the user and system time of its children.
    s=$( (VELLUM_CONFIG_DIR=$dir "$vellum" IPLINPUT.TXT T1 < cpu.in > cpu.out 2>/dev/null; times) | tail -1)
    if grep -q ERROR cpu.out; then cat cpu.out >&2; exit 1; fi
    t+=("$(awk '{ for (i = 1; i <= 2; ++i) { split($i, p, "m"); s += p[1] * 60 + p[2] } print s }' <<< "$s")")
  done
  printf '%s\n' "${t[@]}" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

echo "vellum: $vellum"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg), nproc $(nproc)"
echo "calls per operation (strace -c, 2,000 less 1,000 operations):"
per_op read
per_op write
ipl 'PRM JOURNALING,0,,0,0,0
'
per_op commit
echo "CPU seconds, 10,000 writes (median of $runs):"
ipl
none=$(cpu write 10000)
ipl 'PRM JOURNALING,0,,0,0,0
'
both=$(cpu commit 10000)
ipl
idle=$(cpu write 0)
awk -v n="$none" -v b="$both" -v i="$idle" 'BEGIN {
  printf "  no logging %.3f s, journal + transaction log in one COMMIT %.3f s, start-up %.3f s\n", n, b, i
  if (n - i > 0) printf "  ratio (start-up taken off): %.2f\n", (b - i) / (n - i) }'
