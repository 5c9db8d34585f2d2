#!/bin/sh
# Kill points of a keyed file of one kind: a session fills the file, then a
# batch of new keys (inserts, balances, splits) and removals (merges) is
# killed at its k-th file write (VELLUM_TEST_KILL_AT_WRITE), for k from 1
# on in steps of STEP, up to LAST writes or the batch's end. After each kill:
#   - vellumck exits 0 or 3 (a change stopped and left to the next
#     writer), never 1;
#   - a key-order scan gives every key once, ascending, and ends (a step
#     bound catches a loop), and every acknowledged key reads back;
#   - the next writer changes the file; vellumck then exits 0 and the scan
#     still holds.
# Then ROUNDS rounds of a writer killed with SIGKILL after a random number of
# acknowledged operations (read from its output through a FIFO), with the
# same checks. Prints the figures: points tried, points that failed.
# Usage: kill_sweep.sh VELLUM VELLUMCK KIND STEP LAST ROUNDS
#   KIND: direct, large, sort, indexed, sisam, msort
set -u
. "$(dirname "$0")/../hang_bound.sh"
vellum=$1
check=$2
kind=$3
step=$4
last=$5
rounds=$6
dir=$(mktemp -d "${TMPDIR:-/tmp}/vks-XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
printf 'CNF 1,1,1,32,,0,1,M,/\nPTN 1,4194304\nDEV D0,1,0,,0,0,0,.\nDEV T0,5,0,0,0,0,0,CON\nIPL 0,255,0,\nEND\n' > IPLINPUT.TXT

base=300   # keys the file starts with
batch=90   # new keys, then as many removals
key='K$=STR(MOD(I*7919,99999989):"00000000")'
# What differs between the kinds: create, write, read by key (to line 9000
# when missing), the scan's read and its key, remove.
case $kind in
  direct) create='DIRECT "KK",8,5000,40' ;;
  large) create='DIRECT "KK",8,0,40' ;;
  sort) create='SORT "KK",8,5000' ;;
  indexed) create='INDEXED "KK",5000,40' ;;
  sisam) create='SISAM "KK",[1:8],5000,40' ;;
  msort) create='MSORT "KK",[1:8],5000,40' ;;
  *) echo "unknown kind $kind"; exit 1 ;;
esac
case $kind in
  direct|large)
    write='WRITE (1,KEY=K$)K$,I'; byk='READ (1,KEY=K$,DOM=9000)A$,V'; scan='READ (1,END=80,ERR=90)A$,V'
    remove='REMOVE (1,KEY=K$)' ;;
  sort)
    write='WRITE (1,KEY=K$)'; byk='READ RECORD (1,KEY=K$,DOM=9000)A$'; scan='READ RECORD (1,END=80,ERR=90)A$'
    remove='REMOVE (1,KEY=K$)' ;;
  indexed)
    write='WRITE (1,IND=I)K$,I'; byk='READ (1,IND=I,ERR=9000)A$,V'; scan='READ (1,END=80,ERR=90)A$,V'
    remove='WRITE (1,IND=I)"",0' ;;
  sisam|msort)
    write='WRITE (1)K$+STR(I:"00000")'; byk='READ (1,KEY=K$,DOM=9000)A$'; scan='READ (1,END=80,ERR=90)A$'
    remove='REMOVE (1,KEY=K$)' ;;
esac

run() {  # $1 input file, $2 output file; the exit status of vellum
  timeout -s KILL "$hang_seconds" "$vellum" < "$1" > "$2" 2>&1
}

cat > make.in <<END
$create
10 OPEN (1)"KK"
20 FOR I=1 TO $base
30 $key
40 $write
50 NEXT I
60 CLOSE (1)
RUN
END
run make.in make.txt
if grep -q ERROR make.txt; then cat make.txt; exit 1; fi
cp KK base.img
[ -f KK.dat ] && cp KK.dat base.dat

# The batch: inserts, then removals of every third key of the start; each
# acknowledged by a line.
cat > batch.in <<END
10 OPEN (1)"KK"
20 FOR I=$((base + 1)) TO $((base + batch))
30 $key
40 $write
50 PRINT "I ",I
60 NEXT I
70 FOR J=1 TO $batch
80 I=J*3; $key
90 $remove
100 PRINT "R ",I
110 NEXT J
120 PRINT "DONE"
RUN
END

# The check of a file left by a kill after $1 inserts and $2 removals were
# acknowledged: the scan (count, order, a bound of steps) and the reads by
# key; the key of the operation in flight may be there or not.
check_session() {
  ins=$1
  rem=$2
  bound=$((base + batch + 50))
  order_line='65 IF A$<=P$ THEN PRINT "ORDER ",A$'
  if [ "$kind" = indexed ]; then
    order_line='65 REM records in number order'
    bound=5100
    scan_lines="30 READ (1,IND=0,ERR=90)A\$,V; GOTO 55"
  else
    scan_lines="30 READ (1,KEY=\"\",DOM=40)"
  fi
  cat > check.in <<END
10 OPEN (1)"KK"
20 C=0; P\$=""; S=0
$scan_lines
40 $scan
55 S=S+1; IF S>$bound THEN PRINT "LOOP"; GOTO 100
60 IF LEN(A\$)>8 THEN A\$=A\$(1,8)
$order_line
70 IF A\$<>"" THEN C=C+1
75 P\$=A\$; GOTO 40
80 PRINT "SEQ ",C; GOTO 100
90 PRINT "SCANERR ",ERR
100 FOR I=1 TO $((base + ins))
110 IF I<=$((3 * rem)) AND MOD(I,3)=0 THEN GOTO 150
120 IF I=$((base + ins + 1)) OR I=$((3 * rem + 3)) THEN GOTO 150
130 $key
140 $byk
145 IF LEN(A\$)>8 THEN A\$=A\$(1,8)
146 IF A\$<>K\$ THEN PRINT "WRONG ",I
150 NEXT I
160 PRINT "CHECKED"
170 STOP
9000 PRINT "MISSING ",I; GOTO 150
RUN
END
  run check.in check.txt
}

