10 REM The byte 0x8A ends a field on the way to a SQL table: a WRITE whose
20 REM key or field holds it is refused with 167 on both roads and nothing
30 REM is stored (a local file keeps it); a READ by such a key finds no row.
40 FORMATINCLUDE #PAIRF
50 OPEN (1,OPT="DLINK|CREATE")"PAIR"
60 K$="a",N$="a"+CHR(138)+"b"; GOSUB 1000
70 K$="k"+CHR(138)+"z",N$="plain"; GOSUB 1000
80 K$="abcdefg"+CHR(138),N$="full"; GOSUB 1000
90 K$="last",N$="nineteen characters"+CHR(138); GOSUB 1000
100 K$="ok",N$="plain"; GOSUB 1000
110 PRINT "-- each key read back"
120 K$="a"; GOSUB 2000
130 K$="k"+CHR(138)+"z"; GOSUB 2000
140 K$="abcdefg"+CHR(138); GOSUB 2000
150 K$="last"; GOSUB 2000
160 K$="ok"; GOSUB 2000
170 CLOSE (1)
180 END
1000 LET #PAIRF.ID=K$,#PAIRF.NAME=N$
1010 WRITE (1,ERR=1040)#PAIRF
1020 PRINT "wrote ",HTA(K$)
1030 RETURN
1040 PRINT "write of ",HTA(K$),": ",ERR
1050 RETURN
2000 K$=K$+"        ",K$=K$(1,8)
2010 READ RECORD (1,KEY=K$,ERR=2040)R$
2020 PRINT "read ",HTA(K$),": ",HTA(R$)
2030 RETURN
2040 PRINT "read of ",HTA(K$),": ",ERR
2050 RETURN
RUN
RELEASE
