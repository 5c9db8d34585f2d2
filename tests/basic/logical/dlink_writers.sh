#!/bin/sh
# Writers in processes of their own (each its own task) on one DLINK file,
# with keys they share: every record ends as one writer's last change of
# it left it, the data and sort files pass the checker and the DLINK check
# finds the sort file in step. Then one writer is killed (kill -9) while
# the others run: the rest finish, the checker passes, the DLINK check
# reports at most the record of the killed writer's last operation, and the
# DLINK rebuild puts it right.
# Usage: dlink_writers.sh VELLUM VELLUMCK VELLUMDD TABLE
set -u
vellum=$(realpath "$1")
check=$(realpath "$2")
tool=$(realpath "$3")
table=$(realpath "$4")
dir=$(mktemp -d "${TMPDIR:-/tmp}/vellum-dlinkwriters-XXXXXX") || exit 1
trap 'kill -9 $killed 2>/dev/null; rm -rf "$dir"' EXIT
killed=
cd "$dir" || exit 1
export VELLUM_CONFIG_DIR="$dir"
printf 'CNF 1,1,1,32,,0,1,M,/\nPTN 1,4194304\nDEV D0,1,0,,0,1,0,.\nDEV T0,5,0,0,0,0,0,CON\nIPL 0,255,0,\nEND\n' > IPLINPUT.TXT
fail() { echo "$1"; shift; for f in "$@"; do echo "--- $f"; cat "$f"; done; exit 1; }
"$tool" make "$table" "$dir" || fail "cannot build QKDBD"
printf '%s\n' 'DIRECT "CUSTDAT",6,100,24' 'SORT "CUSTSRT",17,100' | "$vellum" > setup.txt 2>&1
grep -q ERROR setup.txt && fail "setup" setup.txt
mkdir start && cp CUSTDAT CUSTSRT start/

# Writer W makes T changes of the twelve records 000001..000012 (new
# records, updates moving both secondary keys, removals), logging each one
# that succeeded.
cat > writer.in <<'END'
10 W=@W@; T=@T@
20 OPEN (1,OPT="DLINK")"CUSTR"
25 C$="PARIS   OSLO    ROME    LYON    BERLIN  "
30 FOR N=1 TO T
40 I=MOD(N*7+W*13,12)+1
50 K$=STR(I:"000000")
60 C=MOD(N+W,6)
70 IF C=5 THEN GOTO 200
80 R$=K$+"W"+STR(W:"0")+"N"+STR(N:"0000000")+C$(C*8+1,8)
90 WRITE RECORD (1,ERR=300)R$
100 PRINT "LOG ",R$
110 NEXT N
120 PRINT "END"; END
200 REMOVE (1,KEY=K$,ERR=250)
210 PRINT "LOG ",K$," GONE"; GOTO 110
250 IF ERR=11 THEN PRINT "LOG ",K$," GONE"; GOTO 110
300 PRINT "ERROR ",ERR; GOTO 110
RUN
END
cat > dump.in <<'END'
10 OPEN (1)"CUSTDAT"
20 READ RECORD (1,END=40)R$; PRINT "REC ",R$; GOTO 20
40 PRINT "DUMPED"
RUN
END
# Run in a subshell, which becomes the vellum process itself (its pid is
# the writer's).
writer() {
  sed "s/@W@/$1/; s/@T@/$2/" writer.in > "in$1.txt"
  exec "$vellum" < "in$1.txt" > "out$1.txt" 2>&1
}

# The distinct records the findings of a DLINK check name (a key's
# identity: its six digits before the zero padding).
named_records() {
  grep -E '^  (missing key|extra key|key|record)' "$1" | sed -e 's/ points at no record$//' -e 's/ (no secondary key.*$//' \
    -e 's/^  record \([0-9]*\):.*/\1/' -e 's/\(\\00\)*$//' | sed 's/.*\(......\)$/\1/' | sort -u
}

