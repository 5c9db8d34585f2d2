#!/bin/sh
# Rounds of a transaction of random rewrites, inserts and removes on each
# kind of file in turn (DIRECT, key-only SORT, INDEXED, large-format,
# SISAM, MSORT), its session killed with kill -9 at a random moment: the
# test waits for the sign of a random change (the session's line after
# it) and kills at once, wherever the session has got to by then. After
# each kill vellumtx --restore brings the file back to what it was before
# the transaction, and LOGOPEN works again.
# Usage: restore_random_kills.sh VELLUM VELLUMTX [ROUNDS] [SEED]
set -u
vellum=$(realpath "$1")
tx=$(realpath "$2")
. "$(dirname "$0")/restore_lib.sh"
rounds=${3:-24}
seed=${4:-$(od -An -N2 -tu2 /dev/urandom | tr -d ' ')}
top=$(mktemp -d "${TMPDIR:-/tmp}/vellum-txkill-XXXXXX") || exit 1
pid=
trap '[ -n "$pid" ] && kill -9 "$pid" 2>/dev/null; rm -rf "$top"' EXIT
fail() { echo "seed $seed: $1"; shift; for f in "$@"; do echo "--- $f"; cat "$f"; done; exit 1; }
# A number in [0, n) from the round's seed.
pick() { awk -v s="$1" -v n="$2" 'BEGIN { srand(s); printf "%d", rand() * n }'; }

CHANGES=40
# Per kind: the create statement, and the statement lines of the change
# loop (I the change, K the key number, K$ its key, O the operation).
create_of() {
  case $1 in
    direct) echo 'DIRECT "SP",4,40,40' ;;
    large) echo 'DIRECT "SP",4,0,40' ;;
    sort) echo 'SORT "SP",4,40' ;;
    indexed) echo 'INDEXED "SP",40,40' ;;
    sisam) echo 'SISAM "SP",[1:4],0,40' ;;
    msort) echo 'MSORT "SP","BYKEY":[1:4],0,40' ;;
  esac
}
write_of() {  # $1 kind, $2 the record's text expression
  case $1 in
    direct|large) echo "WRITE (1,KEY=K\$)K\$+$2" ;;
    sort) echo 'WRITE (1,KEY=K$)' ;;
    indexed) echo "WRITE (1,IND=K)K\$+$2" ;;
    *) echo "WRITE (1)K\$+$2" ;;
  esac
}
remove_of() {
  case $1 in
    indexed) write_of indexed '"gone"' ;;
    *) echo 'REMOVE (1,KEY=K$,DOM=70)' ;;
  esac
}

round=0
for_kinds="direct sort indexed large sisam msort"
while [ "$round" -lt "$rounds" ]; do
  round=$((round + 1))
  kind=$(echo $for_kinds | cut -d' ' -f$(( (round - 1) % 6 + 1 )))
  s=$((seed + round))
  dir=$top/r$round
  mkdir "$dir" && cd "$dir" || exit 1
  export VELLUM_CONFIG_DIR="$dir"
  printf 'CNF 1,1,1,32,,0,1,M,/\nPTN 1,4194304\nDEV D0,1,0,,0,1,0,.\nDEV T0,5,0,0,0,0,0,CON\nIPL 0,255,0,\nEND\n' > IPLINPUT.TXT
  # Before the transaction: every odd key of 1..19 holds "old".
  {
    create_of "$kind"; echo 'TEXT "TL"'
    echo '10 OPEN (1)"SP"'
    echo '20 FOR K=1 TO 19 STEP 2; K$="K"+STR(K:"000")'
    echo "30 $(write_of "$kind" '"old"')"
    echo '40 NEXT K'; echo 'RUN'
  } > setup.in
  run setup.in setup.txt
  grep -q ERROR setup.txt && fail "round $round ($kind): setup" setup.txt
  dump_program "$kind" 19 > dump.in
  before=$(dump)
  # The transaction: change I rewrites, inserts or removes key K, as the
  # round's seed S decides; each is followed by its sign "DONE I".
  {
    echo '10 LOGOPEN "TL","REWIND"'
    echo '20 OPEN (1)"SP"'
    echo "30 S=$s; TRANSACTIONBEGIN"
    echo "40 FOR I=1 TO $CHANGES"
    echo '50 K=MOD(I*7+S,19)+1; K$="K"+STR(K:"000"); O=MOD(I*5+S*3,3)'
    echo "60 IF O<2 THEN $(write_of "$kind" '"new"+STR(I)') ELSE $(remove_of "$kind")"
    echo '70 PRINT "DONE ",I'
    echo '80 NEXT I'
    echo '90 INPUT X$'
    echo 'RUN'
  } > txn.in
  at=$(( $(pick "$s" "$CHANGES") + 1 ))
  mkfifo hold
  # The session's input stays open (the FIFO) so that it waits at its
  # INPUT rather than end (and roll back) when the changes are done.
  "$vellum" < hold > txn.txt 2>&1 &
  pid=$!
  exec 3> hold
  cat txn.in >&3
  wait_line txn.txt "^>*DONE  *$at\$" || { exec 3>&-; fail "round $round ($kind): no sign of change $at" txn.txt; }
  kill -9 "$pid"
  wait "$pid" 2>/dev/null
  pid=
  exec 3>&-
  grep -q ERROR txn.txt && fail "round $round ($kind): the session" txn.txt
  "$tx" --restore TL > restore.txt 2>&1
  rc=$?
  [ "$rc" -eq 0 ] || fail "round $round ($kind, killed after change $at): restore rc=$rc" restore.txt txn.txt
  grep -q -e FAILED -e CONFLICT restore.txt && fail "round $round ($kind): restore" restore.txt
  after=$(dump)
  [ "$after" = "$before" ] || fail "round $round ($kind, killed after change $at): after the restore:
$after
instead of:
$before" restore.txt
  printf '%s\n' 'LOGOPEN "TL","REWIND"' 'PRINT "OPENED"' > reopen.in
  run reopen.in reopen.txt
  grep -q OPENED reopen.txt && ! grep -q ERROR reopen.txt || fail "round $round ($kind): LOGOPEN after the restore" reopen.txt
  cd "$top" && rm -rf "$dir"
done
echo "$rounds rounds, seed $seed"
exit 0
