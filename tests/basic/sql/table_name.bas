10 REM The link BARL names the table BART: OPEN with CREATE makes BART and
20 REM nothing named after the link, on either road to PostgreSQL, and an
30 REM OPEN without CREATE then finds it. psql reads the table back.
40 Q$=CHR(34)
50 P$="psql -X -q -A -t -c "+Q$
60 OPEN (1,OPT="DLINK",ERR=80)"BARL"
70 PRINT "opened a missing table"
80 PRINT "open without CREATE: ",ERR
90 OPEN (1,OPT="DLINK|CREATE")"BARL"
100 WRITE RECORD (1)"ID000001ALICE               "
110 WRITE RECORD (1)"ID000002BOB                 "
120 CLOSE (1)
130 PRINT "-- the tables whose names begin with bar, as psql lists them"
140 SYSTEM P$+"SELECT table_name FROM information_schema.tables WHERE lower(table_name) LIKE 'bar%' ORDER BY 1"+Q$
150 PRINT "-- the rows of BART, as psql reads them"
160 SYSTEM P$+"SELECT \"+Q$+"ID\"+Q$+", \"+Q$+"NAME\"+Q$+" FROM \"+Q$+"BART\"+Q$+" ORDER BY 1"+Q$
170 PRINT "-- an OPEN without CREATE finds the table"
180 OPEN (1,OPT="DLINK")"BARL"
190 READ RECORD (1,KEY="ID000002")R$
200 PRINT R$
210 READ RECORD (1,KEY="ID000001")R$
220 PRINT R$
230 CLOSE (1)
240 END
RUN
RELEASE
