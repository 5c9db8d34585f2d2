10 REM INITFILE of a DIRECT file kept by the record manager empties it and keeps its sizes
20 DIRECT "IF",6,30,40
30 OPEN (1)"IF"
40 WRITE (1,KEY="K1")"one"
50 WRITE (1,KEY="K2")"two"
60 CLOSE (1)
70 INITFILE "IF"
80 OPEN (1)"IF"
90 READ (1,END=120)A$
100 PRINT "left: "+A$
110 GOTO 90
120 PRINT "empty"
130 WRITE (1,KEY="K3")"three"
140 READ (1,KEY="K3")A$
150 PRINT A$
160 F$=FST("IF",1)
170 PRINT "FST type: ",ASC(F$(5,1))*256+ASC(F$(6,1))
180 CLOSE (1)
190 ERASE "IF"
RUN
