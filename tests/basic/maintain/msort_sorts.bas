10 REM two sorts: the second is named "1" and allows duplicates
20 MSORT "M2",[1:4],[5:6],40,100
30 F$="M2"
40 GOSUB 900
50 WRITE (1)"C003PARIS a"
60 WRITE (1)"C001LYON  b"
70 WRITE (1)"C002PARIS c"
80 S$="1"
90 GOSUB 800
100 CLOSE (1)
110 REM three sorts, the second named "0", which has two parts; the third is unique
120 MSORT "M3",[1:4],"0":[11:1:"D"]+[5:6],[0:11:1]:"U",40,100
130 F$="M3"
140 GOSUB 900
150 WRITE (1)"C003PARIS a"
160 WRITE (1)"C001LYON  b"
170 WRITE (1)"C002BERN  c"
180 S$="0"
190 GOSUB 800
200 S$="2"
210 GOSUB 800
220 WRITE (1,ERR=240)"C004OSLO  a"
230 PRINT "a second a on the unique sort"
240 PRINT "a second a on the unique sort: ",ERR
250 CLOSE (1)
260 REM the last letter wins: the primary sort unique, the second with duplicates
270 MSORT "MU",[1:4]:"DU",[5:6]:"UD",40,100
280 F$="MU"
290 GOSUB 900
300 CLOSE (1)
310 REM SISAM: two sorts, nine parts on MSORT, two parts added by ADDSORT
320 SISAM "S2",[1:4],[5:6]+[1:4],40,100
330 F$="S2"
340 GOSUB 900
350 CLOSE (1)
360 MSORT "M9",[1:1]+[2:1]+[3:1]+[4:1]+[5:1]+[6:1]+[7:1]+[8:1]+[9:1],40,100
370 F$="M9"
380 GOSUB 900
390 CLOSE (1)
400 ADDSORT "M2","BOTH":[5:6]+[1:4]:"U",0
410 F$="M2"
420 GOSUB 900
430 CLOSE (1)
440 STOP
800 READ (1,SRT=S$,END=850)A$
810 PRINT S$+": "+A$
820 READ (1,END=850)A$
830 PRINT S$+": "+A$
840 GOTO 820
850 RETURN
900 OPEN (1)F$
910 X$=XFD(1,3)
920 PRINT F$," sorts: ",ASC(X$(3,1))
930 P=45
940 FOR I=1 TO ASC(X$(3,1))
950 N$=X$(P+3,20)
960 L=POS($00$=N$)
970 IF L>0 THEN N$=N$(1,L-1)
980 PRINT "  sort "+N$+" key ",ASC(X$(P,1))," dup "+X$(P+24,1)+" ",
990 C=ASC(X$(P+1,1))
1000 P=P+39
1010 FOR J=1 TO C
1020 PRINT "[",ASC(X$(P,1)),":",ASC(X$(P+1,1))*256+ASC(X$(P+2,1)),":",ASC(X$(P+3,1)),":"+X$(P+4,1)+"]",
1030 P=P+8
1040 NEXT J
1050 PRINT ""
1060 NEXT I
1070 RETURN
RUN
LIST 120
LIST 270
LIST 320,400
MSORT "E1",[1:4]:"D",[5:6],40,100
MSORT "E1",[1:4],[5:6]:"X",40,100
MSORT "E1",[1:4],DIM(21,"N"):[5:6],40,100
SISAM "E1",[1:4],"N":[5:6],40,100
MSORT "E1",[1:4],[256:5:6],40,100
MSORT "E1",[1:4],[1:100]+[101:45],40,200
SISAM "E1",[1:1]+[2:1]+[3:1]+[4:1]+[5:1]+[6:1]+[7:1]+[8:1]+[9:1],40,100
ADDSORT "M2",[1:4]+[5:6]:"Z",0
MSORT "E1",[1:1],[2:1],[3:1],[4:1],[5:1],[6:1],[7:1],[8:1],[9:1],[10:1],[11:1],[12:1],[13:1],[14:1],[15:1],[16:1],40,100
MSORT "E2",[1:1],[2:1],[3:1],[4:1],[5:1],[6:1],[7:1],[8:1],[9:1],[10:1],[11:1],[12:1],[13:1],[14:1],[15:1],[16:1],[17:1],40,100
OPEN (2)"M3"
ADDSORT "M3","HELD":[1:2],0
CLOSE (2)
ADDSORT "M3","HELD":[1:2],0
SYSTEM "ls"
