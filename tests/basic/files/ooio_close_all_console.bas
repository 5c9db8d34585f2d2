REM close-all from the console and from a direct statement run by EXECUTE;
REM a file opened again, or on a second channel, has its methods too
DIRECT "OOIOT0",22,100,47
DIRECT "F1",6,10,10
DIRECT "F2",6,10,10
OPEN (1)"OOIOT0"
WRITE RECORD (1,KEY="PROGA   F1            ")"PROGA   F1            R1      R2      R3      N"
WRITE RECORD (1,KEY="PROGA   F2            ")"PROGA   F2            R1      R2      R3      N"
CLOSE (1)
10 D$=]OOIO$[1]
20 PRINT "M",ASC(D$),ASC(D$(3,1))
30 EXIT
SAVE "OOIO"
DELETE 10,30
ADDR "OOIO"
LOAD "PROGA",OPT="IOT"
OPEN (5)"F1"
OPEN (6)"F2"
END
PRINT "after END at the console"
OPEN (5)"F1"
OPEN (7)"F1"
PRINT "channels 5 and 7 on one file, both with the method"
CLOSE (7)
10 OPEN (6)"F2"
20 EXECUTE "END"
30 PRINT "not here"
RUN
PRINT "after EXECUTE END"
10 OPEN (5)"F1"
20 OPEN (6)"F2"
30 STOP
RUN
PRINT "after STOP"
OPEN (5)"F1"
OPEN (6)"F2"
PRINT "both open again"
