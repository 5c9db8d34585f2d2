10 REM string building, substrings and comparisons
20 A$=""
30 N=0
40 L=0
50 FOR I=1 TO 200000
60 A$=A$+"XY"
70 L=L+2
80 IF L<=100 THEN GOTO 110
90 A$=A$(3)
100 L=L-2
110 IF A$(1,2)="XY" THEN N=N+1
120 NEXT I
130 PRINT L,N
RUN
