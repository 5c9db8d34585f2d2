REM The fixture tool rewriting QKDBD under its exclusive lock keeps the session out: busy (0), on a first open and on a kept one
SYSTEM "touch HOLD; $VELLUM_QKDBD_TOOL replace $VELLUM_QKDBD_DIR/tool_lock-v2.table . --locked-mark LOCKED --hold-while HOLD >tool.txt 2>&1 &"
SYSTEM "i=0; while [ ! -e LOCKED ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done"
FORMATINCLUDE #CUST
SYSTEM "rm HOLD; i=0; while [ -e LOCKED ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done; cat tool.txt"
FORMATINCLUDE #CUST
LET #CUST.NAME="ABCDEF",#CUST.NEW="XYZ"
PRINT "["+#CUST.NAME+"]["+#CUST.NEW+"]"
SYSTEM "touch HOLD; $VELLUM_QKDBD_TOOL replace $VELLUM_QKDBD_DIR/tool_lock.dict . --stamp-now --locked-mark LOCKED --hold-while HOLD >tool.txt 2>&1 &"
SYSTEM "i=0; while [ ! -e LOCKED ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done"
FORMATINCLUDE #CUST,OPT="DESC_TBL"
PRINT "["+#CUST.NAME+"]["+#CUST.NEW+"]"
SYSTEM "rm HOLD; i=0; while [ -e LOCKED ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done; cat tool.txt"
FORMATINCLUDE #CUST,OPT="DESC_TBL"
PRINT "["+#CUST.NAME+"]["+#CUST.OLD+"]"
REM The session's LOCK keeps the tool out
OPEN (1)"QKDBD"
LOCK (1)
SYSTEM "$VELLUM_QKDBD_TOOL replace $VELLUM_QKDBD_DIR/tool_lock-v2.table .; echo tool $?"
UNLOCK (1)
CLOSE (1)
SYSTEM "$VELLUM_QKDBD_TOOL replace $VELLUM_QKDBD_DIR/tool_lock-v2.table .; echo tool $?"
FORMATINCLUDE #CUST,OPT="DESC_TBL"
PRINT "["+#CUST.NAME+"]["+#CUST.NEW+"]"
