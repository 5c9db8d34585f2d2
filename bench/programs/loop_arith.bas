10 REM arithmetic in a counted loop
20 S=0
30 FOR I=1 TO 1000000
40 S=S+I*2-1
50 NEXT I
60 PRINT S
RUN
