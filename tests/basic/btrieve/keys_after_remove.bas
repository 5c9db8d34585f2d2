10 REM KEY( and PKY( after a REMOVE give the records on either side of the removed one, on the key named
20 MSORT "KR","CODE":[1:4],100,40
30 ADDSORT "KR","CITY":[5:6],0
40 OPEN (1)"KR"
50 WRITE (1)"C001LYON  a"
60 WRITE (1)"C002OSLO  b"
70 WRITE (1)"C003BERN  c"
80 WRITE (1)"C004ROME  d"
90 REMOVE (1,KEY="C002")
100 K$=KEY(1)
110 PRINT "KEY( after the REMOVE: "+K$(1,4)
120 K$=KEY(1)
130 PRINT "asked again: "+K$(1,4)
140 K$=PKY(1)
150 PRINT "PKY(: "+K$(1,4)
160 K$=KEY(1)
170 PRINT "KEY( once more: "+K$(1,4)
180 READ (1,SRT="CITY")A$
190 PRINT "first by CITY: "+A$
200 REMOVE (1,KEY="C003")
210 K$=KEY(1)
220 P$=PKY(1)
230 PRINT "on CITY after removing C003: KEY( "+K$(1,6)+", PKY( "+P$(1,6)
232 READ (1,END=240)A$
234 PRINT "READ goes on along CITY after the removed record: "+A$
240 REMOVE (1,KEY="C001")
250 K$=KEY(1,SRT="NOSUCH",ERR=270)
260 PRINT "named no key"
270 PRINT "SRT= naming no key: ",ERR
280 READ (1,SRT="CODE",KEY="C004")A$
290 K$=KEY(1,END=320,ERR=320)
300 PRINT "after the last record: "+K$(1,4)
310 GOTO 330
320 PRINT "KEY( after the last record: ",ERR
330 CLOSE (1)
340 ERASE "KR"
RUN
