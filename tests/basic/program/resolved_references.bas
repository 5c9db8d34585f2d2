REM A name read before its first assignment, then bound in the same loop
10 FOR I=1 TO 3; PRINT Y,; Y=Y+I*10; NEXT I; PRINT Y
20 FOR J%=1 TO 3; K%=K%+J%; NEXT J%; PRINT J%,K%
RUN
DELETE 1,65534
REM A callee whose reference entries name other variables of other kinds
10 ENTER N
20 A$="callee"; B=7; N=N+B; PRINT A$,B,N
30 EXIT
SAVE "OTHERREF"
DELETE 1,65534
10 B=1; A=2
20 FOR I=1 TO 3
30 CALL "OTHERREF",A
40 B=B+A; PRINT I,B,A
50 NEXT I
RUN
DELETE 1,65534
REM ADDR and DROP of another program between reads of the loop's scalars
10 X=1
20 FOR I=1 TO 4
30 X=X*3; IF I=2 THEN ADDR "OTHERREF"
40 IF I=3 THEN DROP "OTHERREF"
50 PRINT I,X
60 NEXT I
RUN
DELETE 1,65534
REM CLEAR of the names read in a loop, their bindings made again
10 N=0
20 A=A+5; B$=B$+"b"; N=N+1
30 PRINT N,A,B$
40 IF N=2 THEN CLEAR EXCEPT N
50 IF N<4 THEN GOTO 20
RUN
DELETE 1,65534
REM Names added and a line replaced while stopped by an error inside a FOR loop
10 S=0; Q=0
20 FOR I=1 TO 4
30 S=S+I; IF I=2 THEN S=S/Q
40 NEXT I
50 PRINT S,T
RUN
35 T=T+I*100
Q=1
RUN
PRINT S,T,I
DELETE 1,65534
REM An array of the same name beside a scalar, dimensioned afresh in the loop
10 V=2
20 FOR I=1 TO 3
30 DIM V(I*300); V(I)=V*I; V=V+V(I)
40 PRINT I,V,V(I)
50 NEXT I
RUN
