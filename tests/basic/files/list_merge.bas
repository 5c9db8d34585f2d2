10 REM a program with lower-case text
20 TOP: A$="lower case text, and a rather long line that goes on and on past the listing width of records"
30 IF A$<>"" THEN PRINT A$ ELSE PRINT "none"
40 GOSUB SUBR
45 ESCAPEWHEN 1
50 PRINT (((
60 ENDESCAPEWHEN
70 GOTO DONE
80 SUBR: PRINT "in sub"; B=1
90 RETURN
100 DONE: PRINT "done"
110 END
SAVE "P0"
SERIAL "LS",100,40
OPEN (1)"LS"
LOCK (1)
LIST (1)
CLOSE (1)
DELETE
LIST
OPEN (1)"LS"
MERGE (1)
CLOSE (1)
LIST
SAVE "P1"
SYSTEM "tail -c +44 P0 >C0; tail -c +44 P1 >C1; cmp C0 C1 && echo SERIAL round trip: same code"
INDEXED "LX",15,60
OPEN (1)"LX"
LIST (1)
CLOSE (1)
DELETE
OPEN (1)"LX"
MERGE (1)
CLOSE (1)
SAVE "P2"
LIST
SYSTEM "tail -c +44 P2 >C2; cmp C0 C2 && echo INDEXED round trip: same code"
DELETE
TEXT "LT"
OPEN (2,OPT="TEXT")"LT"
PRINT (2)"10 REM merged from text"
PRINT (2)"20 PRINT 42"
PRINT (2)"30 END"
CLOSE (2)
OPEN (2,OPT="TEXT")"LT"
MERGE (2)
CLOSE (2)
LIST
RUN
