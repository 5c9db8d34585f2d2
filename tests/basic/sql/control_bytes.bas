10 REM Bytes 1 to 31 in keys and fields are stored and read back exactly,
20 REM each record by its own key, on every setup; a zero byte is refused
30 REM with 167 on the roads to PostgreSQL (a SQL text cannot hold it),
40 REM while a local file keeps it. psql reads the table back.
50 FORMATINCLUDE #CTLF
60 Q$=CHR(34)
70 OPEN (1,OPT="DLINK|CREATE")"CTLB"
80 A$=""
90 FOR I=1 TO 31
100 A$=A$+CHR(I)
110 NEXT I
120 K$="k"+CHR(1)+"x",N$="nm"+CHR(1)+"x"; GOSUB 1000
130 K$="all"+CHR(10)+CHR(31),N$=A$; GOSUB 1000
140 K$="tab"+CHR(9)+"z",N$="plain"; GOSUB 1000
150 PRINT "-- a zero byte in a key, then in a field"
160 K$="n"+CHR(0)+"x",N$="zero key"; GOSUB 1000
170 K$="zerofld",N$="nm"+CHR(0)+"x"; GOSUB 1000
180 PRINT "-- each record by its own key"
190 K$="k"+CHR(1)+"x"; GOSUB 2000
200 K$="all"+CHR(10)+CHR(31); GOSUB 2000
210 K$="tab"+CHR(9)+"z"; GOSUB 2000
220 K$="n"+CHR(0)+"x"; GOSUB 2000
230 K$="zerofld"; GOSUB 2000
240 PRINT "-- the records in key order"
245 CLOSE (1)
250 OPEN (1,OPT="DLINK")"CTLB"
260 READ RECORD (1,END=290)R$
270 GOSUB 3000
280 GOTO 260
290 CLOSE (1)
300 PRINT "-- the rows as psql reads them"
310 C$="encode(convert_to(\"+Q$+"ID\"+Q$+",'UTF8'),'hex'), encode(convert_to(\"+Q$+"NAME\"+Q$+",'UTF8'),'hex')"
320 SYSTEM "test -z "+Q$+"$PGPORT"+Q$+" || psql -X -q -A -t -c "+Q$+"SELECT "+C$+" FROM \"+Q$+"CTLB\"+Q$+" ORDER BY 1"+Q$
330 END
1000 LET #CTLF.ID=K$,#CTLF.NAME=N$
1010 R$=#CTLF
1020 WRITE RECORD (1,ERR=1050)R$
1030 PRINT "written: ",HTA(K$)
1040 RETURN
1050 PRINT "write of ",HTA(K$),": ",ERR
1060 RETURN
2000 K$=K$+"        ",K$=K$(1,8)
2005 READ RECORD (1,KEY=K$,ERR=2020)R$
2010 GOTO 3000
2020 PRINT "read of ",HTA(K$),": ",ERR
2030 RETURN
3000 LET #CTLF=R$
3010 PRINT HTA(#CTLF.ID)," ",HTA(#CTLF.NAME)
3020 RETURN
RUN
RELEASE
