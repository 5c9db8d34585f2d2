10 REM string building, substrings and searches
20 A$=""
30 N=0
40 FOR I=1 TO 200000
50 A$=A$+"XY"
60 IF LEN(A$)>100 THEN A$=A$(3)
70 IF A$(1,2)="XY" THEN N=N+1
80 NEXT I
90 PRINT LEN(A$),N
RUN
