#!/bin/sh
# Damaged keyed files of every kind: a file of 60 records is cut short at a
# table of lengths, or has one byte changed at a table of offsets (every
# STRIDE-th byte, each byte turned into 2 and into its complement). For each
# damaged copy a session scans it in key order (a step bound catches a
# loop) and reads every key; vellumck then checks it. Records are read
# whole: a changed byte among their fields (a field's terminator, a digit)
# leaves a record the file still holds, which no check can tell from one
# written with those bytes. So does a key byte changed into another key
# that keeps the order: the record is still held, under that key; a key
# the scan no longer meets (or whose KEY( failed) is therefore not counted
# unreadable by key. A
# read may fail with an error (7 for what only damage causes), but never
# loops or hangs, and vellumck never exits 0 or 3 on a file from which a
# record it held can no longer be read.
# Usage: damage_table.sh VELLUM VELLUMCK KIND STRIDE
#   KIND: direct, large, sort, sisam, msort
set -u
. "$(dirname "$0")/../hang_bound.sh"
vellum=$1
check=$2
kind=$3
stride=$4
dir=$(mktemp -d "${TMPDIR:-/tmp}/vdt-XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
printf 'CNF 1,1,1,32,,0,1,M,/\nPTN 1,4194304\nDEV D0,1,0,,0,0,0,.\nDEV T0,5,0,0,0,0,0,CON\nIPL 0,255,0,\nEND\n' > IPLINPUT.TXT

n=60
key='K$=STR(I:"00000000")'
case $kind in
  direct) create='DIRECT "DK",8,200,40'; write='WRITE (1,KEY=K$)"REC"+STR(I),I'; byk='READ RECORD (1,KEY=K$,DOM=9000,ERR=9100)A$'
          scan='READ RECORD (1,END=80,ERR=90)A$' ;;
  large) create='DIRECT "DK",8,0,40'; write='WRITE (1,KEY=K$)"REC"+STR(I),I'; byk='READ RECORD (1,KEY=K$,DOM=9000,ERR=9100)A$'
         scan='READ RECORD (1,END=80,ERR=90)A$' ;;
  sort) create='SORT "DK",8,200'; write='WRITE (1,KEY=K$)'; byk='READ RECORD (1,KEY=K$,DOM=9000,ERR=9100)A$'
        scan='READ RECORD (1,END=80,ERR=90)A$' ;;
  sisam) create='SISAM "DK",[1:8],200,40'; write='WRITE (1)K$+"REC"+STR(I)'; byk='READ RECORD (1,KEY=K$,DOM=9000,ERR=9100)A$'
         scan='READ RECORD (1,END=80,ERR=90)A$' ;;
  msort) create='MSORT "DK",[1:8],200,40'; write='WRITE (1)K$+"REC"+STR(I)'; byk='READ RECORD (1,KEY=K$,DOM=9000,ERR=9100)A$'
         scan='READ RECORD (1,END=80,ERR=90)A$' ;;
  *) echo "unknown kind $kind"; exit 1 ;;
esac

printf '%s\n' "$create" '10 OPEN (1)"DK"' "20 FOR I=1 TO $n" "30 $key" "40 $write" '50 NEXT I' 'RUN' > make.in
timeout -s KILL "$hang_seconds" "$vellum" < make.in > make.txt 2>&1
if grep -q '^!ERROR' make.txt; then cat make.txt; exit 1; fi
data=DK
[ -f DK.dat ] && data=DK.dat
cp DK index.img
[ -f DK.dat ] && cp DK.dat data.img

