REM The name a CALL gives finds the program held in memory whatever its case and trailing blanks or zero bytes
10 ENTER A,B,R
20 R=R+A*B
30 EXIT
SAVE "NAMED"
DELETE 10,30
10 ADDR "named"
20 R=0
30 CALL "NAMED",2,3,R
40 CALL "named  ",R,2,R
50 CALL "NaMeD"+$00$,1,MOD(R,7),R
60 PRINT "resident",R
70 DROP "NAMED"
80 CALL "named ",1,1,R
90 PRINT "from the file",R
100 CALL "",1,1,R,ERR=120
110 STOP
120 PRINT "empty name",ERR
130 CALL "   ",1,1,R,ERR=150
140 STOP
150 PRINT "blank name",ERR
160 CALL "NAMED"+$00$+"X",1,1,R,ERR=180
170 PRINT "stops at the zero",R; GOTO 190
180 PRINT "zero inside",ERR
190 CALL "NAMEDX",1,1,R,ERR=210
200 STOP
210 PRINT "no such program",ERR
220 CALL "N"+DIM(70,"A"),1,1,R,ERR=240
230 STOP
240 PRINT "long name",ERR
RUN
ERASE "NAMED"
