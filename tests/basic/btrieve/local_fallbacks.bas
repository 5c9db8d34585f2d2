10 REM under PRM BTRIEVE the files of the local types stay local: a native INDEXED file, and a DIRECT file whose records are too long for the record manager
20 INDEXED "IX",10,20
30 OPEN (1)"IX"
40 WRITE (1,IND=3)"third"
50 READ (1,IND=3)A$
60 PRINT "INDEXED: "+A$
70 CLOSE (1)
80 DIRECT "BIG",6,10,5000
90 OPEN (1)"BIG"
100 WRITE (1,KEY="K1")"a long record"
110 READ (1,KEY="K1")A$
120 PRINT "DIRECT of 5000 bytes: "+A$
130 CLOSE (1)
140 ERASE "IX"
150 ERASE "BIG"
160 PRINT "done"
RUN