# Three writers to the end.
for w in 1 2 3; do (writer $w 150) & done
wait
for w in 1 2 3; do
  grep -q '^END' "out$w.txt" || fail "writer $w did not end" "out$w.txt"
  grep -q '^ERROR' "out$w.txt" && fail "writer $w had errors" "out$w.txt"
done
"$vellum" < dump.in > dump.txt 2>&1
grep -q DUMPED dump.txt || fail "the data file cannot be read" dump.txt
for i in 1 2 3 4 5 6 7 8 9 10 11 12; do
  id=$(printf '%06d' "$i")
  got=$(grep "REC $id" dump.txt | sed 's/^.*REC //')
  [ -n "$got" ] || got="$id GONE"
  ok=0
  for w in 1 2 3; do
    last=$(grep "LOG $id" "out$w.txt" | tail -1 | sed 's/^.*LOG //')
    [ "$last" = "$got" ] && ok=1
  done
  [ "$ok" = 1 ] || fail "record $id is $got, no writer's last change of it" dump.txt out1.txt out2.txt out3.txt
done
for f in CUSTDAT CUSTSRT; do "$check" "$f" > check.txt 2>&1 || fail "$f fails the checker" check.txt; done
"$check" --dlink . CUSTR > dlink.txt 2>&1 || fail "the DLINK check finds differences" dlink.txt

# One writer killed while two run to the end.
rm -f CUSTDAT CUSTSRT && cp start/CUSTDAT start/CUSTSRT .
(writer 1 1000000) &
killed=$!
(writer 2 150) &
second=$!
(writer 3 150)
wait "$second"
grep -q '^END' out1.txt && fail "the writer to be killed ended first" out1.txt
# A rebuild beside a running writer would lose the keys of its records:
# it is refused while the writer has the files open.
"$check" --dlink-rebuild . CUSTR > busy.txt 2>&1
[ $? -eq 2 ] && grep -q 'in use by another task' busy.txt || fail "a rebuild ran beside a writer" busy.txt
kill -9 "$killed"
wait "$killed" 2>/dev/null
killed=
for w in 2 3; do grep -q '^END' "out$w.txt" || fail "writer $w did not end beside the killed one" "out$w.txt"; done
# The kill may stop an index change half way: the checker names it (3) and
# the next writer finishes it; anything else is damage.
for f in CUSTDAT CUSTSRT; do
  "$check" "$f" > check.txt 2>&1
  rc=$?
  [ "$rc" -eq 0 ] || [ "$rc" -eq 3 ] || fail "$f fails the checker after the kill" check.txt
done
"$check" --dlink . CUSTR > dlink.txt 2>&1
rc=$?
[ "$rc" -le 1 ] || fail "the DLINK check cannot run after the kill" dlink.txt
named_records dlink.txt > named.txt
[ "$(wc -l < named.txt)" -le 1 ] || fail "more than the dying operation's record out of step" dlink.txt named.txt
if [ "$rc" -ne 0 ]; then
  "$check" --dlink-rebuild . CUSTR > rebuild.txt 2>&1 || fail "the rebuild failed" dlink.txt rebuild.txt
  "$check" --dlink . CUSTR > dlink.txt 2>&1 || fail "not clean after the rebuild" rebuild.txt dlink.txt
fi
# The next writer leaves both files and the link sound.
cat > last.in <<'END'
10 OPEN (1,OPT="DLINK")"CUSTR"
20 WRITE RECORD (1)"000012W9N0000001PARIS   "
30 PRINT "LAST"
RUN
END
"$vellum" < last.in > last.txt 2>&1
grep -q 'LAST$' last.txt || fail "the writer after the kill failed" last.txt
for f in CUSTDAT CUSTSRT; do "$check" "$f" > check.txt 2>&1 || fail "$f is not sound after the next writer" check.txt; done
"$check" --dlink . CUSTR > dlink.txt 2>&1 || fail "the link is not in step after the next writer" dlink.txt
exit 0
