#!/usr/bin/env bash
# The interpreter's workloads beside the interpreters a user would otherwise
# pick, on one machine in one run: each bench/programs/peers/<workload>.*
# program is run as a whole process by vellum (.bas), yabasic (.yab),
# brandy (.bbc, headless, its result written to result.txt), python3 (.py)
# and, for fornext, python3 with its decimal module (.decimal.py). Rounds
# are interleaved (every program once per round), each output is checked
# against expected.txt, and the median wall seconds are printed with the
# ratio vellum / peer (below 1.00: vellum is faster), then the median CPU
# seconds (user and system time of the interpreter's process), which a
# loaded machine disturbs far less than the wall clock. The keyed workload
# is the file engines' own: random WRITEs then READs by key of a DIRECT
# file, beside python3's sqlite3 (its inserts and its reads each in one
# transaction).
#
#   bench/programs/peers.sh [--small] [--rounds N] [--no-install]
#                           [--baseline path/to/other/vellum] [--only w1,w2]
#                           [path/to/vellum]
#
# --small runs every loop a hundredth as long (what CTest runs under the
# label "bench"); peers found missing are installed from Debian's packages
# when running as root, unless --no-install is given (then they are left
# out); --only runs the named workloads alone (a comma-separated list).
# The default vellum is build-run/apps/vellum, which ./run.sh builds.
# --baseline runs a second vellum (an older build) as one more peer, so a
# change is measured before and after in the same run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
progs=$here/peers
size=full
rounds=5
install=1
vellum=
baseline=
only=
while [ $# -gt 0 ]; do
  case $1 in
    --small) size=small; shift ;;
    --rounds) rounds=$2; shift 2 ;;
    --no-install) install=0; shift ;;
    --baseline) baseline=$(realpath "$2"); shift 2 ;;
    --only) only=$2; shift 2 ;;
    *) vellum=$1; shift ;;
  esac
done
vellum=$(realpath "${vellum:-$here/../../build-run/apps/vellum}")
[ -x "$vellum" ] || { echo "no vellum at $vellum (build it first)" >&2; exit 1; }

# Loop counts per workload; the small run keeps the sieve's shape with a
# tenth of the numbers.
declare -A full_n=([fornext]=10000000 [strings]=1000000 [sieve]=64999 [gosub]=1000000 [startup]=0
  [collatz]=20000 [substrings]=200000 [matrix]=61 [ledger]=2000 [masks]=100000 [printfile]=100000
  [callenter]=100000 [userfn]=300000 [dispatch]=1000000 [keyed]=100000)
declare -A small_n=([fornext]=100000 [strings]=10000 [sieve]=6499 [gosub]=10000 [startup]=0
  [collatz]=200 [substrings]=2000 [matrix]=7 [ledger]=20 [masks]=1000 [printfile]=1000
  [callenter]=1000 [userfn]=3000 [dispatch]=10000 [keyed]=1000)
all_workloads="fornext strings sieve gosub startup collatz substrings matrix ledger masks printfile callenter userfn dispatch keyed"
workloads=$all_workloads
[ -n "$only" ] && workloads=${only//,/ }

python=python3
[ -x /usr/bin/python3 ] && python=/usr/bin/python3
missing=()
command -v yabasic >/dev/null || missing+=(yabasic)
command -v brandy >/dev/null || missing+=(brandy)
command -v "$python" >/dev/null || missing+=(python3)
if [ ${#missing[@]} -gt 0 ] && [ $install = 1 ] && [ "$(id -u)" = 0 ]; then
  echo "installing ${missing[*]}" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" >/dev/null
fi
peers=()
[ -n "$baseline" ] && peers+=(baseline)
command -v yabasic >/dev/null && peers+=(yabasic)
command -v brandy >/dev/null && peers+=(brandy)
command -v "$python" >/dev/null && peers+=(python3 python3-decimal)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The program of one workload for one interpreter, with its loop count
# written in; empty when that interpreter has no version of it.
prepare() {  # workload runner
  local ext
  case $2 in
    vellum|baseline) ext=bas ;; yabasic) ext=yab ;; brandy) ext=bbc ;;
    python3) ext=py ;; python3-decimal) ext=decimal.py ;;
  esac
  local src=$progs/$1.$ext
  [ -f "$src" ] || return 0
  local n
  if [ $size = small ]; then n=${small_n[$1]}; else n=${full_n[$1]}; fi
  mkdir -p "$work/$1.$2"
  sed "s/@N@/$n/g" "$src" >"$work/$1.$2/prog.$ext"
  echo "$work/$1.$2/prog.$ext"
}

