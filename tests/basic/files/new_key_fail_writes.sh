#!/bin/sh
# A write the disk refuses (EIO) at each point k of a batch of new keys
# (VELLUM_TEST_FAIL_WRITE=k), for k = 1, 2, ... until the batch runs
# through. The refused WRITE reports its error, and the failing process
# leaves the file sound at once: vellumck exits 0 (no change left marked
# for the next writer), the keys acknowledged before are all there, the
# refused key is not, and a key-order scan gives them once each, in order.
# VELLUM_SWEEP_EVERY=k refuses every k-th write only (sweep_points.sh).
# Usage: new_key_fail_writes.sh VELLUM VELLUMCK KIND   (direct, large, sort)
set -u
. "$(dirname "$0")/../hang_bound.sh"
. "$(dirname "$0")/../sweep_points.sh"
vellum=$(realpath "$1")
check=$(realpath "$2")
kind=$3
dir=$(mktemp -d "${TMPDIR:-/tmp}/vnk-XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
printf 'CNF 1,1,1,32,,0,1,M,/\nPTN 1,4194304\nDEV D0,1,0,,0,0,0,.\nDEV T0,5,0,0,0,0,0,CON\nIPL 0,255,0,\nEND\n' > IPLINPUT.TXT
fail() { echo "$1"; shift; for f in "$@"; do echo "--- $f"; cat "$f"; done; exit 1; }

case $kind in
  direct) create='DIRECT "KK",8,500,40'; write='WRITE (1,KEY=K$,ERR=90)K$,I'; read='READ' ;;
  large) create='DIRECT "KK",8,0,40'; write='WRITE (1,KEY=K$,ERR=90)K$,I'; read='READ' ;;
  sort) create='SORT "KK",8,500'; write='WRITE (1,KEY=K$,ERR=90)'; read='READ RECORD' ;;
  *) echo "unknown kind $kind"; exit 1 ;;
esac
key='K$=STR(MOD(I*7919,99999989):"00000000")'

# 60 keys to start with; the batch adds 12 more.
cat > fill.in <<END
$create
10 OPEN (1)"KK"
20 FOR I=1 TO 60
30 $key
40 $(echo "$write" | sed 's/,ERR=90//')
50 NEXT I
RUN
END
"$vellum" < fill.in > fill.txt 2>&1 || fail "fill: rc=$?" fill.txt
grep -q ERROR fill.txt && fail "fill" fill.txt
cp KK KK.start

cat > batch.in <<END
10 OPEN (1)"KK"
20 FOR I=61 TO 72
30 $key
40 $write
50 PRINT "OK ",I
60 NEXT I
70 PRINT "DONE"; END
90 PRINT "REFUSED ",I,ERR; END
RUN
END

# Every key from 1 to LAST reads by key, none above it does, and the scan
# gives exactly LAST keys in ascending order.
cat > state.in <<END
10 OPEN (1)"KK"; C=0; P\$=""; B=0
20 FOR I=1 TO 100
30 $key
40 $read (1,KEY=K\$,DOM=60)A\$
50 IF I>L THEN B=B+1
55 GOTO 70
60 IF I<=L THEN B=B+1
70 NEXT I
80 READ (1,KEY="",DOM=90)
90 $read (1,END=120)A\$
100 IF A\$(1,8)<=P\$ THEN B=B+1
110 P\$=A\$(1,8); C=C+1; IF C<1000 THEN GOTO 90
120 PRINT "COUNT ",C," BAD ",B
END
k=1
while :; do
  cp KK.start KK
  timeout -s KILL "$hang_seconds" env "VELLUM_TEST_FAIL_WRITE=$k" "$vellum" < batch.in > run.txt 2>&1 ||
    fail "$kind k=$k: rc=$?" run.txt
  last=$(grep -ao 'OK  *[0-9]*' run.txt | tail -1 | tr -dc '0-9')
  [ -n "$last" ] || last=60
  if ! grep -q DONE run.txt; then
    grep -q REFUSED run.txt || fail "$kind k=$k: no outcome" run.txt
  fi
  "$check" KK > check.txt 2>&1 || fail "$kind k=$k: vellumck exits $? after the refused write" run.txt check.txt
  { echo "5 L=$last"; cat state.in; echo RUN; } > state.run
  timeout -s KILL "$hang_seconds" "$vellum" < state.run > state.txt 2>&1
  grep -q "COUNT  *$last BAD  *0" state.txt || fail "$kind k=$k: the file does not hold keys 1-$last" run.txt state.txt
  grep -q DONE run.txt && break
  k=$((k + sweep_every))
  [ "$k" -le 2000 ] || fail "$kind: never ran through" run.txt
done
echo "$kind: $k points"
exit 0
