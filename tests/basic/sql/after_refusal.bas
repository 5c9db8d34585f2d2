10 REM A refused READ leaves nothing behind: after a miss and a READ whose
20 REM key holds a byte the table cannot store (refused with 167, as the
30 REM WRITE of such a byte is), a row written later reads back by its key.
40 REM A local file keeps every byte, so there the key is only missing.
50 FORMATINCLUDE #PAIRF
60 OPEN (1,OPT="DLINK|CREATE")"PAIR"
70 K$="ab",N$="one"; GOSUB 1000
80 K$="zz"; GOSUB 2000
90 K$=CHR(157); GOSUB 2000
100 K$="ab",N$="two"; GOSUB 1000
110 K$="ab"; GOSUB 2000
120 K$="ab"; GOSUB 2000
130 K$="q"+CHR(129),N$="three"; GOSUB 1000
140 K$="ab"; GOSUB 2000
150 K$="zz",N$="x"+CHR(144); GOSUB 1000
160 K$="ab"; GOSUB 2000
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
2020 PRINT "read ",HTA(K$),": ",R$
2030 RETURN
2040 PRINT "read of ",HTA(K$),": ",ERR
2050 RETURN
RUN
RELEASE
