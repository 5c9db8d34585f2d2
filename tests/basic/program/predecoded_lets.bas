REM Assignments of arithmetic on plain numeric names, run many times while what they name changes
REM Kinds, signs, constants of every form and a target read in its own expression
10 X=0; Y=7; Z=-3
20 FOR I=1 TO 6
30 X=X+1.5*I; Y=-Y*2+I; Z=Z-I/4; W=300; V=W*W*W*W
40 NEXT I
50 PRINT X,Y,Z,V
60 FOR I=1 TO 5; I=I+2; PRINT I,; NEXT I; PRINT
RUN
DELETE 1,65534
REM The precision changed between runs of the same statement
10 P=0
20 FOR I=1 TO 4
30 P=P+2/3*I
40 IF I=2 THEN PRECISION 4
50 PRINT P
60 NEXT I
70 PRECISION 2
RUN
DELETE 1,65534
REM An integer-only target that takes integers, then a value that is not one
10 K%=0; D=1
20 FOR J=1 TO 6
30 K%=K%+J/D
40 PRINT J,K%
50 IF J=3 THEN D=2
60 NEXT J
RUN
PRINT K%,J
RESET
DELETE 1,65534
REM CLEAR EXCEPT between runs: the names are bound again elsewhere
10 N=0
20 A=A+5; B=B+N*2; N=N+1
30 PRINT N,A,B
40 IF N=2 THEN CLEAR EXCEPT N
50 IF N<4 THEN GOTO 20
RUN
DELETE 1,65534
REM DIM of an array beside the scalar of the same name, in the loop
10 V=2
20 FOR I=1 TO 4
30 DIM V(I*300); V(I)=I; V=V*3+I
40 PRINT I,V,V(I)
50 NEXT I
RUN
DELETE 1,65534
REM A called program whose first line is the caller's, its names its own
10 X=X+1.5*I
20 PRINT "callee",X,I
30 EXIT
SAVE "SAMELET"
DELETE 1,65534
10 X=X+1.5*I
20 FOR I=1 TO 3
30 CALL "SAMELET"
40 X=X+1.5*I
50 PRINT I,X
60 NEXT I
RUN
DELETE 1,65534
REM ENTER binds the callee's name to the caller's variable
10 ENTER X
20 FOR K=1 TO 3; X=X*2+K; NEXT K
30 EXIT
SAVE "ENTERLET"
DELETE 1,65534
10 A=1; B=100
20 FOR I=1 TO 3
30 CALL "ENTERLET",A
40 CALL "ENTERLET",B
50 A=A+1; B=B+1
60 PRINT I,A,B
70 NEXT I
RUN
DELETE 1,65534
REM A line replaced by one of the same length while stopped by an error
10 X=0; Q=0
20 FOR I=1 TO 6
30 REM the body starts here
35 X=X+2*I
40 IF I=3 THEN X=X/Q
50 NEXT I
60 PRINT X,I
RUN
35 X=X-7*I
Q=1
RUN
PRINT X,I
DELETE 1,65534
REM Collections forced by strings between runs of the statement
10 X=0; S$=""
20 FOR I=1 TO 40
30 X=X+I*3
40 S$=S$+"abcdefghij"; T$=S$
50 IF MOD(I,10)=0 THEN S$=""; T$=""; F=DSZ
60 NEXT I
70 PRINT X,LEN(S$)
RUN
DELETE 1,65534
REM Overflow inside the statement, caught by SETERR, then taken again
10 SETERR 100
20 X=1E60; N=0
30 FOR I=1 TO 4
40 X=X*1E30; N=N+1
50 NEXT I
60 PRINT "end",N
70 STOP
100 PRINT "error",ERR,N,I
110 X=1; RETRY
RUN
DELETE 1,65534
REM Several items in one LET, and the statement traced
10 FOR I=1 TO 3
20 LET A=I*2,B=A+1
30 C=C+A*B
40 NEXT I
50 PRINT A,B,C
RUN
SETTRACE
RUN
ENDTRACE
