10 REM under PRM BTRIEVE the files of the local types stay local: a native INDEXED file, and DIRECT and MSORT files whose records are too long for the record manager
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
132 MSORT "BM","K":[1:4],10,5000
134 OPEN (1)"BM"
136 WRITE (1)"K001 an MSORT record"
137 READ (1,KEY="K001")A$
138 PRINT "MSORT of 5000 bytes: "+A$(1,20)
139 CLOSE (1)
140 SYSTEM "od -An -tx1 -N2 BM"
142 ERASE "IX"
150 ERASE "BIG"
155 ERASE "BM"
160 PRINT "done"
RUN
