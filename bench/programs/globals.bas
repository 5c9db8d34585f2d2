10 REM CGV( among 1,000 globals: each stored once, then 50,000 reads
20 REM and 50,000 writes spread over all of them
30 FOR I=1 TO 1000
40 X$=CGV("G"+STR(I),STR(I))
50 NEXT I
60 S=0
70 FOR J=1 TO 50
80 FOR I=1 TO 1000
90 S=S+NUM(CGV("G"+STR(I)))
100 X$=CGV("G"+STR(I),STR(I+J))
110 NEXT I
120 NEXT J
130 PRINT S
140 END
RUN
