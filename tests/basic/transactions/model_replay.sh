#!/bin/sh
# The transaction model (model.bas: random changes to five kinds of file
# beside a model in arrays, COMMIT or ROLLBACK at random) in a journaling
# session, then its journal replayed: the record images ("WR", "IN", "RM",
# the restores of ROLLBACK and the removes of COMMIT among them), turned
# into statements by journal_dump --basic, replayed by a session without
# logging onto new files of the same kinds give the final files' records.
# Usage: model_replay.sh VELLUM JOURNAL_DUMP
set -u
. "$(dirname "$0")/../hang_bound.sh"
vellum=$1
dump=$2
src=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d "${TMPDIR:-/tmp}/vellum-txmodel-XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
export VELLUM_CONFIG_DIR="$dir"
ipl() {
  printf 'CNF 1,1,1,32,,0,1,M,/\nPTN 1,4194304\n%bDEV D0,1,0,,0,1,0,.\nDEV T0,5,0,0,0,0,0,CON\nIPL 0,255,0,\nEND\n' "$1" > IPLINPUT.TXT
}
fail() { echo "$1"; shift; for f in "$@"; do echo "--- $f"; head -c 20000 "$f"; done; exit 1; }

# One session on its input: it must end with its last line's mismatch
# count 0 and no error.
run() {
  timeout -s KILL "$(hang 300)" "$vellum" < "$1.in" > "$1.txt" 2>&1
  rc=$?
  [ "$rc" -eq 0 ] || fail "$1 session: rc=$rc" "$1.txt"
  grep -q "mismatches  *0$" "$1.txt" || fail "$1 session" "$1.txt"
  grep -q ERROR "$1.txt" && fail "$1 session" "$1.txt"
}

ipl 'PRM JOURNALING,0,,0,0,0\n'
cp "$src/model.bas" model.in
run model
grep -q "changes  *[1-9]" model.txt || fail "model session made no changes" model.txt

"$dump" --basic Journal 4 5 > replay.bas 2> dump.err || fail "journal_dump" dump.err replay.bas
[ "$(wc -l < replay.bas)" -gt 100 ] || fail "too few images" replay.bas

# The replay: no logging, the same channels on new files, then each final
# file beside its replay.
ipl ''
{ cat <<'END'
DIRECT "RDI",3,24,40; SORT "RSO",3,40; INDEXED "RIX",20,30
SISAM "RSP",[1:3],24,60; MSORT "RMP","BYKEY":[1:3],24,60
10 OPEN (1)"RDI"; OPEN (2)"RSO"; OPEN (3)"RIX"; OPEN (4)"RSP"; OPEN (5)"RMP"
END
cat replay.bas
cat <<'END'
60000 OPEN (11)"DI"; OPEN (12)"SO"; OPEN (13)"IX"; OPEN (14)"SP"; OPEN (15)"MP"; E=0
60010 FOR I=0 TO 19; K$="K"+STR(I:"00")
60020 FOR D=1 TO 5; IF D=3 THEN GOTO 60050
60022 IF D<>2 THEN GOTO 60030
60024 A$="-"; B$="-"; READ (2,KEY=K$,DOM=60026); A$="y"
60026 READ (12,KEY=K$,DOM=60045); B$="y"; GOTO 60045
60030 A$="-"; B$="-"; READ (D,KEY=K$,DOM=60040)A$
60040 READ (D+10,KEY=K$,DOM=60045)B$
60045 IF A$<>B$ THEN E=E+1; PRINT D," ",K$,": [",A$,"] not [",B$,"]"
60050 NEXT D
60060 READ (3,IND=I)A$; READ (13,IND=I)B$
60070 IF A$<>B$ THEN E=E+1; PRINT "IX ",I,": [",A$,"] not [",B$,"]"
60080 NEXT I
60090 FOR D=4 TO 5; READ (D,KEY="A",DOM=60100)
60100 READ (D+10,KEY="A",DOM=60110)
60110 B$="-"; READ (D+10,END=60120)B$
60120 A$="-"; READ (D,END=60130)A$
60130 IF A$<>B$ THEN E=E+1; PRINT D,": [",A$,"] not [",B$,"]"
60140 IF A$<>"-" THEN GOTO 60110
60150 NEXT D
60160 PRINT "replay mismatches ",E
RUN
END
} > replay.in
run replay
exit 0
