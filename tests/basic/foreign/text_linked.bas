DIM T$[1:1],U$[1:2,1:2]
OPEN (1,OPT="DLINK|TEXT")"NOTEL"
WRITE (1,KEY=$FF$+"K00001 ",DOM=9)"            ","005","HELLO"
READ (1,KEY=$FF$+"K00001 ")T$[ALL]
PRINT "["+T$[1]+"]["+T$[2]+"]"
READ (1,KEY=$FF$+"K00001 ")U$[ALL]
PRINT "a table of parts: ",ERR
CLOSE (1)
RELEASE
