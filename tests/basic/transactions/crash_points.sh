#!/bin/sh
# Crash points: a transaction of a rewrite, an insert, a remove and a
# second rewrite (then one of an insert and three rewrites, two of the
# same record, read back between them), ended by COMMIT (or ROLLBACK),
# with the process killed at every file write in turn
# (VELLUM_TEST_KILL_AT_WRITE). After each death:
#   - COMMIT returned: its changes are there (after vellumtx --restore too);
#   - otherwise the file is as before the transaction, or as committed when
#     "TC" reached the log, once vellumtx --restore has run; LOGOPEN works;
#   - ROLLBACK: always as before the transaction.
# In the power-loss runs the data file, the log, or both lose their writes
# since their last sync at the kill (VELLUM_TEST_POWER_LOSS): a COMMIT that
# returned is never lost, a file changed without its "TC" on disk is
# always reported unfinished, and the restore brings it back whole.
# Every kill point costs a handful of sessions, so none is run twice: the
# ROLLBACK run starts at the first write of its ROLLBACK (the writes before
# it are the COMMIT run's, point for point), and the power-loss runs at the
# first write of TRANSACTIONBEGIN (before it nothing of the transaction
# exists to be lost; LOGOPEN's own points are the COMMIT run's).
# VELLUM_SWEEP_EVERY=k tries every k-th kill point of each run (sweep_points.sh).
# Usage: crash_points.sh VELLUM VELLUMTX
vellum=$(realpath "$1")
tx=$(realpath "$2")
. "$(dirname "$0")/../sweep_points.sh"
. "$(dirname "$0")/txn_lib.sh"

# The state after the restore and a new LOGOPEN, in one session.
cat > reopen.in <<'END'
LOGOPEN "TL","REWIND"
PRINT "OPENED"
END
cat state.in >> reopen.in

# The first kill points of the transaction and of its end, found by the
# first (COMMIT) run: the first k whose session printed BEGUN or CHANGED
# (in a sample, the first k tried; both may be one point there).
first_txn=0
first_end=0
run_case() {  # $1 COMMIT or ROLLBACK, $2 the files that lose unsynced writes, $3 the first k
  end=$1
  lose=$2
  k=$3
  while :; do
    restart
    cat > run.in <<END
10 LOGOPEN "TL","REWIND"
20 OPEN (1)"DI"
25 PRINT "BEGUN"
30 TRANSACTIONBEGIN
$body
45 PRINT "CHANGED"
50 $end
60 PRINT "ENDED"
70 WRITE (1,KEY="K4")"after"
80 PRINT "DONE"
RUN
END
    VELLUM_TEST_KILL_AT_WRITE=$k VELLUM_TEST_POWER_LOSS=$lose "$vellum" < run.in > run.txt 2>&1
    rc=$?
    grep -q ERROR run.txt && fail "$end k=$k lose=$lose: error" run.txt
    if [ "$rc" -eq 0 ]; then
      grep -q DONE run.txt || fail "$end k=$k: no DONE" run.txt
      break
    fi
    [ "$rc" -eq 137 ] || fail "$end k=$k: rc=$rc" run.txt
    [ "$first_txn" -eq 0 ] && grep -q BEGUN run.txt && first_txn=$k
    [ "$first_end" -eq 0 ] && grep -q CHANGED run.txt && first_end=$k
    ended=0; grep -q ENDED run.txt && ended=1
    on_disk=$(state)
    "$tx" TL > report.txt 2>&1 || fail "$end k=$k lose=$lose: report rc=$?" report.txt
    if [ "$on_disk" != "$before" ] && [ "$on_disk" != "$committed" ] && ! grep -q unfinished report.txt; then
      fail "$end k=$k lose=$lose: a half-changed file and no unfinished transaction reported: $on_disk" report.txt
    fi
    if grep -q "last transaction finished" report.txt; then
      [ "$end" = COMMIT ] && want=$committed || want=$before
      [ "$on_disk" = "$want" ] || fail "$end k=$k lose=$lose: its end on disk, its effects not: $on_disk" report.txt
    fi
    "$tx" --restore TL > restore.txt 2>&1
    rrc=$?
    "$vellum" < reopen.in > reopen.txt 2>&1
    after=$(sed 's/^>*//' reopen.txt | grep '^K')
    if [ "$end" = COMMIT ] && [ "$ended" -eq 1 ] && [ "$after" != "$committed" ]; then
      fail "$end k=$k lose=$lose: a COMMIT that returned was lost: $after" run.txt restore.txt
    fi
    if [ -z "$lose" ]; then
      [ "$rrc" -eq 0 ] || fail "$end k=$k: restore rc=$rrc" restore.txt
      if [ "$after" != "$before" ] && { [ "$end" = ROLLBACK ] || [ "$after" != "$committed" ]; }; then
        fail "$end k=$k: after the restore: $after" report.txt restore.txt
      fi
    fi
    # Write-ahead: every change that reached the data file has its before
    # image on disk in the log, so whatever the machine lost, the restore
    # leaves no half transaction behind.
    if [ "$after" != "$before" ] && [ "$after" != "$committed" ]; then
      fail "$end k=$k lose=$lose: half a transaction after the restore: $after" report.txt restore.txt
    fi
    if [ -z "$lose" ] || [ "$rrc" -eq 0 ]; then
      grep -q OPENED reopen.txt && ! grep -q ERROR reopen.txt || fail "$end k=$k lose=$lose: LOGOPEN after restore" reopen.txt restore.txt
    fi
    k=$((k + sweep_every))
    [ "$k" -le 200 ] || fail "$end: never finished" run.txt
  done
  echo "$end lose=$lose: kill points $3 to $k"
}

body='40 WRITE (1,KEY="K1")"mid1"; WRITE (1,KEY="K5")"ins5"; REMOVE (1,KEY="K2"); WRITE (1,KEY="K3")"new3"; WRITE (1,KEY="K1")"new1"'
run_case COMMIT "" 1
[ "$first_txn" -gt 0 ] && [ "$first_end" -gt $((first_txn - (sweep_every > 1))) ] || fail "no BEGUN or CHANGED in the COMMIT run"
run_case ROLLBACK "" "$first_end"
run_case COMMIT "DI" "$first_txn"
run_case COMMIT "TL" "$first_txn"
run_case COMMIT "DI,TL" "$first_txn"

# The rewrites after the insert wait in the process for COMMIT (or for
# ROLLBACK), and a READ of one of them sees it there: the same sweeps, of
# power losses the one where the data file keeps what the log loses.
body='40 WRITE (1,KEY="K5")"ins5"; WRITE (1,KEY="K1")"mid1"; WRITE (1,KEY="K3")"new3"; READ (1,KEY="K1")A$
42 IF A$<>"mid1" THEN PRINT "ERROR: the rewrite is not read back: ",A$
44 WRITE (1,KEY="K1")"new1"; READ (1,KEY="K1")A$; REMOVE (1,KEY="K2")
46 IF A$<>"new1" THEN PRINT "ERROR: the second rewrite is not read back: ",A$'
first_txn=0
first_end=0
run_case COMMIT "" 1
[ "$first_txn" -gt 0 ] && [ "$first_end" -gt $((first_txn - (sweep_every > 1))) ] || fail "no BEGUN or CHANGED in the second COMMIT run"
run_case ROLLBACK "" "$first_end"
run_case COMMIT "TL" "$first_txn"
exit 0
