10 REM an MSORT file whose key file is gone is described by the record manager's own account of its keys
20 MSORT "SO","CODE":[1:4],100,40
25 ADDSORT "SO","CITY":[5:6],0
30 OPEN (1)"SO"
40 WRITE (1)"C002PARIS a"
50 WRITE (1)"C001LYON  b"
60 CLOSE (1)
70 SYSTEM "rm SO.dat"
80 OPEN (1)"SO"
90 X$=XFD(1,3)
100 PRINT "index type ",ASC(X$(2,1)),", keys ",ASC(X$(3,1)),", names "+X$(48,2)+" "+X$(95,2)
110 READ (1,SRT="01")A$
120 PRINT "by 01: "+A$
130 READ (1,SRT="CITY",ERR=150)A$
140 PRINT "CITY found"
150 PRINT "the old name: ",ERR
160 CLOSE (1)
170 ADDSORT "SO","NAMED":[11:2],0,ERR=190
180 PRINT "named sort added"
190 PRINT "ADDSORT with a name: ",ERR
200 ADDSORT "SO",[11:2],0
210 OPEN (1)"SO"
220 X$=XFD(1,3)
225 PRINT "keys ",ASC(X$(3,1))
230 CLOSE (1)
240 INITFILE "SO",ERR=260
250 PRINT "initialised"
260 PRINT "INITFILE without a key file: ",ERR
270 OPEN (1)"SO"
280 READ (1,KEY="C001")A$
290 PRINT "kept: "+A$
300 CLOSE (1)
310 ERASE "SO"
RUN
