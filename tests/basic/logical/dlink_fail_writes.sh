#!/bin/sh
# A failed write (EIO) at each point of a DLINK change, one point at a
# time (VELLUM_TEST_FAIL_WRITE=k): a new record, an update moving one
# secondary key, an update moving both, and a REMOVE. A change that
# reports success has its data record and sort file in step (every record
# has both its sort keys, and the sort file holds no other key); a failure
# is reported, never swallowed; the data and sort files always pass the
# checker, whose DLINK check finds at most the changed record's keys out
# of step, and whose DLINK rebuild puts them right.
# With KEYED_TABLE, the same for a REMOVE on a keyed channel (the
# format's 'Y' flag: whole records under 0xFF + the primary key in the
# data file), which also removes the record's whole records.
# VELLUM_SWEEP_EVERY=k fails every k-th write of each change only
# (sweep_points.sh).
# Usage: dlink_fail_writes.sh VELLUM VELLUMCK VELLUMDD TABLE [KEYED_TABLE]
set -u
. "$(dirname "$0")/../sweep_points.sh"
vellum=$(realpath "$1")
check=$(realpath "$2")
tool=$(realpath "$3")
table=$(realpath "$4")
keyed=
[ $# -ge 5 ] && keyed=$(realpath "$5")
dir=$(mktemp -d "${TMPDIR:-/tmp}/vellum-dlinkfail-XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
export VELLUM_CONFIG_DIR="$dir"
printf 'CNF 1,1,1,32,,0,1,M,/\nPTN 1,4194304\nDEV D0,1,0,,0,1,0,.\nDEV T0,5,0,0,0,0,0,CON\nIPL 0,255,0,\nEND\n' > IPLINPUT.TXT
fail() { echo "$1"; shift; for f in "$@"; do echo "--- $f"; cat "$f"; done; exit 1; }

# Runs run.in with a failed write at each point k = 1, 2, ... until three
# runs in a row succeed: WHAT ID LINK DATA SORT STATE_IN MUST BAD. After
# each run the state program's output holds MUST (and, after a success,
# not BAD), both files pass the checker, the DLINK check finds at most
# record ID out of step, and the rebuild makes it clean.
crash_loop() {
  what=$1 id=$2 link=$3 data=$4 sort=$5 state=$6 must=$7 bad=$8
  k=1
  clean=0
  while :; do
    rm -f "$data" "$sort" && cp "start/$data" "start/$sort" .
    env "VELLUM_TEST_FAIL_WRITE=$k" "$vellum" < run.in > run.txt 2>&1 || fail "$what k=$k: rc=$?" run.txt
    "$vellum" < "$state" > state.txt 2>&1
    grep -q CHECKED state.txt && grep -q "$must" state.txt || fail "$what k=$k: the state is wrong" run.txt state.txt
    if grep -q DONE run.txt; then
      grep -q "$bad" state.txt && fail "$what k=$k: success reported, the files out of step" run.txt state.txt
    else
      grep -q 'FAILED\|ERROR=' run.txt || fail "$what k=$k: no outcome" run.txt
    fi
    for f in "$data" "$sort"; do
      "$check" "$f" > check.txt 2>&1 || fail "$what k=$k: $f fails the checker" run.txt check.txt
    done
    "$check" --dlink . "$link" > dlink.txt 2>&1
    rc=$?
    [ "$rc" -le 1 ] || fail "$what k=$k: the DLINK check cannot run" run.txt dlink.txt
    grep -E '^  (missing|extra|key|record)' dlink.txt | grep -v "$id" > others.txt
    [ -s others.txt ] && fail "$what k=$k: other records out of step" run.txt dlink.txt
    if [ "$rc" -ne 0 ]; then
      "$check" --dlink-rebuild . "$link" > rebuild.txt 2>&1 || fail "$what k=$k: rebuild" dlink.txt rebuild.txt
      "$check" --dlink . "$link" > dlink.txt 2>&1 || fail "$what k=$k: not clean after the rebuild" rebuild.txt dlink.txt
    fi
    if grep -q DONE run.txt; then
      clean=$((clean + 1))
      sweep_through "$clean" 3 && break
    else
      clean=0
    fi
    k=$((k + sweep_every))
    [ "$k" -le 60 ] || fail "$what: never ran through" run.txt
  done
  echo "$what: $k points"
}
"$tool" make "$table" "$dir" || fail "cannot build QKDBD"

printf '%s\n' 'DIRECT "CUSTDAT",6,100,24' 'SORT "CUSTSRT",17,100' 'OPEN (1,OPT="DLINK")"CUSTR"' \
  'WRITE RECORD (1)"000001SMITH     PARIS   "' 'WRITE RECORD (1)"000002JONES     OSLO    "' \
  'WRITE RECORD (1)"000003BROWN     PARIS   "' 'CLOSE (1)' | "$vellum" > setup.txt 2>&1 || fail "setup" setup.txt
grep -q ERROR setup.txt && fail "setup" setup.txt
mkdir start && cp CUSTDAT CUSTSRT start/

# Every data record has its two sort keys; the sort file holds nothing more.
cat > state.in <<'END'
10 OPEN (1)"CUSTDAT"; OPEN (2)"CUSTSRT"
20 N=0; M=0
30 READ RECORD (1,END=100)R$
40 N=N+1
50 READ RECORD (2,KEY=$01$+R$(17,8)+R$(1,6),DOM=90)K$
60 READ RECORD (2,KEY=$02$+R$(7,10)+R$(1,6),DOM=90)K$
70 GOTO 30
90 PRINT "MISSING ",R$(1,6); GOTO 30
100 CLOSE (2); OPEN (2)"CUSTSRT"
110 READ RECORD (2,END=120)K$; M=M+1; GOTO 110
120 IF M<>2*N THEN PRINT "EXTRA ",M-2*N
130 PRINT "CHECKED"
RUN
END

for case in '000004|WRITE RECORD (1,ERR=100)"000004ADAMS     BERLIN  "' \
  '000001|WRITE RECORD (1,ERR=100)"000001SMITH     LYON    "' \
  '000001|WRITE RECORD (1,ERR=100)"000001SMYTHE    LYON    "' \
  '000002|REMOVE (1,KEY="000002",ERR=100)'; do
  id=${case%%|*}
  change=${case#*|}
  printf '10 OPEN (1,OPT="DLINK")"CUSTR"\n20 %s\n30 PRINT "DONE"; END\n100 PRINT "FAILED ",ERR; END\nRUN\n' "$change" > run.in
  crash_loop "$change" "$id" CUSTR CUSTDAT CUSTSRT state.in 'CHECKED' 'MISSING\|EXTRA'
done
[ -n "$keyed" ] || exit 0

# REMOVE on a keyed channel: the record, its sort keys and its two whole
# records go; another record's whole record stays.
mkdir "$dir/keyed" && cp IPLINPUT.TXT "$dir/keyed/" && cd "$dir/keyed" || exit 1
export VELLUM_CONFIG_DIR="$dir/keyed"
"$tool" make "$keyed" . || fail "cannot build the keyed QKDBD"
printf '%s\n' 'OPEN (1,OPT="DLINK|CREATE")"NOTEI"' 'WRITE RECORD (1)"000001alpha               "' \
  'WRITE RECORD (1)"000002beta                "' 'WRITE RECORD (1,KEY=$FF$+"000001"+"001")"whole one"' \
  'WRITE RECORD (1,KEY=$FF$+"000001"+"002")"whole two"' 'WRITE RECORD (1,KEY=$FF$+"000002"+"001")"whole kept"' \
  'CLOSE (1)' | "$vellum" > setup.txt 2>&1 || fail "keyed setup" setup.txt
grep -q ERROR setup.txt && fail "keyed setup" setup.txt
mkdir start && cp NOTEIDAT NOTEISRT start/
cat > whole.in <<'END'
10 OPEN (1,OPT="DLINK")"NOTEI"
20 READ RECORD (1,KEY=$FF$+"000001"+"001",ERR=30)A$; PRINT "LEFT ONE"
30 READ RECORD (1,KEY=$FF$+"000001"+"002",ERR=40)A$; PRINT "LEFT TWO"
40 READ RECORD (1,KEY="000001",ERR=50)A$; PRINT "LEFT RECORD"
50 READ RECORD (1,KEY=$FF$+"000002"+"001")A$; PRINT "KEPT ",A$(1,10)
60 PRINT "CHECKED"
RUN
END
printf '10 OPEN (1,OPT="DLINK")"NOTEI"\n20 REMOVE (1,KEY="000001",ERR=100)\n30 PRINT "DONE"; END\n100 PRINT "FAILED ",ERR; END\nRUN\n' > run.in
crash_loop "keyed REMOVE" 000001 NOTEI NOTEIDAT NOTEISRT whole.in 'KEPT whole kept' 'LEFT'
exit 0
