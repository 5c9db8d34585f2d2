REM Numeric variables read between changes of their binding
10 I=1
20 A=A+I; B=B+A*2
30 IF I=2 THEN CLEAR EXCEPT I,B
40 PRINT I,A,B
50 I=I+1; IF I<=3 THEN GOTO 20
RUN
DELETE 1,65534
REM An array dimensioned between two reads of the same scalars
10 X=1.5; Y=2
20 FOR I=1 TO 3
30 DIM C(I*50)
40 C(I)=X*Y+I; X=X+C(I)
50 PRINT I,X,C(I)
60 NEXT I
RUN
DELETE 1,65534
REM Collection of unreferenced zero variables, then a read of one of them
10 Z=0; W=3
20 FOR I=1 TO 200
30 S$=S$+"0123456789"
40 NEXT I
50 S$=""
60 D=DSZ
70 PRINT Z,W,W*2+Z
80 Z=Z+W
90 PRINT Z
RUN
DELETE 1,65534
REM A line edited while stopped by an error, then RUN goes on there
10 X=5; Q=0
20 X=X+10/Q
30 PRINT X*2
40 X=X+1
50 PRINT X
RUN
30 PRINT X*3
Q=2
RUN
END
DELETE 1,65534
REM CLEAR and a read of the cleared name
X=41
CLEAR
PRINT X+1
X=X+2
PRINT X
