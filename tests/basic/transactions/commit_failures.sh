#!/bin/sh
# A failed write or sync (EIO) at each point of a transaction, one at a
# time (VELLUM_TEST_FAIL_WRITE, VELLUM_TEST_FAIL_SYNC): a change that fails
# changes nothing and ROLLBACK restores the rest; COMMIT either succeeds
# with every change there, or fails leaving the transaction as it was, and
# ROLLBACK then restores everything; after a failed sync a second COMMIT
# fails too. The log is never left unfinished.
# VELLUM_SWEEP_EVERY=k fails every k-th point of each (sweep_points.sh).
# Usage: commit_failures.sh VELLUM VELLUMTX
vellum=$(realpath "$1")
tx=$(realpath "$2")
. "$(dirname "$0")/../sweep_points.sh"
. "$(dirname "$0")/txn_lib.sh"
cat > run.in <<'END'
10 LOGOPEN "TL","REWIND"
20 OPEN (1)"DI"
30 TRANSACTIONBEGIN
40 WRITE (1,KEY="K1",ERR=100)"new1"; WRITE (1,KEY="K5",ERR=100)"ins5"; REMOVE (1,KEY="K2",ERR=100); WRITE (1,KEY="K3",ERR=100)"new3"
50 COMMIT,ERR=200
60 PRINT "COMMITTED"; END
100 PRINT "CHANGE FAILED ",ERR; ROLLBACK,ERR=110; PRINT "ROLLED BACK"; END
110 PRINT "ROLLBACK FAILED ",ERR; END
200 PRINT "COMMIT FAILED ",ERR; COMMIT,ERR=300; PRINT "SECOND COMMIT"; END
300 PRINT "SECOND FAILED ",ERR; ROLLBACK,ERR=110; PRINT "ROLLED BACK"; END
RUN
END

for what in WRITE SYNC; do
  k=1
  clean=0
  while :; do
    restart
    env "VELLUM_TEST_FAIL_$what=$k" "$vellum" < run.in > run.txt 2>&1 || fail "$what k=$k: rc=$?" run.txt
    got=$(state)
    if grep -q "COMMITTED\|SECOND COMMIT" run.txt; then
      [ "$got" = "$committed" ] || fail "$what k=$k: committed, but $got" run.txt
    elif grep -q "ROLLED BACK" run.txt; then
      [ "$got" = "$before" ] || fail "$what k=$k: rolled back, but $got" run.txt
    else
      # The failure stopped LOGOPEN or TRANSACTIONBEGIN: nothing changed.
      grep -q "ERROR=" run.txt || fail "$what k=$k: no outcome" run.txt
      [ "$got" = "$before" ] || fail "$what k=$k: stopped, but $got" run.txt
    fi
    if [ "$what" = SYNC ] && grep -q "COMMIT FAILED" run.txt && grep -q "SECOND COMMIT" run.txt; then
      fail "SYNC k=$k: a second COMMIT after a failed sync succeeded" run.txt
    fi
    grep -q "ROLLBACK FAILED" run.txt && fail "$what k=$k: ROLLBACK failed" run.txt
    "$tx" TL > report.txt 2>&1
    grep -q unfinished report.txt && fail "$what k=$k: the log is left unfinished" run.txt report.txt
    # Past the last write or sync the runs fail nothing.
    if grep -q COMMITTED run.txt && ! grep -q FAILED run.txt; then
      clean=$((clean + 1))
      sweep_through "$clean" 5 && break
    else
      clean=0
    fi
    k=$((k + sweep_every))
    [ "$k" -le 100 ] || fail "$what: never ran through" run.txt
  done
  echo "$what: $k points"
done
exit 0
