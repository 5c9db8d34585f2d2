10 REM random rewrites, inserts, removes and rewrites after a remove in a
20 REM DIRECT, a key-only and an INDEXED file beside a model in arrays, each
30 REM transaction ended by COMMIT or ROLLBACK at random: after COMMIT the
40 REM files equal the model, after ROLLBACK the model as it was at the
50 REM begin. Up to 40 changes each: the undo list grows past its first block.
60 DIRECT "DI",3,24,40; SORT "SO",3,40; INDEXED "IX",20,30; TEXT "TL"
70 LOGOPEN "TL","REWIND"
80 OPEN (1)"DI"; OPEN (2)"SO"; OPEN (3)"IX"
90 DIM M[19],B[19],S[19],T[19],X[19],Y[19]
100 Z=RND(-11); E=0; C=0; Q=0
110 FOR R=1 TO 40
120 FOR I=0 TO 19; B[I]=M[I]; T[I]=S[I]; Y[I]=X[I]; NEXT I
130 TRANSACTIONBEGIN
140 N=INT(RND(1)*40)+1
150 FOR J=1 TO N
160 K=INT(RND(1)*20); IF K>19 THEN K=19
165 K$="K"+STR(K:"00"); Q=Q+1; V$="v"+STR(Q); P=INT(RND(1)*5)
170 IF P<2 THEN WRITE (1,KEY=K$)V$; M[K]=Q
180 IF P=2 AND M[K]<>0 THEN REMOVE (1,KEY=K$); M[K]=0
190 IF P=3 AND S[K]=0 THEN WRITE (2,KEY=K$); S[K]=1 ELSE IF P=3 THEN REMOVE (2,KEY=K$); S[K]=0
200 IF P=4 THEN WRITE (3,IND=K)V$; X[K]=Q
210 NEXT J
220 IF RND(1)<.5 THEN COMMIT; C=C+1; GOTO 250
230 ROLLBACK
240 FOR I=0 TO 19; M[I]=B[I]; S[I]=T[I]; X[I]=Y[I]; NEXT I
250 GOSUB 1000
260 NEXT R
270 PRINT "rounds 40, commits ",C,", mismatches ",E
280 LOGCLOSE
290 END
1000 FOR I=0 TO 19; K$="K"+STR(I:"00")
1010 A$=""; READ (1,KEY=K$,DOM=1020)A$
1020 W$=""; IF M[I]<>0 THEN W$="v"+STR(M[I])
1030 IF A$<>W$ THEN E=E+1; PRINT "round ",R," DI ",K$,": [",A$,"] not [",W$,"]"
1040 F=1; READ (2,KEY=K$,DOM=1050); GOTO 1060
1050 F=0
1060 IF F<>S[I] THEN E=E+1; PRINT "round ",R," SO ",K$,": ",F
1070 W$=""; IF X[I]<>0 THEN W$="v"+STR(X[I])
1080 READ (3,IND=I)A$; IF A$<>W$ THEN E=E+1; PRINT "round ",R," IX ",I,": [",A$,"] not [",W$,"]"
1090 NEXT I
1100 RETURN
RUN
