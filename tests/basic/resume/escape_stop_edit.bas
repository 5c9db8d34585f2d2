REM A program stopped by ESCAPE inside or after a line keeps that line
30 PRINT "B";ESCAPE;PRINT ""
RUN
30 END
RUN
END
DELETE 1,65534
REM The same stop: the line replaced, extended, deleted or re-entered
10 LET A=1; ESCAPE ; LET B=2
20 PRINT "twenty"
RUN
10 REM
10
10 LET A=1
10:PRINT "more"
LIST
RUN
PRINT A,B
END
DELETE 1,65534
REM Other lines may change; the stop goes on where it was
10 LET A=1; ESCAPE ; PRINT "after"
20 PRINT "twenty"
RUN
20 PRINT "new twenty"
15 PRINT "fifteen"
RUN
END
DELETE 1,65534
REM A stop at the end of a line protects it too
10 PRINT "one"; ESCAPE
20 PRINT "two"
RUN
10 PRINT "changed"
RUN
END
DELETE 1,65534
REM ESCAPE run by EXECUTE stops after the EXECUTE statement
10 EXECUTE "ESCAPE"; PRINT "after execute"
20 PRINT "twenty"
RUN
10 PRINT "x"
RUN
END
DELETE 1,65534
REM EDIT of the line moves the continue point to its start: it may change
10 PRINT "one"; ESCAPE; PRINT "two"
20 PRINT "twenty"
RUN
EDIT 10 C[PRINT "]R[uno]
LIST
RUN
