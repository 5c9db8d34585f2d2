10 REM random rewrites, inserts, removes and rewrites after a remove in a
20 REM DIRECT, a key-only, an INDEXED, a SISAM and an MSORT file beside a
30 REM model in arrays, each transaction ended by COMMIT or ROLLBACK at
40 REM random: after COMMIT the files equal the model, after ROLLBACK the
50 REM model as it was at the begin. Up to 40 changes each: the undo list
55 REM grows past its first block. Channels 1 DIRECT, 2 SORT, 3 INDEXED,
56 REM 4 SISAM, 5 MSORT; the model holds the number in each record (0:
57 REM none): M, S (1: the key is there), X, G and H; B, T, Y, U and W
58 REM keep them at the begin. model_replay.sh replays its journal.
60 DIRECT "DI",3,24,40; SORT "SO",3,40; INDEXED "IX",20,30; TEXT "TL"
65 SISAM "SP",[1:3],24,60; MSORT "MP","BYKEY":[1:3],24,60
70 LOGOPEN "TL","REWIND"
80 OPEN (1)"DI"; OPEN (2)"SO"; OPEN (3)"IX"; OPEN (4)"SP"; OPEN (5)"MP"
90 DIM M[19],B[19],S[19],T[19],X[19],Y[19],G[19],U[19],H[19],W[19]
100 Z=RND(-11); E=0; C=0; Q=0
110 FOR R=1 TO 40
120 FOR I=0 TO 19; B[I]=M[I]; T[I]=S[I]; Y[I]=X[I]; U[I]=G[I]; W[I]=H[I]; NEXT I
130 TRANSACTIONBEGIN
140 N=INT(RND(1)*40)+1
150 FOR J=1 TO N
160 K=INT(RND(1)*20); IF K>19 THEN K=19
165 K$="K"+STR(K:"00"); Q=Q+1; V$="v"+STR(Q); P=INT(RND(1)*9)
170 IF P<2 THEN WRITE (1,KEY=K$)V$; M[K]=Q
180 IF P=2 AND M[K]<>0 THEN REMOVE (1,KEY=K$); M[K]=0
190 IF P=3 AND S[K]=0 THEN WRITE (2,KEY=K$); S[K]=1 ELSE IF P=3 THEN REMOVE (2,KEY=K$); S[K]=0
200 IF P=4 THEN WRITE (3,IND=K)V$; X[K]=Q
202 IF P=5 THEN WRITE (4)K$+V$; G[K]=Q
204 IF P=6 AND G[K]<>0 THEN REMOVE (4,KEY=K$); G[K]=0
206 IF P=7 THEN WRITE (5)K$+V$; H[K]=Q
208 IF P=8 AND H[K]<>0 THEN REMOVE (5,KEY=K$); H[K]=0
210 NEXT J
220 IF RND(1)<.5 THEN COMMIT; C=C+1; GOTO 250
230 ROLLBACK
240 FOR I=0 TO 19; M[I]=B[I]; S[I]=T[I]; X[I]=Y[I]; G[I]=U[I]; H[I]=W[I]; NEXT I
250 GOSUB 1000
260 NEXT R
270 PRINT "rounds 40, commits ",C,", changes ",Q,", mismatches ",E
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
1082 FOR D=4 TO 5
1084 V=G[I]; IF D=5 THEN V=H[I]
1086 A$=""; READ (D,KEY=K$,DOM=1088)A$
1088 W$=""; IF V<>0 THEN W$=K$+"v"+STR(V)
1089 IF A$<>W$ THEN E=E+1; PRINT "round ",R," pair ",D," ",K$,": [",A$,"] not [",W$,"]"
1090 NEXT D
1092 NEXT I
1094 FOR D=4 TO 5; V=0
1095 FOR I=0 TO 19; IF D=4 AND G[I]<>0 THEN V=V+1
1096 IF D=5 AND H[I]<>0 THEN V=V+1
1097 NEXT I
1098 F=0; READ (D,KEY="A",DOM=1099)
1099 READ (D,END=1110)A$; F=F+1; GOTO 1099
1110 IF F<>V THEN E=E+1; PRINT "round ",R," pair ",D,": ",F," records, not ",V
1120 NEXT D
1130 RETURN
RUN
