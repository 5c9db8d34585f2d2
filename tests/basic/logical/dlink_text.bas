10 OPEN (1,OPT="DLINK|CREATE")"NOTEM"
20 WRITE RECORD (1)"000001first note          "
30 WRITE RECORD (1,KEY=$FF$+"000001"+"001")"whole record one"
40 CLOSE (1)
50 OPEN (2,OPT="DLINK|TEXT")"NOTEM"
60 READ RECORD (2,KEY=$FF$+"000001"+"001")A$; PRINT "by the keyed channel: "+A$(1,16)
70 DIM T$[1:3]; T$[1]="alpha"; T$[2]="beta"; T$[3]="gamma"
80 WRITE (2,KEY=$FF$+"000001"+"002")T$[ALL]
90 READ RECORD (2,KEY=$FF$+"000001"+"002")A$; PRINT "the array joined: "+A$(1,16)
100 READ RECORD (2,KEY=$FF$+"000001"+"001")A$; K$=KEY(2); PRINT "next key: ",HTA(K$)
110 READ RECORD (2,KEY="000001",ERR=120)A$; PRINT "a primary key read"
120 PRINT "a key without its prefix: ",ERR
130 REMOVE (2,KEY=$FF$+"000001"+"001")
140 CLOSE (2)
150 OPEN (1,OPT="DLINK")"NOTEM"
160 READ RECORD (1,KEY=$FF$+"000001"+"001",ERR=170)A$; PRINT "still there"
170 PRINT "removed through the text channel: ",ERR
180 READ RECORD (1,KEY=$FF$+"000001"+"002")A$; PRINT "written through it: "+A$(1,16)
190 REMOVE (1,KEY="000001")
200 CLOSE (1)
210 OPEN (2,OPT="DLINK|TEXT")"NOTEM"
220 READ RECORD (2,KEY=$FF$+"000001"+"002",ERR=230)A$; PRINT "still there"
230 PRINT "gone with its record: ",ERR
240 CLOSE (2)
250 OPEN (2,OPT="DLINK|TEXT-FILE=NOTEDAT.TXT|CHECK|TEXT")"NOTEM"
260 PRINT "CHECK of the text file passed"
270 CLOSE (2)
280 OPEN (2,OPT="DLINK|TEXT-FILE=NOTEDAT|CHECK|TEXT",ERR=300)"NOTEM"
290 PRINT "CHECK of the data file passed"
300 PRINT "CHECK of the pair as a text file: ",ERR
310 OPEN (2,OPT="TEXT|DLINK",ERR=320)"NOTEM"
320 PRINT "TEXT before DLINK: ",ERR
RUN
