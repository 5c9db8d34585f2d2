10 REM SERIAL with record length 0 makes a SERIAL file (type 1) whose
20 REM records have any length; its header survives the writes
30 SERIAL "S0",10,0
40 OPEN (1)"S0"
50 F$=FID(1),T=ASC(F$(10,1))
55 PRINT "type ",T
60 WRITE (1)"abc"
70 WRITE RECORD (1)"0123456789"
80 CLOSE (1)
90 OPEN (1)"S0"
100 F$=FID(1),T=ASC(F$(10,1))
105 PRINT "type ",T
110 READ RECORD (1,END=140)A$
120 PRINT LEN(A$),
130 GOTO 110
140 PRINT
150 CLOSE (1)
160 ERASE "S0"
RUN
