#!/bin/sh
# vellumtx --restore undoes a transaction a kill -9 left unfinished on
# every kind of file that ROLLBACK restores: DIRECT, key-only SORT,
# INDEXED, large-format keyed, SISAM and MSORT (a rewrite, an insert and
# a remove each). Before the restore LOGOPEN answers 65; after it the file
# is as before the transaction and LOGOPEN works. Then the way forward
# when a change cannot be undone (a pair's files moved away): the report
# says so and how to go on, the log stays unfinished (65), a restore once
# the files are back undoes it; and --abandon ends a log whose file is
# gone for good, so that LOGOPEN works again.
# Usage: restore_kinds.sh VELLUM VELLUMTX
set -u
vellum=$(realpath "$1")
tx=$(realpath "$2")
. "$(dirname "$0")/restore_lib.sh"
top=$(mktemp -d "${TMPDIR:-/tmp}/vellum-txkinds-XXXXXX") || exit 1
trap 'rm -rf "$top"' EXIT
fail() { echo "$1"; shift; for f in "$@"; do echo "--- $f"; cat "$f"; done; exit 1; }

# kind_NAME prints, one per line: the create statement, the statements
# that write the records before the transaction, and the transaction's
# changes.
kind_direct() {
  echo 'DIRECT "SP",4,20,40'
  echo 'WRITE (1,KEY="K001")"K001old"; WRITE (1,KEY="K003")"K003old"'
  echo 'WRITE (1,KEY="K001")"K001new"; WRITE (1,KEY="K002")"K002ins"; REMOVE (1,KEY="K003")'
}
kind_large() {
  echo 'DIRECT "SP",4,0,40'
  kind_direct | tail -n 2
}
kind_sort() {
  echo 'SORT "SP",4,20'
  echo 'WRITE (1,KEY="K001"); WRITE (1,KEY="K003")'
  echo 'WRITE (1,KEY="K002"); REMOVE (1,KEY="K003"); WRITE (1,KEY="K004")'
}
kind_indexed() {
  echo 'INDEXED "SP",20,40'
  echo 'WRITE (1,IND=0)"R0old"; WRITE (1,IND=1)"R1old"'
  echo 'WRITE (1,IND=0)"R0new"; WRITE (1,IND=2)"R2ins"; WRITE (1,IND=1)"R1new"'
}
kind_sisam() {
  echo 'SISAM "SP",[1:4],0,40'
  echo 'WRITE (1)"K001old"; WRITE (1)"K003old"'
  echo 'WRITE (1)"K001new"; WRITE (1)"K002ins"; REMOVE (1,KEY="K003"); WRITE (1)"K001newer"'
}
kind_msort() {
  echo 'MSORT "SP","BYKEY":[1:4],0,40'
  kind_sisam | tail -n 2
}

# A folder with SP as before the transaction, TL, and the dump of SP.
folders=0
prepare() {  # $1 kind
  folders=$((folders + 1))
  dir=$top/$folders.$1
  mkdir "$dir" && cd "$dir" || exit 1
  export VELLUM_CONFIG_DIR="$dir"
  printf 'CNF 1,1,1,32,,0,1,M,/\nPTN 1,4194304\nDEV D0,1,0,,0,1,0,.\nDEV T0,5,0,0,0,0,0,CON\nIPL 0,255,0,\nEND\n' > IPLINPUT.TXT
  "kind_$1" > lines.txt
  { sed -n 1p lines.txt; echo 'TEXT "TL"'; echo 'OPEN (1)"SP"'; sed -n 2p lines.txt; echo 'CLOSE (1)'; } > setup.in
  run setup.in setup.txt
  grep -q ERROR setup.txt && fail "$1: setup" setup.txt
  dump_program "$1" 3 > dump.in
  before=$(dump)
  [ -n "$before" ] || fail "$1: nothing written before the transaction" setup.txt dump.txt
  { echo 'LOGOPEN "TL","REWIND"'; echo 'OPEN (1)"SP"'; echo 'TRANSACTIONBEGIN'; sed -n 3p lines.txt
    echo 'PRINT "CHANGED"'; echo 'SYSTEM "kill -9 $PPID"'; echo 'PRINT "NOT KILLED"'; } > kill.in
  printf '%s\n' 'LOGOPEN "TL","REWIND"' 'PRINT "OPENED"' > reopen.in
}

