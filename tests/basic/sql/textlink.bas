10 REM A logical file whose format has a text-link field, on the ODBC
20 REM driver and on svsqlgate: OPEN with CREATE makes the table and its
30 REM text table, which a TEXT channel then opens by the text-file name;
40 REM blank dates are NULL in SQL and read back blank.
50 FORMATINCLUDE #NOTES; FORMATINCLUDE #STAMP
60 OPEN (1,OPT="DLINK|CREATE")"NOTES"
70 D=DTN("03/15/2024","MM/DD/YYYY")
80 LET #NOTES.CODE="A00001",#NOTES.NAME="DATED",#NOTES.WHEN=D,#NOTES.MEMO=""
90 R$=#NOTES; WRITE RECORD (1)R$
100 LET #NOTES.CODE="B00002",#NOTES.NAME="UNDATED",#NOTES.WHEN=""
110 R$=#NOTES; WRITE RECORD (1)R$
120 PRINT "-- a dated record, then an undated one"
130 READ RECORD (1,KEY="A00001")R$; GOSUB 1000
140 READ RECORD (1,KEY="B00002")R$; GOSUB 1000
150 READ RECORD (1,KEY="A00001")R$; GOSUB 1000
160 READ RECORD (1)R$; GOSUB 1000
170 PRINT "-- the text file, without CREATE: the table's OPEN made it"
180 OPEN (2,OPT="DLINK|TEXT")"NOTES"
190 K$=$FF$+"A00001 "
200 WRITE (2,KEY=K$)"            ","005","HELLO"
210 READ RECORD (2,KEY=K$)T$
220 PRINT "blank dates: ",LEN(T$)," ",T$(1,6)," [",T$(8,12),"] ",T$(20)
230 REM
240 LET #STAMP.MADE=D,#STAMP.CHANGED=D+1
250 Q$=#STAMP
260 WRITE (2,KEY=K$)Q$,"007","CHANGED"
270 READ RECORD (2,KEY=K$)T$
280 S$="other dates"; IF T$(8,12)=Q$ THEN S$="the dates written"
285 PRINT "dated: ",LEN(T$)," ",T$(1,6)," ",S$," ",T$(20)
290 K$=$FF$+"B00002 "
300 WRITE (2,KEY=K$)"            ","003","BYE"
310 READ RECORD (2,KEY=K$)T$
320 PRINT "blank again: ",T$(1,6)," [",T$(8,12),"] ",T$(20)
330 CLOSE (2)
340 CLOSE (1)
350 OPEN (2,OPT="DLINK|TEXT")"NOTES"
360 READ RECORD (2,KEY=$FF$+"A00001 ")T$
370 S$="other dates"; IF T$(8,12)=Q$ THEN S$="the dates written"
375 PRINT "reopened: ",T$(1,6)," ",S$," ",T$(20)
380 CLOSE (2)
390 STOP
1000 LET #NOTES=R$
1010 W$="blank"; IF #NOTES.WHEN<>0 THEN W$=NTD(#NOTES.WHEN,"MM/DD/YYYY")
1020 PRINT #NOTES.CODE," ",#NOTES.NAME," ",W$
1030 RETURN
RUN
RELEASE
