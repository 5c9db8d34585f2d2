REM A program condition that becomes true by the last statement of a line stops the program before the next line, which is the statement shown
10 LET I=0
20 ESCAPEWHEN I>=2
30 LET I=I+1
40 PRINT I
50 IF I<4 THEN GOTO 30
RUN
RUN
END
DELETE 1,65534
REM The next line begins with a label
10 ESCAPEWHEN I=1
20 LET I=1
30 NEXT_ONE: PRINT "AFTER THE LABEL"
RUN
RUN
END
DELETE 1,65534
REM The condition becomes true in the THEN part that ends its line
10 ESCAPEWHEN A=1
20 IF 1 THEN LET A=1
30 PRINT "THIRTY"
RUN
RUN
END
DELETE 1,65534
REM Inside a line the next statement of the same line is shown, as before
10 ESCAPEWHEN B=1
20 LET B=1; PRINT "SAME LINE"
RUN
