#!/bin/sh
# Damaged SORT/DIRECT files, read, checked and rebuilt:
#   - one changed byte that gives a leaf a child, in the classic and the
#     large format: a scan in key order still ends, and vellumck names the
#     damage (exit 1);
#   - a file cut short: a READ RECORD of a record the file no longer holds
#     is error 7, never an empty record; vellumck exits 1;
#   - vellumck --rebuild keeps every record it can read (exit 1 when it had
#     to drop some), keeps the old file as NAME.old, and the result checks
#     sound and reads back; a large-format file too; a file open elsewhere
#     is refused.
# Usage: keyed_damage.sh VELLUM VELLUMCK
set -u
. "$(dirname "$0")/../hang_bound.sh"
vellum=$1
check=$2
dir=$(mktemp -d "${TMPDIR:-/tmp}/vkd-XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
printf 'CNF 1,1,1,32,,0,1,M,/\nPTN 1,4194304\nDEV D0,1,0,,0,0,0,.\nDEV T0,5,0,0,0,0,0,CON\nIPL 0,255,0,\nEND\n' > IPLINPUT.TXT
fail() { echo "$1"; shift; for f in "$@"; do echo "--- $f"; cat "$f"; done; exit 1; }
run() { timeout -s KILL "$hang_seconds" "$vellum" < "$1" > "$2" 2>&1; }
expect_check() {  # exit wanted, then vellumck's arguments
  want=$1
  shift
  "$check" "$@" > ck.txt 2>&1
  rc=$?
  [ "$rc" -eq "$want" ] || fail "vellumck $*: exit $rc, expected $want" ck.txt
}

make_file() {  # $1 the create statement, $2 records
  rm -f DK
  printf '%s\n' "$1" '10 OPEN (1)"DK"' "20 FOR I=1 TO $2" '30 K$=STR(I:"00000000")' \
    '40 WRITE (1,KEY=K$)"REC"+STR(I),I' '50 NEXT I' 'RUN' > make.in
  run make.in make.txt
  grep -q '^!ERROR' make.txt && fail "make" make.txt
  return 0
}

# Reads in key order with a bound: how many, and the errors met.
cat > scan.in <<'END'
10 OPEN (1)"DK"
20 C=0; S=0
30 READ (1,KEY="",DOM=40)
40 READ RECORD (1,END=80,ERR=90)R$
50 S=S+1; IF S>200 THEN PRINT "LOOP"; GOTO 100
60 IF LEN(R$)=0 THEN PRINT "EMPTY ",KEY(1,ERR=65)
65 C=C+1; GOTO 40
80 PRINT "SEQ ",C; GOTO 100
90 PRINT "ERR ",ERR; E=E+1; IF E<20 THEN GOTO 40
100 PRINT "END"
RUN
END

# One changed byte ($2, turned into 2) of a fresh 60-record file made by
# create statement $1: the scan in key order still ends without looping, and
# vellumck exits 1 naming the damage with a line that matches $3 ($4 says
# what is damaged, for the failure messages).
damaged_byte() {
  make_file "$1" 60
  expect_check 0 DK
  printf '\002' | dd of=DK bs=1 seek="$2" conv=notrunc 2>/dev/null
  run scan.in scan.txt
  grep -q '^END' scan.txt || fail "the scan of $4 did not end" scan.txt
  grep -q 'LOOP' scan.txt && fail "the scan of $4 loops" scan.txt
  expect_check 1 DK
  grep -q "$3" ck.txt || fail "$4 is not named" ck.txt
  return 0
}
# A leaf with a child: the byte at 2136 is the child link of entry 6 of
# node 3, a leaf.
damaged_byte 'DIRECT "DK",8,200,40' 2136 'has a child' "the leaf with a child"
# The same in a large-format file: the byte at 28120 is the child link of
# an entry of the leaf at offset 27968; the scan stops there with error 7.
damaged_byte 'DIRECT "DK",8,0,40' 28120 'leaf 27968 has a child' "the large leaf with a child"
# A parent field naming no block (the byte at 27972 is in the parent link
# of that leaf): stepping up through it fails, so it is damage, not the
# stale parent a stopped change leaves.
damaged_byte 'DIRECT "DK",8,0,40' 27972 "names parent .*outside the file's space" "the leaf with a wild parent"

# Cut short: the last records lie past the end.
make_file 'DIRECT "DK",8,200,40' 60
size=$(wc -c < DK)
head -c $((size - 400)) DK > cut && mv cut DK
run scan.in scan.txt
sed 's/^>*//' scan.txt | grep -q '^EMPTY' && fail "a record past the end reads empty" scan.txt
sed 's/^>*//' scan.txt | grep -q '^ERR  *7' || fail "no error 7 for the records past the end" scan.txt
expect_check 1 DK
grep -q 'past the end of the file' ck.txt || fail "the records past the end are not named" ck.txt

# Rebuilt: the records still there are kept, the old file beside.
expect_check 1 --rebuild DK
[ -f DK.old ] || fail "no DK.old" ck.txt
grep -q 'dropped' ck.txt || fail "the dropped keys are not named" ck.txt
expect_check 0 DK
run scan.in scan.txt
kept=$(sed 's/^>*//' scan.txt | sed -n 's/^SEQ *//p' | tr -d ' ')
[ "$kept" -ge 45 ] && [ "$kept" -lt 60 ] || fail "the rebuilt file holds $kept records" scan.txt ck.txt
printf '%s\n' 'OPEN (1)"DK"' 'READ (1,KEY="00000001")A$,V' 'PRINT A$,V' 'WRITE (1,KEY="00000099")"NEW",99' \
  'READ (1,KEY="00000099")A$,V' 'PRINT A$,V' > read.in
run read.in read.txt
grep -q 'REC1 *1' read.txt && grep -q 'NEW *99' read.txt || fail "the rebuilt file does not read back" read.txt
expect_check 2 --rebuild DK  # DK.old is in the way
rm -f DK.old

# A large-format file, and a file another session has open.
rm -f DK DK.old
printf '%s\n' 'DIRECT "DK",8,0,40' '10 OPEN (1)"DK"' '20 FOR I=1 TO 1500' '30 K$=STR(I*7:"00000000")' \
  '40 WRITE (1,KEY=K$)"REC"+STR(I),I' '50 NEXT I' '60 FOR I=1 TO 300' '70 K$=STR(I*21:"00000000")' \
  '80 REMOVE (1,KEY=K$)' '90 NEXT I' 'RUN' > make.in
run make.in make.txt
grep -q '^!ERROR' make.txt && fail "make large" make.txt
expect_check 0 --rebuild DK
expect_check 0 DK
grep -q '1200 keys' ck.txt || fail "the rebuilt large file" ck.txt
printf '%s\n' 'OPEN (1)"DK"' 'READ (1,KEY="00000014")A$,V' 'PRINT A$,V' > read.in
run read.in read.txt
grep -q 'REC2 *2' read.txt || fail "the rebuilt large file does not read back" read.txt
rm -f DK.old
mkfifo hold
{ printf '%s\n' 'OPEN (1)"DK"' 'PRINT "HELD"'; cat hold; } | timeout -s KILL "$hang_seconds" "$vellum" > held.txt 2>&1 &
holder=$!
wait_line held.txt HELD || fail "the holding session did not start" held.txt
expect_check 2 --rebuild DK
grep -q 'busy' ck.txt || fail "the busy file is not named" ck.txt
echo > hold
wait "$holder"
exit 0