# Runs one program in its own folder, its output into out.txt; only the
# interpreter itself is timed, the output is put on one line afterwards.
run_one() {  # runner program
  cd "$(dirname "$2")"
  rm -f result.txt
  case $1 in
    vellum) "$vellum" <"$2" >out.txt ;;
    baseline) "$baseline" <"$2" >out.txt ;;
    yabasic) yabasic "$2" </dev/null >out.txt ;;
    # A peer that crashes leaves no result (the check reports it in the
    # first round) instead of ending the run.
    brandy) SDL_VIDEODRIVER=dummy brandy -quit "$2" </dev/null >/dev/null 2>&1 || true
            if [ -f result.txt ]; then mv result.txt out.txt; else : >out.txt; fi ;;
    python3|python3-decimal) "$python" "$2" </dev/null >out.txt ;;
  esac
}
one_line() {  # runner program
  local out
  out=$(dirname "$2")/out.txt
  if [ $1 = vellum ] || [ $1 = baseline ]; then tr -d '>' <"$out" | sed 's/READY//'; else cat "$out"; fi |
    tr -s ' \t\n' ' ' | sed 's/^ *//;s/ *$//'
}

declare -A prog times cpu
# User plus system seconds of the children this shell had waited for when
# the builtin `times` wrote the file $1 (its second line; `times` runs in
# this shell itself, since a subshell counts only its own children).
children_cpu() {
  awk 'NR == 2 {
    t = 0
    for (i = 1; i <= 2; ++i) { split($i, p, "m"); sub(/s$/, "", p[2]); t += p[1] * 60 + p[2] }
    printf "%.4f", t }' "$1"
}
runners=(vellum "${peers[@]}")
for w in $workloads; do
  for r in "${runners[@]}"; do
    p=$(prepare "$w" "$r")
    [ -n "$p" ] && prog[$w.$r]=$p
  done
done

status=0
for ((round = 1; round <= rounds; round++)); do
  for w in $workloads; do
    for r in "${runners[@]}"; do
      p=${prog[$w.$r]:-}
      [ -n "$p" ] || continue
      times >"$work/cpu0"
      t0=$EPOCHREALTIME
      run_one "$r" "$p"
      t1=$EPOCHREALTIME
      times >"$work/cpu1"
      c0=$(children_cpu "$work/cpu0")
      c1=$(children_cpu "$work/cpu1")
      times[$w.$r]+="$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }') "
      cpu[$w.$r]+="$(awk -v a="$c0" -v b="$c1" 'BEGIN { printf "%.4f", b - a }') "
      if [ $round = 1 ]; then
        out=$(one_line "$r" "$p")
        want=$(awk -v s=$size -v w="$w" -v r="${r/baseline/vellum}" \
          '$1 == s && $2 == w && $3 == r { $1 = $2 = $3 = ""; sub(/^ +/, ""); print }' \
          "$progs/expected.txt")
        if [ "$out" != "$want" ]; then
          echo "$w under $r printed \"$out\", expected \"$want\"" >&2
          status=1
        fi
      fi
    done
  done
done

median() { tr ' ' '\n' | sed '/^$/d' | sort -g | awk '{ v[NR] = $1 } END {
  if (NR % 2) print v[(NR + 1) / 2]; else printf "%.4f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The table of one measure: $1 names it, $2 is the name of the array of
# per-run figures.
table() {
  local -n figures=$2
  echo "median $1 over $rounds interleaved rounds ($size size); ratio = vellum / peer"
  printf '%-10s' workload
  for r in "${runners[@]}"; do printf ' %15s' "$r"; done
  echo
  for w in $workloads; do
    printf '%-10s' "$w"
    declare -A med=()
    for r in "${runners[@]}"; do
      if [ -n "${figures[$w.$r]:-}" ]; then med[$r]=$(echo "${figures[$w.$r]}" | median); fi
    done
    for r in "${runners[@]}"; do
      if [ -z "${med[$r]:-}" ]; then printf ' %15s' -; continue; fi
      if [ $r = vellum ]; then printf ' %15s' "${med[$r]}"; continue; fi
      printf ' %15s' "$(awk -v v="${med[vellum]}" -v p="${med[$r]}" \
        'BEGIN { printf "%.4f (%.2f)", p, (p > 0 ? v / p : 0) }')"
    done
    echo
    unset med
  done
}
table "wall seconds" times
table "CPU seconds (user + system)" cpu
exit $status