killed_transaction() {  # $1 kind
  run kill.in kill.txt
  rc=$?
  [ "$rc" -eq 137 ] && grep -q CHANGED kill.txt && ! grep -q -e ERROR -e "NOT KILLED" kill.txt ||
    fail "$1: the transaction session (rc=$rc)" kill.txt
  [ "$(dump)" != "$before" ] || fail "$1: the transaction changed nothing" dump.txt
  run reopen.in reopen.txt
  grep -q 'ERROR=65 ' reopen.txt || fail "$1: 65 expected before the restore" reopen.txt
}

for kind in direct sort indexed large sisam msort; do
  prepare "$kind"
  killed_transaction "$kind"
  "$tx" --restore TL > restore.txt 2>&1
  rc=$?
  [ "$rc" -eq 0 ] && grep -q "transaction undone$" restore.txt || fail "$kind: restore rc=$rc" restore.txt
  grep -q -e FAILED -e CONFLICT -e "cannot be opened" restore.txt && fail "$kind: restore" restore.txt
  after=$(dump)
  [ "$after" = "$before" ] || fail "$kind: after the restore:
$after
instead of:
$before" restore.txt
  run reopen.in reopen.txt
  grep -q OPENED reopen.txt && ! grep -q ERROR reopen.txt || fail "$kind: LOGOPEN after the restore" reopen.txt
done

# A change that cannot be undone: the log stays unfinished, and the
# report names the way forward.
prepare sisam
killed_transaction sisam
mkdir away && mv SP SP.dat away/
"$tx" --restore TL > restore.txt 2>&1
rc=$?
[ "$rc" -eq 2 ] || fail "moved files: restore rc=$rc" restore.txt
grep -q "SP: cannot be opened as a keyed, INDEXED, MSORT or SISAM file" restore.txt &&
  grep -q "changes could not be undone; the log is left unfinished" restore.txt &&
  grep -q "run vellumtx --restore TL again" restore.txt &&
  grep -q "vellumtx --restore --abandon TL" restore.txt || fail "moved files: the report" restore.txt
run reopen.in reopen.txt
grep -q 'ERROR=65 ' reopen.txt || fail "moved files: 65 expected" reopen.txt
mv away/SP away/SP.dat .
"$tx" --restore TL > restore.txt 2>&1 || fail "files back: restore rc=$?" restore.txt
[ "$(dump)" = "$before" ] || fail "files back: not restored" restore.txt dump.txt
run reopen.in reopen.txt
grep -q OPENED reopen.txt && ! grep -q ERROR reopen.txt || fail "files back: LOGOPEN" reopen.txt

# A file gone for good: --abandon ends the transaction all the same.
prepare msort
killed_transaction msort
rm -f SP SP.dat
"$tx" --abandon TL > usage.txt 2>&1
[ $? -eq 64 ] || fail "--abandon without --restore is a usage error" usage.txt
"$tx" --restore --abandon TL > restore.txt 2>&1
rc=$?
[ "$rc" -eq 1 ] && grep -q "transaction ended, [0-9]* changes left as they are" restore.txt ||
  fail "abandon: rc=$rc" restore.txt
run reopen.in reopen.txt
grep -q OPENED reopen.txt && ! grep -q ERROR reopen.txt || fail "abandon: LOGOPEN" reopen.txt
"$tx" TL > report.txt 2>&1 && grep -q "finished\|no transaction" report.txt || fail "abandon: state" report.txt
exit 0
