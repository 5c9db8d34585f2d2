10 REM A READ by a key shorter than the key field (the rest of the field
20 REM zero bytes) finds no record, as on a local keyed file: DOM= is
30 REM taken, and the next READ returns the next record in key order. The
40 REM same for PREAD (the record before) and REMOVE (not found).
50 FORMATINCLUDE #BARTF
60 OPEN (1,OPT="DLINK|CREATE")"BART"
70 FOR I=1 TO 3
80 LET #BARTF.ID=STR(I:"00000000"),#BARTF.NAME="ROW "+STR(I)
90 WRITE (1)#BARTF
100 NEXT I
110 K$=""; GOSUB 1000
120 K$="0"; GOSUB 1000
130 K$="0000000"; GOSUB 1000
140 K$="0000000"+CHR(0); GOSUB 1000
150 K$="00000002"; GOSUB 1000
160 PRINT "-- the record before a short key"
170 READ RECORD (1,KEY="0000000",DOM=190)R$
190 PREAD RECORD (1,END=205)R$
200 PRINT R$
205 PRINT "before the first: ",ERR
210 PRINT "-- a short key past the last record"
220 READ RECORD (1,KEY="1",DOM=230)R$
230 READ RECORD (1,END=250)R$
240 PRINT R$
250 PRINT "end: ",ERR
260 PRINT "-- REMOVE by a short key"
270 REMOVE (1,KEY="0000000",DOM=290)
280 PRINT "removed"
290 PRINT "remove: ",ERR
300 READ RECORD (1,KEY="00000001")R$
310 PRINT R$
320 CLOSE (1)
330 END
1000 T$="key "+HTA(K$)+": "
1010 READ RECORD (1,KEY=K$,DOM=1040,ERR=1060)R$
1020 PRINT T$,"found ",R$
1030 RETURN
1040 T$=T$+"missing, then "
1050 READ RECORD (1,ERR=1060)R$
1055 PRINT T$,R$; RETURN
1060 PRINT T$,"error ",ERR
1070 RETURN
RUN
RELEASE
