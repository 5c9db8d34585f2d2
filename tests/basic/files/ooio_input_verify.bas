DIRECT "OOIOT0",22,100,47
DIRECT "DATA",6,10,10
OPEN (1)"OOIOT0"
WRITE RECORD (1,KEY="PROGA   DATA          ")"PROGA   DATA          R1      R2      R3      N"
CLOSE (1)
10 REM the method of INPUT's reads gives each record the value under test
20 IF ASC(]OOIO$[1])<>41 THEN GOTO 90
30 R$=]OOIO$[5]
40 IF R$(1,1)="N" THEN ]OOIO$[5]="11"
50 IF R$(1,1)="M" THEN ]OOIO$[5]="-7"
60 IF R$(1,1)="S" THEN ]OOIO$[5]="TWO"
70 IF R$(1,1)="L" THEN ]OOIO$[5]="ABCDEF"
90 EXIT
SAVE "OOIO"
DELETE 10,90
OPEN (1)"DATA"
WRITE RECORD (1,KEY="K1")"N"
WRITE RECORD (1,KEY="K2")"M"
WRITE RECORD (1,KEY="K3")"S"
WRITE RECORD (1,KEY="K4")"L"
CLOSE (1)
ADDR "OOIO"
LOAD "PROGA",OPT="IOT"
10 OPEN (3)"DATA"
20 INPUT (3,KEY="K1",ERR=40)N:(10)
30 PRINT "not here"
40 PRINT "limit 10 refuses 11:",ERR,N
50 INPUT (3,KEY="K2")N:(-10),B$
60 PRINT "limit -10 takes -7:",N,B$
70 INPUT (3,KEY="K3")A$:("ONE"=100,"TWO"=200),B$
80 PRINT "not here"
100 PRINT "not here"
200 PRINT "TWO branches: "+A$
210 B$="old"
220 INPUT (3,KEY="K4",ERR=240)A$:("ONE"=100,"TWO"=200),B$
230 PRINT "not here"
240 PRINT "no text matches:",ERR,A$,B$
250 END
RUN
