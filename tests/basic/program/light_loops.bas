REM WHILE/WEND loops and IF/ELSE on arithmetic functions while what watches the statement cycle changes
REM A Collatz count: WEND on a plain condition, IF/ELSE on MOD( with a halving
10 C=0
20 FOR N=1 TO 30
30 X=N
40 WHILE X<>1
50 IF MOD(X,2)<>0 THEN X=3*X+1 ELSE X=X/2
60 C=C+1
70 WEND
80 NEXT N
90 PRINT C,X
RUN
DELETE 1,65534
REM Conditions that read strings and call functions, and nested loops
10 S$=""; T=0
20 WHILE LEN(S$)<12
30 S$=S$+STR(MOD(LEN(S$),10))
40 I=0
50 WHILE I<MIN(3,LEN(S$)); I=I+1; T=T+I; WEND
60 IF POS("5"=S$)>0 THEN T=T+100 ELSE T=T-1
70 WEND
80 PRINT S$,T
90 WHILE NUM(S$(1,1))<3; S$=S$(2); WEND
100 PRINT S$
RUN
DELETE 1,65534
REM The trace switched on and off inside a WHILE loop whose body is an IF/ELSE
10 X=0
20 WHILE X<5
30 IF MOD(X,2)=1 THEN X=X+1 ELSE X=X+1; Y=X
40 IF X=2 THEN SETTRACE
50 IF X=3 THEN ENDTRACE
60 WEND
70 PRINT X,Y
RUN
DELETE 1,65534
REM An error inside a WHILE loop caught by SETERR, and EXITTO out of one
10 SETERR 100
20 D=3
30 WHILE 1
40 D=D-1
50 Q=MOD(10,D)
60 WEND
70 END
100 PRINT "error",ERR,D
110 K=0
120 WHILE K<10
130 K=K+1
140 IF K=4 THEN EXITTO 160
150 WEND
160 PRINT "out at",K
170 END
RUN
DELETE 1,65534
REM Halves, hundredths and remainders at other precisions, and comparisons of hundredths
10 FOR P=0 TO 3
20 PRECISION P
30 A=7/2; B=1.25/5; C=MOD(7.5,2); D=MOD(-7,2); E=ABS(-2.5)/2
40 PRINT P,A,B,C,D,E,(1.01=1.04),(1.5>1),MAX(3,7,5),MIN(2.5,1.25)
50 NEXT P
60 PRECISION 2
70 X=10; WHILE X>0.5; X=X/2; WEND
80 PRINT X,INT(LEN("ABCDE")/2),SGN(-3/4)
RUN
DELETE 1,65534
REM ON GOSUB and ON GOTO to line numbers and to labels, an index past the list, the trace between them
10 DIM T[4]
20 FOR I=-1 TO 9
30 ON MOD(I+4,5) GOSUB 100,200,SUBC,400
40 IF I=6 THEN SETTRACE
50 IF I=7 THEN ENDTRACE
60 NEXT I
70 K=0
80 K=K+1; ON INT(K/2) GOTO 80,80,90
90 PRINT T[0],T[1],T[2],T[3],K
95 END
100 T[0]=T[0]+1; RETURN
200 T[1]=T[1]+I
210 RETURN
300 SUBC: T[2]=T[2]+2
310 RETURN
400 T[3]=T[3]+MOD(I,10); RETURN
RUN
