#!/bin/sh
# Record images through a journaling session. On a DIRECT file: an insert
# ("IN"), a rewrite with its before image ("WR"), a rewrite with the same
# content (no record), DOM= on an existing key (its branch, no change), a
# write by the current key ('W'), OPT="LOCK" (0x80 and its text) and a
# REMOVE ("RM" with the record as it was). On an INDEXED file: a write by
# IND= ('V') and by the next position ('U'), an empty before image left
# out. On a SORT file: the key only, and an existing key no record. A
# body ends with the extension: channel letter, SIZ= length, the name and
# its length (29: the temporary folder's name has a fixed length). On a
# text file: the bytes a write overwrites, none at the end of the file,
# and a rewrite at IND=0. On an MSORT file the driver's before-image read
# (operation 29) gives the key from the record itself: "IN", "WR" with the
# record as it was, "RM". On a PROGRAM file written with SIZ=: the bytes
# the write replaces, none past the end, untrimmed.
# Usage: image_session.sh VELLUM JOURNAL_DUMP
set -u
. "$(dirname "$0")/../hang_bound.sh"
vellum=$1
dump=$2
dir=$(mktemp -d "${TMPDIR:-/tmp}/vellum-image-XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
printf 'CNF 1,1,1,32,,0,1,M,/\nPTN 1,4194304\nPRM JOURNALING,0,,0,0,0\nDEV D0,1,0,,0,1,0,.\nDEV T0,5,0,0,0,0,0,CON\nIPL 0,255,0,\nEND\n' > IPLINPUT.TXT
cat > session.in <<'END'
DIRECT "DI",6,50,20
INDEXED "IX",10,12
SORT "SO",8,0
10 OPEN (1)"DI"
20 WRITE (1,KEY="A1")"one"
30 WRITE (1,KEY="A1")"two"
40 WRITE (1,KEY="A1")"two"
50 WRITE (1,KEY="A1",DOM=70)"dom"
60 PRINT "NO DOM"
70 READ (1,KEY="A1")R$; PRINT "A1: ",R$
80 EXTRACT (1,KEY="A1")R$; WRITE (1)"three"
90 WRITE (1,KEY="B2",OPT="LOCK")"four"
100 REMOVE (1,KEY="A1")
110 READ (1,KEY="A1",DOM=120)R$; PRINT "A1 STILL THERE"
120 OPEN (2)"IX"
130 WRITE (2,IND=3)"r3"
140 WRITE (2)"r4"
150 WRITE (2,IND=3)"r3x"
160 READ (2,IND=4)R$; PRINT "IND 4: ",R$
170 OPEN (3)"SO"
180 WRITE (3,KEY="S1")
190 WRITE (3,KEY="S1")
200 REMOVE (3,KEY="S1")
205 TEXT "TX"
206 OPEN (4,OPT="TEXT")"TX"; WRITE (4)"abc"; WRITE (4)"de"
207 WRITE (4,IND=0)"XY"
208 MSORT "MP",[1:4],12,20
209 OPEN (5)"MP"; WRITE (5)"k001one"; WRITE (5)"k001two"; REMOVE (5,KEY="k001")
211 PROGRAM "PG",100
212 OPEN (6)"PG"; WRITE RECORD (6,SIZ=4)"abcd"; WRITE RECORD (6,IND=0,SIZ=2)"wx"
210 PRINT "DONE"
RUN
END
timeout -s KILL "$hang_seconds" "$vellum" < session.in > session.txt 2>&1
rc=$?
if [ "$rc" -ne 0 ] || ! grep -q DONE session.txt || grep -q -e ERROR -e "NO DOM" -e STILL session.txt; then
  echo "session: rc=$rc"; cat session.txt; exit 1
fi
lang=$(printf 'C:%s' "$dir" | sed 's|/|\\\\5c|g')
# A record ends with the length of its file's name, which holds the
# folder's: the byte must be that length ("C:", the folder, "\" and two
# letters), shown as LEN, so that the records do not depend on $TMPDIR.
n=$((${#dir} + 5))
if [ "$n" -gt 32 ] && [ "$n" -lt 127 ] && [ "$n" -ne 92 ] && [ "$n" -ne 124 ]; then
  len=$(printf "\\$(printf %03o "$n")")
else
  len=$(printf '\\%02x' "$n")
fi
SUF="\\00$len|"
export SUF
"$dump" Journal | sed "s|$lang|DIR|g" | grep -v -e '^LO' -e '^TB' -e '^C[DIS] ' |
  awk 'BEGIN { s = ENVIRON["SUF"] } { n = length($0); m = length(s); if (n >= m && substr($0, n - m + 1) == s) $0 = substr($0, 1, n - m) "\\00LEN|"; print }' > got.txt ||
  { cat got.txt; exit 1; }
if [ -n "${IMAGE_SESSION_SHOW:-}" ]; then cat session.txt got.txt; fi
cat > expected.txt <<'END'
IN 1 20  |T\00\00\00\00\00\02\00\08A1one\8a\00\00\00DIR\5cDI\00LEN|
WR 1 30  |T\00\00\00\00\00\02\00\08A1two\8a\00\06one\8a\00\00\00DIR\5cDI\00LEN|
WR 1 80  |W\00\00\00\00\00\02\00\0aA1three\8a\00\06two\8a\00\00\00DIR\5cDI\00LEN|
IN 1 90  |\d4\00\00\00\00\00\02LOCK\00\00\09B2four\8a\00\00\00DIR\5cDI\00LEN|
RM 1 100  |T\00\00\00\00\00\02\00\04A1\00\08three\8a\00\00\00DIR\5cDI\00LEN|
WR 2 130  |V\00\00\00\00\00\03\00\05r3\8a\00\00\00DIR\5cIX\00LEN|
WR 2 140  |U\00\00\00\00\00\04\00\05r4\8a\00\00\00DIR\5cIX\00LEN|
WR 2 150  |V\00\00\00\00\00\03\00\06r3x\8a\00\05r3\8a\00\00\00DIR\5cIX\00LEN|
IN 3 180  |T\00\00\00\00\00\02\00\04S1\00\00\00DIR\5cSO\00LEN|
RM 3 200  |T\00\00\00\00\00\02\00\04S1\00\00\00DIR\5cSO\00LEN|
CX 65534 205  |\00\00DIR\5cTX|
WR 4 206  |U\00\00\00\00\00\00\00\07abc\0d\0aT\fd\e8DIR\5cTX\00LEN|
WR 4 206  |U\00\00\00\00\00\05\00\06de\0d\0aT\fd\e8DIR\5cTX\00LEN|
WR 4 207  |V\00\00\00\00\00\00\00\06XY\0d\0a\00\06abc\0dT\fd\e8DIR\5cTX\00LEN|
CM 65534 208  |\00\00\00\0c\00\00\00\14\04\00DIR\5cMP\000\00\00\00\00\00\00\00\00\00\00\00\00\00\00\00\00\00\00\00U\01\00\00\01\04A\00\00\00|
IN 5 209  |T\00\00\00\00\00\04\00\0ek001k001one\8a\00\00\00DIR\5cMP\00LEN|
WR 5 209  |T\00\00\00\00\00\04\00\0ek001k001two\8a\00\0ak001one\8a\00\00\00DIR\5cMP\00LEN|
RM 5 209  |T\00\00\00\00\00\04\00\06k001\00\0ak001two\8a\00\00\00DIR\5cMP\00LEN|
CP 65534 211  |\00\00\02\00\00\00DIR\5cPG|
WR 6 212  |U\00\00\00\00\00\00\00\06abcdI\02\00DIR\5cPG\00LEN|
WR 6 212  |V\00\00\00\00\00\00\00\04wx\00\04abI\02\00DIR\5cPG\00LEN|
TC 65533 1  ||
LC 65533 1  ||
END
if ! cmp -s got.txt expected.txt; then
  echo "journal records differ"; diff expected.txt got.txt; exit 1
fi
exit 0