# The reading session: a scan with a bound, then every key by itself.
cat > read.in <<END
10 OPEN (1,ERR=95)"DK"
20 C=0; S=0; S\$=""
30 READ (1,KEY="",DOM=40,ERR=90)
40 K0\$=KEY(1,END=80,ERR=42); GOTO 45
42 K0\$=""
45 $scan
50 S=S+1; IF S>$((n + 20)) THEN PRINT "LOOP"; GOTO 100
55 S\$=S\$+K0\$
60 C=C+1; GOTO 40
80 PRINT "SEQ ",C; GOTO 100
90 PRINT "SCANERR ",ERR; GOTO 100
95 PRINT "OPENERR ",ERR; STOP
100 U=0
110 FOR I=1 TO $n
120 $key
130 $byk
140 NEXT I
150 PRINT "UNREADABLE ",U
160 STOP
9000 IF POS(K\$=S\$,8)=0 THEN GOTO 140
9010 U=U+1; GOTO 140
9100 U=U+1; GOTO 140
RUN
END

cases=0
failed=0
# One damaged copy, already in place: $1 describes it.
judge() {
  cases=$((cases + 1))
  timeout -s KILL "$hang_seconds" "$vellum" < read.in > read.txt 2>&1
  rc=$?
  out=$(sed 's/^>*//' read.txt)
  problem=""
  [ "$rc" -eq 137 ] && problem="the session hung"
  echo "$out" | grep -q '^LOOP' && problem="the scan loops"
  unread=$(echo "$out" | sed -n 's/^UNREADABLE *//p' | tr -d ' ')
  seq=$(echo "$out" | sed -n 's/^SEQ *//p' | tr -d ' ')
  lost=0
  if echo "$out" | grep -q '^OPENERR'; then
    lost=1
  else
    [ -z "$unread" ] && problem="${problem:-the session did not end}"
    [ -n "$unread" ] && [ "$unread" -gt 0 ] && lost=1
    [ -z "$seq" ] || [ "$seq" -lt "$n" ] && lost=1
  fi
  "$check" DK > ck.txt 2>&1
  crc=$?
  if [ "$lost" -eq 1 ] && { [ "$crc" -eq 0 ] || [ "$crc" -eq 3 ]; }; then
    problem="${problem:+$problem; }vellumck exits $crc while records cannot be read (seq ${seq:-none}, unreadable ${unread:-?})"
  fi
  if [ -n "$problem" ]; then
    failed=$((failed + 1))
    [ "$failed" -le 10 ] && echo "$1: $problem"
  fi
}

restore() {
  cp index.img DK
  [ -f data.img ] && cp data.img DK.dat
  return 0
}

size=$(wc -c < "$data")
# Cut short: the data file (the file itself for classic kinds).
for cut in 1 40 512 1024 $((size / 2)) $((size - 1024)) $((size - 100)) $((size - 1)); do
  [ "$cut" -gt 0 ] && [ "$cut" -lt "$size" ] || continue
  restore
  if [ "$data" = DK.dat ]; then head -c "$cut" data.img > DK.dat; else head -c "$cut" index.img > DK; fi
  judge "$data cut to $cut bytes"
done
# One byte changed, in the index file.
isize=$(wc -c < index.img)
at=0
while [ "$at" -lt "$isize" ]; do
  for how in two complement; do
    restore
    old=$(od -An -tu1 -j "$at" -N1 index.img | tr -d ' ')
    if [ "$how" = two ]; then new=2; else new=$((255 - old)); fi
    [ "$new" -eq "$old" ] && continue
    printf "$(printf '\\%03o' "$new")" | dd of=DK bs=1 seek="$at" conv=notrunc 2>/dev/null
    judge "index byte $at changed from $old to $new"
  done
  at=$((at + stride))
done
# And in the data file of a pair.
if [ -f data.img ]; then
  dsize=$(wc -c < data.img)
  at=0
  while [ "$at" -lt "$dsize" ]; do
    restore
    old=$(od -An -tu1 -j "$at" -N1 data.img | tr -d ' ')
    new=$((255 - old))
    printf "$(printf '\\%03o' "$new")" | dd of=DK.dat bs=1 seek="$at" conv=notrunc 2>/dev/null
    judge "data byte $at changed from $old to $new"
    at=$((at + stride))
  done
fi
echo "damage table, $kind: $cases damaged files, $failed failed"
[ "$failed" -eq 0 ]
