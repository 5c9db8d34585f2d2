#!/bin/sh
# vellumtx --restore after a kill -9 inside a transaction, as other tasks
# see it. A record another session holds (EXTRACT) is busy for the restore
# as for any task: the disk's lock settings are the tasks', so the restore
# undoes the rest and leaves the log unfinished (exit 2) instead of
# writing under the lock. Once the record is free, a second restore
# finishes. With the tasks' configuration (--ipl) each restore is
# journaled ("RM" for the insert taken out, "WR" for the rewrite undone)
# under the name VELLUMTX, and the session's LOGOPEN works again. A log
# name of a data-server disk is refused. Without --ipl the lock settings
# are a plain DEV line's, the tasks' here too.
# Usage: restore_locks_journal.sh VELLUM VELLUMTX JOURNAL_DUMP
set -u
. "$(dirname "$0")/../hang_bound.sh"
vellum=$1
tx=$2
dump=$3
dir=$(mktemp -d "${TMPDIR:-/tmp}/vellum-txlocks-XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
export VELLUM_CONFIG_DIR="$dir"
printf 'CNF 1,1,1,32,,0,1,M,/\nPTN 1,4194304\nPRM JOURNALING,0,,0,0,0\nDEV D0,1,0,,0,1,0,.\nDEV T0,5,0,0,0,0,0,CON\nIPL 0,255,0,\nEND\n' > IPLINPUT.TXT
fail() { echo "$1"; shift; for f in "$@"; do echo "--- $f"; cat "$f"; done; exit 1; }

cat > one.in <<'END'
DIRECT "DI",6,20,20
TEXT "TL"
LOGOPEN "TL","REWIND"
OPEN (1)"DI"
WRITE (1,KEY="K1")"old1"; WRITE (1,KEY="K2")"old2"
TRANSACTIONBEGIN
WRITE (1,KEY="K1")"new1"; WRITE (1,KEY="K9")"ins9"; REMOVE (1,KEY="K2")
SYSTEM "kill -9 $PPID"
PRINT "NOT KILLED"
END
timeout -s KILL "$hang_seconds" "$vellum" < one.in > one.txt 2>&1
rc=$?
[ "$rc" -eq 137 ] || fail "first session: rc=$rc" one.txt

# Another session holds K1 until the script writes to the FIFO "go".
mkfifo go
printf '%s\n' 'OPEN (1)"DI"' 'EXTRACT (1,KEY="K1")A$' 'PRINT "HOLDING"' \
  'SYSTEM "cat go > /dev/null"' 'PRINT "RELEASED"' > hold.in
timeout -s KILL "$hang_seconds" "$vellum" < hold.in > hold.txt 2>&1 &
holder=$!
wait_line hold.txt HOLDING || fail "holder never held" hold.txt
"$tx" --restore --ipl IPLINPUT.TXT TL > busy.txt 2>&1
rc=$?
timeout -s KILL "$hang_seconds" sh -c ': > go'
wait "$holder"
[ "$rc" -eq 2 ] || fail "restore under a held record: rc=$rc" busy.txt hold.txt
grep -q "key K1 .*FAILED" busy.txt || fail "K1 busy" busy.txt
grep -q "key K9 .*: restored" busy.txt || fail "K9 removed" busy.txt
"$tx" TL | grep -q "unfinished" || fail "still unfinished" busy.txt

"$tx" --restore --ipl IPLINPUT.TXT TL > restore.txt 2>&1 || fail "restore: rc=$?" restore.txt
grep -q "key K1 .*: restored" restore.txt || fail "K1 restored" restore.txt
"$dump" Journal | grep 'VELLUMTX' | cut -d' ' -f1-4 > got.txt
cat > expected.txt <<'END'
LO 65533 0 VELLUMTX
TB 65533 0 VELLUMTX
RM 1 0 VELLUMTX
TC 65533 0 VELLUMTX
LC 65533 0 VELLUMTX
LO 65533 0 VELLUMTX
TB 65533 0 VELLUMTX
WR 1 0 VELLUMTX
TC 65533 0 VELLUMTX
LC 65533 0 VELLUMTX
END
cmp -s got.txt expected.txt || { diff expected.txt got.txt; fail "journaled restores" restore.txt; }

printf '%s\n' 'OPEN (1)"DI"' 'READ (1,KEY="K1")A$; PRINT "K1=",A$' 'READ (1,KEY="K2")A$; PRINT "K2=",A$' \
  'READ (1,KEY="K9",DOM=9)A$' 'LOGOPEN "TL","REWIND"' 'PRINT "LOGOPEN OK"' | timeout -s KILL "$hang_seconds" "$vellum" > after.txt 2>&1
grep -q "K1=old1" after.txt && grep -q "K2=old2" after.txt && grep -q "LOGOPEN OK" after.txt || fail "after" after.txt

"$tx" 'SV:C:\logs\TL' > remote.txt 2>&1
rc=$?
[ "$rc" -eq 2 ] || fail "a data-server log: rc=$rc" remote.txt
grep -q "data-server disk" remote.txt || fail "data-server log" remote.txt
exit 0
