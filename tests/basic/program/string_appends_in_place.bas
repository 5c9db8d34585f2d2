REM A string grown by appending short literals: past its capacity, on a line with further statements
10 S$=""; N=0
20 FOR I=1 TO 40
30 S$=S$+"ab"; N=N+LEN(S$)
40 IF LEN(S$)>50 THEN S$=S$(LEN(S$)/2+1)
50 NEXT I
60 PRINT LEN(S$),N,S$
RUN
DELETE 1,65534
REM Appending to a name never assigned, to another name, to an element and to a substring
10 A$=A$+"x"; B$="b"; C$=B$+"y"
20 DIM E$[2]; E$[1]="e"; E$[1]=E$[1]+"z"
30 D$="dddd"; D$(2,2)="q"+D$
40 PRINT A$,C$,B$,E$[1],D$,LEN(Q$),LEN(D$(3))
RUN
DELETE 1,65534
REM An append that would pass 65000 bytes raises 46 and leaves the string as it was
10 DIM L$(64999,"w")
20 L$=L$+"vv"
RUN
PRINT LEN(L$)
L$=L$+"v"
PRINT LEN(L$),L$(64998)
DELETE 1,65534
REM CLEAR between appends, and an append to a parameter of a CALLed program
10 ENTER P$
20 P$=P$+"<in>"; P$=P$+"!"
30 EXIT
SAVE "APPENDER"
DELETE 1,65534
10 R$="r"; R$=R$+"-"
20 CLEAR
30 R$=R$+"+"; PRINT R$
RUN
DELETE 1,65534
10 R$="r"
20 FOR I=1 TO 2
30 CALL "APPENDER",R$
40 R$=R$+"."
50 NEXT I
60 PRINT R$
RUN
