REM CLOSE without a channel closes every channel, running the CLOSE
REM methods first, in a program and at the console; CLOSE (0) is refused
SERIAL "A",10,20
SERIAL "B",10,20
DIRECT "OOIOT0",22,100,47
OPEN (1)"OOIOT0"
WRITE RECORD (1,KEY="PROGA   A             ")"PROGA   A             R1      R2      R3      N"
CLOSE (1)
10 OPEN (1)"A"; OPEN (2)"B"
20 CLOSE
30 X$=FID(1,ERR=40)
40 PRINT "channel 1:",ERR; X$=FID(2,ERR=50)
50 PRINT "channel 2:",ERR
60 CLOSE (0,ERR=70)
70 PRINT "CLOSE (0):",ERR
80 OPEN (1)"A"; PRINT "A opens again"
LIST
RUN
CLOSE; PRINT "closed at the console"
PRINT FID(1)
10 D$=]OOIO$[1]
20 PRINT "method of statement",ASC(D$),"on channel",ASC(D$(3,1))
30 EXIT
SAVE "OOIO"
DELETE 10,80
ADDR "OOIO"
LOAD "PROGA",OPT="IOT"
OPEN (5)"A"
OPEN (6)"B"
OPEN (7)"A"
CLOSE
PRINT FID(6)
