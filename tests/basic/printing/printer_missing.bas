10 REM A printer whose device or path is missing: a raw job with no print
20 REM system, a PDF file and a plain file in a folder that does not exist.
30 REM OPEN fails with error 0 and the system's reason 2 (no such device)
40 FOR P=1 TO 3
50 OPEN (1,ERR=70)"P"+STR(P)
60 PRINT "P",P," OPENED"; CLOSE (1); GOTO 80
70 PRINT "P",P," ERR=",ERR," TCB(3)=",TCB(3)
80 NEXT P
RUN
