#!/bin/sh
# A vellum killed (kill -9) in the middle of a transaction of rewrites, an
# insert and a remove: its task then gets 65 from LOGOPEN and from
# TRANSACTIONBEGIN's implicit log (Master.Log names the unfinished one);
# vellumtx reports the transaction; another session changes one of its
# records; vellumtx --restore brings back the rest, reports that record as
# a conflict (exit 1), and LOGOPEN works again. What was committed before
# the kill is intact.
# Usage: crash_recovery.sh VELLUM VELLUMTX
set -u
. "$(dirname "$0")/../hang_bound.sh"
vellum=$1
tx=$2
dir=$(mktemp -d "${TMPDIR:-/tmp}/vellum-txcrash-XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
export VELLUM_CONFIG_DIR="$dir"
printf 'CNF 1,1,1,32,,0,1,M,/\nPTN 1,4194304\nDEV D0,1,0,,0,1,0,.\nDEV T0,5,0,0,0,0,0,CON\nIPL 0,255,0,\nEND\n' > IPLINPUT.TXT
fail() { echo "$1"; shift; for f in "$@"; do echo "--- $f"; cat "$f"; done; exit 1; }

cat > one.in <<'END'
DIRECT "DI",6,20,20
TEXT "TL"
LOGOPEN "TL","REWIND"
OPEN (1)"DI"
WRITE (1,KEY="K1")"old1"; WRITE (1,KEY="K2")"old2"; WRITE (1,KEY="K3")"old3"; WRITE (1,KEY="K4")"old4"
TRANSACTIONBEGIN
WRITE (1,KEY="K4")"committed4"; WRITE (1,KEY="K5")"committed5"
COMMIT
TRANSACTIONBEGIN
WRITE (1,KEY="K1")"new1"; WRITE (1,KEY="K1")"newer1"; WRITE (1,KEY="K9")"ins9"; REMOVE (1,KEY="K2"); WRITE (1,KEY="K3")"new3"
SYSTEM "kill -9 $PPID"
PRINT "NOT KILLED"
END
timeout -s KILL "$hang_seconds" "$vellum" < one.in > one.txt 2>&1
rc=$?
[ "$rc" -eq 137 ] || fail "first session: rc=$rc" one.txt
grep -q -e ERROR -e "NOT KILLED" one.txt && fail "first session" one.txt

printf '%s\n' 'LOGOPEN "TL","REWIND"' 'TRANSACTIONBEGIN' 'PRINT "SECOND"' | timeout -s KILL "$hang_seconds" "$vellum" > two.txt 2>&1
[ "$(grep -c 'ERROR=65 ' two.txt)" -eq 2 ] || fail "65 expected twice" two.txt

"$tx" TL > report.txt 2>&1 || fail "report: rc=$?" report.txt
"$tx" --task T0 > report_task.txt 2>&1 || fail "report by task: rc=$?" report_task.txt
grep -q "unfinished transaction of task T0" report.txt || fail "report" report.txt
[ "$(grep -c '^  \(WR\|IN\|RM\) ' report.txt)" -eq 5 ] || fail "five changes" report.txt
grep -q "unfinished transaction of task T0" report_task.txt || fail "report by task" report_task.txt

printf '%s\n' 'OPEN (1)"DI"' 'WRITE (1,KEY="K3")"other3"' 'PRINT "OTHER"' | timeout -s KILL "$hang_seconds" "$vellum" > three.txt 2>&1
grep -q ERROR three.txt && fail "third session" three.txt

"$tx" --restore TL > restore.txt 2>&1
rc=$?
[ "$rc" -eq 1 ] || fail "restore: rc=$rc (conflict expected)" restore.txt
grep -q "key K3 .*CONFLICT" restore.txt || fail "conflict on K3" restore.txt
[ "$(grep -c ': restored$' restore.txt)" -eq 3 ] || fail "three restores" restore.txt

cat > four.in <<'END'
OPEN (1)"DI"
READ (1,KEY="K1")A$; PRINT "K1=",A$
READ (1,KEY="K2")A$; PRINT "K2=",A$
READ (1,KEY="K3")A$; PRINT "K3=",A$
READ (1,KEY="K4")A$; PRINT "K4=",A$
READ (1,KEY="K5")A$; PRINT "K5=",A$
READ (1,KEY="K9")A$; PRINT "K9=",A$
CLOSE (1)
LOGOPEN "TL","REWIND"
PRINT "LOGOPEN OK"
END
timeout -s KILL "$hang_seconds" "$vellum" < four.in > four.txt 2>&1
grep -v '^>*$' four.txt | sed 's/^>*//' > got.txt
cat > expected.txt <<'END'
K1=old1
K2=old2
K3=other3
K4=committed4
K5=committed5
!ERROR=11  (Missing or Duplicate key)
LOGOPEN OK
END
cmp -s got.txt expected.txt || { diff expected.txt got.txt; fail "after the restore" four.txt restore.txt; }
"$tx" TL > after.txt 2>&1 || fail "report after" after.txt
grep -q "no transaction\|finished" after.txt || fail "state after" after.txt
exit 0