# The count the scan may give: $1 inserts, $2 removals acknowledged.
count_ok() {
  c=$(sed 's/^>*//' check.txt | sed -n 's/^SEQ *//p' | tr -d ' ')
  want=$((base + $1 - $2))
  [ -n "$c" ] && [ "$c" -ge $((want - 1)) ] && [ "$c" -le $((want + 1)) ]
}

problem=""
note() { problem="$problem$1; "; }

# The checks after a kill; $1 the batch's output.
after_kill() {
  problem=""
  ins=$(sed 's/^>*//' "$1" | grep -c '^I ')
  rem=$(sed 's/^>*//' "$1" | grep -c '^R ')
  "$check" KK > ck.txt 2>&1
  rc=$?
  [ "$rc" -eq 0 ] || [ "$rc" -eq 3 ] || note "vellumck after the kill: exit $rc ($(grep -E 'damage:|stopped:' ck.txt | head -3 | tr '\n' ' '))"
  check_session "$ins" "$rem"
  bad=$(sed 's/^>*//' check.txt | grep -E '^(ORDER|LOOP|SCANERR|MISSING|WRONG|!ERROR)' | head -3 | tr '\n' ' ')
  [ -n "$bad" ] && note "reader: $bad"
  grep -q CHECKED check.txt || note "reader: the check did not end"
  [ "$kind" = indexed ] || count_ok "$ins" "$rem" || note "reader: $(grep SEQ check.txt) for $((base + ins - rem)) keys"
  # The next writer.
  cat > next.in <<END
10 OPEN (1)"KK"
20 FOR I=$((base + batch + 1)) TO $((base + batch + 5))
30 $key
40 $write
50 NEXT I
60 FOR I=$((base + batch + 1)) TO $((base + batch + 3))
70 $key
80 $remove
90 NEXT I
100 PRINT "NEXT DONE"
RUN
END
  run next.in next.txt
  grep -q "NEXT DONE" next.txt || note "next writer: $(grep -E '^!ERROR' next.txt | head -2 | tr '\n' ' ')"
  "$check" KK > ck2.txt 2>&1
  rc=$?
  [ "$rc" -eq 0 ] || note "vellumck after the next writer: exit $rc ($(grep -E 'damage:|stopped:' ck2.txt | head -3 | tr '\n' ' '))"
  check_session "$ins" "$rem"
  bad=$(sed 's/^>*//' check.txt | grep -E '^(ORDER|LOOP|SCANERR|WRONG|!ERROR)' | head -3 | tr '\n' ' ')
  [ -n "$bad" ] && note "after the next writer: $bad"
  [ "$kind" = indexed ] || count_ok $((ins + 2)) "$rem" || note "after the next writer: $(grep SEQ check.txt) for $((base + ins - rem + 2)) keys"
}

restore() {
  cp base.img KK
  [ -f base.dat ] && cp base.dat KK.dat
  return 0
}

points=0
failed=0
k=1
while [ "$k" -le "$last" ]; do
  restore
  VELLUM_TEST_KILL_AT_WRITE=$k run batch.in batch.txt
  rc=$?
  if [ "$rc" -eq 0 ]; then
    grep -q DONE batch.txt || { echo "k=$k: the batch stopped"; cat batch.txt; exit 1; }
    break
  fi
  points=$((points + 1))
  after_kill batch.txt
  if [ -n "$problem" ]; then
    failed=$((failed + 1))
    [ "$failed" -le 10 ] && echo "kill at write $k: $problem"
  fi
  k=$((k + step))
done
echo "kill sweep, $kind: $points points tried (every ${step}th write), $failed failed"

# Writers killed at random: after a random number of acknowledgements.
rfailed=0
r=0
while [ "$r" -lt "$rounds" ]; do
  r=$((r + 1))
  restore
  rm -f out.fifo
  mkfifo out.fifo
  "$vellum" < batch.in > out.fifo 2>&1 &
  pid=$!
  want=$(( $(od -An -N2 -tu2 /dev/urandom) % (2 * batch) + 1 ))
  seen=0
  : > round.txt
  exec 3< out.fifo
  while [ "$seen" -lt "$want" ] && IFS= read -r line <&3; do
    printf '%s\n' "$line" >> round.txt
    case $line in I\ *|*\>I\ *|R\ *|*\>R\ *) seen=$((seen + 1)) ;; esac
  done
  kill -KILL "$pid" 2>/dev/null
  # What it acknowledged before the kill and we had not read yet.
  cat <&3 >> round.txt
  exec 3<&-
  wait "$pid" 2>/dev/null
  after_kill round.txt
  if [ -n "$problem" ]; then
    rfailed=$((rfailed + 1))
    [ "$rfailed" -le 10 ] && echo "random kill round $r (after $want acknowledgements): $problem"
  fi
done
[ "$rounds" -gt 0 ] && echo "random kills, $kind: $rounds rounds, $rfailed failed"
[ "$failed" -eq 0 ] && [ "$rfailed" -eq 0 ] && [ "$points" -gt 0 ]
