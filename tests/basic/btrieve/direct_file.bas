10 REM a DIRECT file kept by the record manager: create, write, read by key, in order, backwards, by index
20 DIRECT "BT",6,30,40
30 F$=FST("BT",1)
35 PRINT "FST type: ",ASC(F$(5,1))*256+ASC(F$(6,1))
40 OPEN (1)"BT"
50 FOR I=5 TO 1 STEP -1
60 WRITE (1,KEY=STR(I*11))"rec"+STR(I)
70 NEXT I
80 READ (1,KEY="33")A$
90 PRINT "by key: "+A$
100 READ (1,KEY="34",DOM=120)A$
110 PRINT "not here"
120 PRINT "DOM= taken"
130 READ (1,END=160)A$
140 PRINT "after the missing key: "+A$
150 GOTO 130
160 PRINT "END= taken"
170 READ (1,IND=1)A$
180 PRINT "IND=1: "+A$
190 WRITE (1,KEY="22",DOM=210)"dup"
200 PRINT "written over"
210 PRINT "DOM= on an existing key"
220 WRITE (1,KEY="22")"changed"
230 READ (1,KEY="22")A$
240 PRINT "rewritten: "+A$
250 EXTRACT (1,KEY="44")A$
260 WRITE (1)"extracted"
270 READ (1,KEY="44")A$
280 PRINT A$
290 REMOVE (1,KEY="22")
300 READ (1,KEY="22",DOM=320)A$
310 PRINT "still there"
320 PRINT "removed"
330 K$=KEY(1)
335 PRINT "next key: "+K$
340 CLOSE (1)
350 OPEN (1)"BT"
355 READ (1,KEY="55")A$
360 PREAD (1,END=390)A$
370 PRINT "backwards: "+A$
380 GOTO 360
390 CLOSE (1)
400 ERASE "BT"
410 OPEN (1,ERR=430)"BT"
420 PRINT "still there"
430 PRINT "erased"
RUN
