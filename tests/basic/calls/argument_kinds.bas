10 ENTER N,S$,I%,A[ALL],B$[ALL],E,F$,P$,Q$,X
20 N=N+1; S$=S$+"!"; I%=I%*2
30 A[1]=A[1]+100; B$[0]="NEW"
40 E=E*10; F$="CHANGED"; P$="ZZZ"; Q$="QQ"; X=-1
50 LOCAL=1
60 EXIT
SAVE "KINDS"
DELETE 10,60
10 N=1; S$="S"; I%=3; DIM A[2],B$[1]
20 A[1]=7; B$[0]="OLD"; DIM C[3]; C[2]=5; DIM D$[2]; D$[1]="ELEM"
30 L$="ABCDEF"; ]G$="GHIJKL"; Y=4
40 CALL "KINDS",N,S$,I%,A[ALL],B$[ALL],C[2],D$[1],L$(2,3),]G$(3,2),Y+1
50 PRINT N," ",S$," ",I%," ",A[1]," ",B$[0]
60 PRINT C[2]," ",D$[1]," ",L$," ",]G$," ",Y
70 PRINT "LOCAL=",LOCAL
RUN
CALL "KINDS",1,"S",2
ENTER X
