REM Records through OPEN on a SISAM and an MSORT pair: keyed and sequential
REM reads, a secondary sort with duplicate keys, EXTRACT then WRITE, REMOVE,
REM and the records still there after CLOSE and a new OPEN. SRT= names an
REM MSORT primary sort as the MSORT statement named it.
SISAM "SP",[1:4],40,50
ADDSORT "SP",[5:6],0
MSORT "MP","BYKEY":[1:4],40,50
ADDSORT "MP","BYNAME":[5:6],0
REM The primary sort's name is taken: 17.
ADDSORT "MP","BYKEY":[5:6],0
10 FOR F=1 TO 2
20 IF F=1 THEN F$="SP"; P$="0"; S$="1" ELSE F$="MP"; P$="BYKEY"; S$="BYNAME"
30 PRINT "--- ",F$
40 OPEN (1)F$
50 WRITE (1)"k001Smith 100"
60 WRITE (1)"k003Brown 300"
70 WRITE (1)"k002Jones 200"
80 WRITE (1)"k004Brown 400"
90 READ (1,KEY="k002")R$; PRINT "by key: ",R$
100 READ (1,KEY="k009",DOM=110)R$
110 PRINT "k009 missing"
120 READ (1,KEY="k000",DOM=130)R$
130 READ (1,END=150)R$; PRINT "next: ",R$; GOTO 130
150 PRINT "end of file"
160 READ (1,SRT=S$,KEY="Brown ")R$; PRINT "by name: ",R$
170 READ (1,END=190)R$; PRINT "name order: ",R$; GOTO 170
190 EXTRACT (1,SRT=P$,KEY="k001")R$
200 WRITE (1)"k001Smythe150"
210 READ (1,KEY="k001")R$; PRINT "rewritten: ",R$
220 REMOVE (1,KEY="k003")
230 READ (1,KEY="k003",DOM=240)R$; PRINT "still there"
240 PRINT "k003 removed"
250 CLOSE (1)
260 OPEN (1)F$
270 READ (1,KEY="k000",DOM=280)R$
280 READ (1,END=300)R$; PRINT "after reopen: ",R$; GOTO 280
300 CLOSE (1)
310 NEXT F
RUN
