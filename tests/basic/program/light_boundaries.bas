REM Loops of plain assignments, jumps and returns while what watches the statement cycle changes
REM Trace switched on and off from inside a loop whose body is a plain assignment
10 X=0
20 FOR I=1 TO 6
30 X=X+I
40 IF I=3 THEN SETTRACE
50 IF I=4 THEN ENDTRACE
60 NEXT I
70 PRINT X
RUN
DELETE 1,65534
REM GOSUB and RETURN inside one line, to the same line and back to a FOR's body
10 N=0
20 FOR I=1 TO 3; GOSUB 100; N=N+10; NEXT I
30 PRINT N
40 GOSUB 200; PRINT "back",N
50 M=0; M=M+1; IF M<3 THEN GOSUB 300; PRINT "m",M
60 END
100 N=N+1
110 RETURN
200 N=N*2; RETURN
300 RETURN
RUN
DELETE 1,65534
REM A trace that skips subroutines, switched on between two calls
10 N=0
20 FOR I=1 TO 4
30 GOSUB 100
40 IF I=2 THEN SETTRACEMODE "PARTIAL|SKIPGOSUBS"; SETTRACE
50 NEXT I
60 ENDTRACE
70 PRINT N
80 END
100 N=N+I
110 RETURN
RUN
SETTRACEMODE "FULL"
DELETE 1,65534
REM A jump back to its own line, then the trace switched on in that line
10 C=0
20 C=C+1; IF C<3 THEN GOTO 20
30 SETTRACE; C=C+1; C=C+1
40 C=C+1
50 ENDTRACE
60 PRINT C
RUN
DELETE 1,65534
REM An overflow in an assignment after many passes through the loop, caught by SETERR
10 SETERR 100
20 X=1
30 FOR I=1 TO 20
40 X=X*1E+20
50 NEXT I
60 PRINT "not reached"
70 END
100 PRINT "error",ERR,I
110 X=5; SETERR 300; GOSUB 200; PRINT X
120 END
300 PRINT "again",ERR,X
310 END
200 X=X*1E+90; X=X*1E+90
210 RETURN
RUN
DELETE 1,65534
REM EXECUTE between assignments, and a subroutine in console mode
10 Z=1
20 Z=Z+1; EXECUTE "Z=Z*10"; Z=Z+1
30 PRINT Z
RUN
GOSUB 30
RETURN
RESET
DELETE 1,65534
REM Items of one LET, a separator after an assignment and a jump by label
10 A=0; B=0
20 FOR J=1 TO 3
30 A=A+J, B=B+A
40 A=A+1; GOSUB 100; B=B*1
50 NEXT J
60 PRINT A,B
70 END
100 B=B+100; RETURN
RUN
DELETE 1,65534
REM Conditions of every kind between assignments: ELSE, substrings, functions, a name never assigned, an option
10 S$="AB"; T=0
20 FOR I=1 TO 6
30 IF I>3 THEN T=T+1 ELSE T=T+10
40 IF S$(1,1)="A" THEN T=T+100; S$=S$+"C"
50 IF NUM("1"+STR(I))>13 THEN T=T+1000
60 IF Q=0 THEN T=T+1
70 IF LEN(S$)>4 THEN IF POS("C"=S$)=3 THEN T=T+7 ELSE T=T-7
80 IF NUM("X",ERR=100)=0 THEN T=0
90 T=T+5
100 NEXT I
110 PRINT T,Q,S$
120 IF T>0 THEN GOSUB 200; PRINT "after"
130 END
200 IF T>1 THEN RETURN
210 PRINT "never"; RETURN
RUN
DELETE 1,65534
REM Plain assignments that bind names, fill an array and grow strings until the store is collected
10 DIM A(50)
20 FOR I=1 TO 600
30 K=K+1; IF K>49 THEN K=0
40 A(K)=I; N1=N1+1
50 T$=T$+"xyz"; IF LEN(T$)>90 THEN T$=""
60 S$=S$+"abcde"; U$=S$
70 IF LEN(S$)>300 THEN S$=S$(200)
80 NEXT I
90 PRINT N1,K,A(10),LEN(T$),LEN(S$),S$(1,10),LEN(U$)
RUN
DELETE 1,65534
REM An escape condition that comes true in a loop of assignments
10 Y=0
20 ESCAPEWHEN Y>7
30 FOR K=1 TO 10
40 Y=Y+2
50 NEXT K
60 PRINT "done",Y
RUN
PRINT Y,K
