10 REM user-function calls with one and with three parameters, then the
20 REM same expression written inline
30 DEF FNA(X)=X*2+1
40 DEF FNB(X,Y,Z)=X*Y+Z
50 S=0
60 FOR I=1 TO 300000
70 S=S+FNA(I)
80 NEXT I
90 T=0
100 FOR I=1 TO 300000
110 T=T+FNB(I,2,1)
120 NEXT I
130 U=0
140 FOR I=1 TO 300000
150 U=U+I*2+1
160 NEXT I
170 PRINT S
180 PRINT T
190 PRINT U
200 END
RUN
