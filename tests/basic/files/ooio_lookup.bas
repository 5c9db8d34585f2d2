DIRECT "OOIOT0",22,100,47
OPEN (1)"OOIOT0"
10 REM nine definitions of P9, one of P1, two programs defining A1
20 FOR I=1 TO 9
30 N$="A"+STR(I)
40 WRITE RECORD (1,KEY="P9      "+N$)"P9      "+N$+"            R"+STR(I)+"      S       T       N"
50 NEXT I
60 WRITE RECORD (1,KEY="P1      B0")"P1      B0            RB      S       T       N"
70 WRITE RECORD (1,KEY="P1      A1")"P1      A1            XX      S       T       N"
80 WRITE RECORD (1,KEY="PX      LONGNAME123456")"PX      LONGNAME123456RL      S       T       N"
90 END
RUN
CLOSE (1)
DELETE 10,90
10 REM the method: names the file it was called for
20 D$=]OOIO$[1]
30 IF ASC(D$)=32 THEN PRINT "open method: "+D$(4,14)
40 EXIT
SAVE "OOIO"
DELETE 10,40
10 REM the definitions table and the channels using it
20 T$=]OOIO$[2]
30 PRINT "table",LEN(T$)
40 FOR R=1 TO LEN(T$) STEP 39
50 PRINT "["+T$(R,14)+"|"+T$(R+14,8)+"|"+T$(R+38,1)+"]"
60 NEXT R
70 L$=]OOIO$[3]
75 IF LEN(L$)=0 THEN GOTO 110
80 FOR R=1 TO LEN(L$) STEP 4
90 PRINT "open channel",ASC(L$(R+1,1)),"row",ASC(L$(R+3,1))
100 NEXT R
110 EXIT
SAVE "SHOW"
DELETE 10,110
ADDR "OOIO"
10 FOR I=1 TO 9
20 DIRECT "A"+STR(I),6,1,10
30 NEXT I
40 END
RUN
DIRECT "B0",6,1,10
DIRECT "C1",6,1,10
DIRECT "LONGNAME123456",6,1,10
DIRECT "LONGNAME1234567",6,1,10
10 FOR I=1 TO LEN(N$) STEP 2
20 F$=N$(I,2)
30 IF F$="LN" THEN F$="LONGNAME123456"
40 IF F$="L5" THEN F$="LONGNAME1234567"
50 OPEN (5)F$
60 CLOSE (5)
70 NEXT I
80 END
N$="A1A2A3A4A5A6A7A8A9B0C1LNL5"
LOAD "P9",OPT="IOT"
PRINT "nine definitions"
RUN
LOAD "P1",OPT="IOT"
LOAD "PX",OPT="IOT"
PRINT "eleven definitions "+PUB(2)
RUN
CALL "SHOW"
OPEN (7)"A3"
OPEN (8)"B0"
CALL "SHOW"
DROP "P1",OPT="IOT"
CLOSE (8)
DROP "P1",OPT="IOT"
CALL "SHOW"
CLOSE (7)
