#!/bin/sh
# Two processes on one dictionary: a vellum session includes a format with
# language tables, assigns a value, and loops FORMATINCLUDE OPT="DESC_TBL"
# while the fixture tool rewrites the format over and over, under the
# file's exclusive lock, between two definitions with fresh change stamps.
# Every round sees one whole definition (its data-name count and lengths
# agree, its data name read by name has that length) and keeps the value
# of the data name both definitions have; a round may be refused busy
# (error 0), never anything else; the session ends normally once it has
# seen each definition twice (a loaded machine slows the writer down: the
# rounds are many, and end early).
# Usage: refresh_two_process.sh VELLUM QKDBD_TOOL
set -u
. "$(dirname "$0")/../hang_bound.sh"
vellum=$(realpath "$1")
tool=$(realpath "$2")
dir=$(mktemp -d "${TMPDIR:-/tmp}/vellum-refresh2-XXXXXX") || exit 1
writer=0
cleanup() {
  rm -f "$dir/run"
  [ "$writer" -ne 0 ] && wait "$writer" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
cd "$dir" || exit 1
export VELLUM_CONFIG_DIR="$dir"
printf 'CNF 1,1,1,32,,0,1,M,/\nPTN 1,4194304\nDEV D0,1,0,,0,1,0,.\nDEV T0,5,0,0,0,0,0,CON\nIPL 0,255,0,\nEND\n' > IPLINPUT.TXT
fail() { echo "$1"; shift; for f in "$@"; do echo "--- $f"; cat "$f"; done; exit 1; }

# Version 1: NAME and P02-P06 of 3 bytes; version 2: NAME and Q02-Q09 of
# 5 bytes. Each has a language table of its own width.
version() {
  echo "file direct 96"
  echo "format LMIX"
  echo "  language L"
  echo "  name NAME length=4"
  i=2
  while [ "$i" -le "$2" ]; do
    echo "  name $1$(printf %02d "$i") length=$3"
    i=$((i + 1))
  done
  printf '  section 5 0100%s\n' "$(printf "%0$(( $2 * 2 ))d" 0 | tr 0 "$4")"
  echo "end"
  echo "format QKSV"
  echo "  name LANGUAGE-SUFFIX length=1"
  echo "end"
}
version P 6 3 5 > v1.table
version Q 9 5 6 > v2.table
"$tool" build v1.table "$dir" || fail "cannot build QKDBD"

cat > session.in <<'END'
10 FORMATINCLUDE #QKSV
20 LET #QKSV.LANGUAGE-SUFFIX="1"
30 FORMATINCLUDE #LMIX
40 LET #LMIX.NAME="KEEP"
50 LET W=0,B=0,S1=0,S2=0,M=0
60 SETERR 300
70 FOR R=1 TO 1500
75 WAIT .1
76 SYSTEM "echo >>rounds"
77 SETERR 300
80 FORMATINCLUDE #LMIX,OPT="DESC_TBL"
90 LET C=NUM(ATR("#LMIX",0,0)),L=3,N$="#LMIX.P02",X$=""
100 IF C=9 THEN LET L=5,N$="#LMIX.Q02"
110 IF C<>6 AND C<>9 THEN LET X$="COUNT"
120 FOR K=2 TO C
130 IF NUM(ATR("#LMIX",K,1))<>L THEN LET X$="LENGTH"
140 NEXT K
150 IF LEN(FMD(N$))<>L THEN LET X$="NAMED"
160 IF #LMIX.NAME<>"KEEP" THEN LET X$="VALUE"
170 IF X$<>"" THEN PRINT "ROUND "+STR(R)+" MIXED "+X$+" "+STR(C); LET M=M+1
180 IF X$="" THEN LET W=W+1
190 IF X$="" AND C=6 THEN LET S1=S1+1
200 IF X$="" AND C=9 THEN LET S2=S2+1
205 IF R>=10 AND S1>=2 AND S2>=2 THEN GOTO 220
210 NEXT R
220 PRINT "WHOLE "+STR(W)+" MIXED "+STR(M)+" BUSY "+STR(B)+" V1 "+STR(S1)+" V2 "+STR(S2)+" END"
230 END
300 IF ERR=0 THEN LET B=B+1; GOTO 210
310 PRINT "ROUND "+STR(R)+" ERROR "+STR(ERR); LET M=M+1; GOTO 210
RUN
END

# The writer: bounded, and it stops by itself once the session is done.
# It starts once the session has begun its first round (each round adds a
# line to "rounds"): the rounds, not the first include, race it; each
# rewrite then waits for the session's next round. When the session ends,
# the script adds a line of its own, so a writer waiting for a round goes
# on and finds "run" gone.
touch run rounds
(
  wait_lines rounds 0 || { echo "the session never started"; exit 1; }
  n=0
  while [ -e run ] && [ "$n" -lt 2000 ]; do
    # The session's reads may keep the writer out for a while: busy is
    # allowed to it too.
    if ! "$tool" replace "v$((n % 2 + 1)).table" "$dir" --stamp-now 2> tool.txt; then
      grep -q "cannot lock" tool.txt || { cat tool.txt; exit 1; }
    fi
    n=$((n + 1))
    # The next rewrite waits until the session has begun a round since
    # this one (each round adds a line to "rounds"): every definition
    # written meets at least one round.
    # The script removes "run" before it adds its own line, so a count
    # taken after that line finds "run" gone.
    seen=$(wc -l < rounds)
    [ -e run ] || break
    wait_lines rounds "$seen" || { echo "the session began no round"; exit 1; }
  done
) > writer.txt 2>&1 &
writer=$!

"$vellum" < session.in > session.txt 2>&1
rc=$?
rm -f run
echo >> rounds
wait "$writer"
wrc=$?
writer=0
[ "$rc" -eq 0 ] || fail "the session ended with $rc" session.txt
[ "$wrc" -eq 0 ] || fail "the writer failed" writer.txt
grep -q 'MIXED 0 ' session.txt || fail "a round saw a mixed definition or an error" session.txt
grep -q 'WHOLE ' session.txt || fail "the session did not finish its rounds" session.txt
grep -q 'WHOLE 0 ' session.txt && fail "no round saw a whole definition" session.txt
grep -q 'ERROR\|Sanitizer\|runtime error' session.txt && fail "the session reported an error" session.txt
# Both definitions were seen: the refreshes followed the writer.
grep -q ' V1 0 \| V2 0 ' session.txt && fail "the rounds saw only one definition" session.txt
grep WHOLE session.txt
exit 0
