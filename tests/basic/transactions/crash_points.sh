#!/bin/sh
# Crash points: a transaction of a rewrite, an insert, a remove and a
# second rewrite, ended by COMMIT (or ROLLBACK), with the process killed at
# every file write in turn (VELLUM_TEST_KILL_AT_WRITE). After each death:
#   - COMMIT returned: its changes are there (after vellumtx --restore too);
#   - otherwise the file is as before the transaction, or as committed when
#     "TC" reached the log, once vellumtx --restore has run; LOGOPEN works;
#   - ROLLBACK: always as before the transaction.
# In the power-loss runs the data file, the log, or both lose their writes
# since their last sync at the kill (VELLUM_TEST_POWER_LOSS): a COMMIT that
# returned is never lost, and a file changed without its "TC" on disk is
# always reported unfinished.
# Usage: crash_points.sh VELLUM VELLUMTX
vellum=$(realpath "$1")
tx=$(realpath "$2")
. "$(dirname "$0")/txn_lib.sh"

run_case() {  # $1 COMMIT or ROLLBACK, $2 the files that lose unsynced writes
  end=$1
  lose=$2
  k=1
  while :; do
    restart
    cat > run.in <<END
10 LOGOPEN "TL","REWIND"
20 OPEN (1)"DI"
30 TRANSACTIONBEGIN
40 WRITE (1,KEY="K1")"mid1"; WRITE (1,KEY="K5")"ins5"; REMOVE (1,KEY="K2"); WRITE (1,KEY="K3")"new3"; WRITE (1,KEY="K1")"new1"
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
    after=$(state)
    if [ "$end" = COMMIT ] && [ "$ended" -eq 1 ] && [ "$after" != "$committed" ]; then
      fail "$end k=$k lose=$lose: a COMMIT that returned was lost: $after" run.txt restore.txt
    fi
    if [ -z "$lose" ]; then
      [ "$rrc" -eq 0 ] || fail "$end k=$k: restore rc=$rrc" restore.txt
      if [ "$after" != "$before" ] && { [ "$end" = ROLLBACK ] || [ "$after" != "$committed" ]; }; then
        fail "$end k=$k: after the restore: $after" report.txt restore.txt
      fi
    fi
    printf 'LOGOPEN "TL","REWIND"\nPRINT "OPENED"\n' | "$vellum" > reopen.txt 2>&1
    if [ -z "$lose" ] || [ "$rrc" -eq 0 ]; then
      grep -q OPENED reopen.txt && ! grep -q ERROR reopen.txt || fail "$end k=$k lose=$lose: LOGOPEN after restore" reopen.txt restore.txt
    fi
    k=$((k + 1))
    [ "$k" -le 200 ] || fail "$end: never finished" run.txt
  done
  echo "$end lose=$lose: $k kill points"
}

run_case COMMIT ""
run_case ROLLBACK ""
run_case COMMIT "DI"
run_case COMMIT "TL"
run_case COMMIT "DI,TL"
exit 0
