REM String scalars read whole while their blocks grow, move and are freed
10 A$="AB"; B$=""
20 FOR I=1 TO 6
30 A$=A$+A$; B$=B$+"x"
40 PRINT LEN(A$),LEN(B$),A$(1,3)+B$,POS("BA"=A$)
50 NEXT I
60 C$=A$; A$=""; PRINT LEN(C$),LEN(A$),"["+A$+"]"
RUN
DELETE 1,65534
REM A string dimensioned afresh in a loop between reads of other string scalars
10 S$="one"; T$="two"
20 FOR I=1 TO 3
30 DIM U$(I*40)
40 U$(I)=S$+T$; S$=T$+U$(I); PRINT I,S$,T$
50 NEXT I
RUN
DELETE 1,65534
REM Many strings grown and dropped, DSZ, then reads of the survivors
10 K$="keep"; Z$=""
20 FOR I=1 TO 300
30 Z$=Z$+"0123456789"
40 IF LEN(Z$)>900 THEN Z$=""
50 NEXT I
60 D=DSZ
70 PRINT K$+K$,LEN(Z$),K$
RUN
DELETE 1,65534
REM CLEAR EXCEPT between two reads, then a read of a cleared name
10 P$="kept"; Q$="gone"
20 PRINT P$+Q$
30 CLEAR EXCEPT P$
40 PRINT P$+Q$+"."
RUN
DELETE 1,65534
REM A line edited while stopped by an error, then RUN goes on there
10 A$="abc"; N=0
20 A$=A$+"d"; X=1/N
30 PRINT A$
40 PRINT A$+A$
RUN
30 PRINT A$,LEN(A$)
N=1
RUN
END
DELETE 1,65534
REM GOSUB and FOR across an edit of the subroutine while stopped
10 T$="t"; N=0
20 FOR I=1 TO 3
30 GOSUB 100
40 NEXT I
50 PRINT T$,LEN(T$)
60 END
100 T$=T$+STR(I); X=1/N
110 RETURN
RUN
100 T$=T$+"<"+STR(I)+">"; X=I/N
N=2
RUN
PRINT T$+T$
END
DELETE 1,65534
REM CALL with the same names: the callee's strings and the caller's, read around the call
10 ENTER S$
20 T$="callee"; S$=S$+T$; PRINT T$," ",S$
30 EXIT
SAVE "SAMENAME"
DELETE 1,65534
10 S$="s"; T$="caller"
20 FOR I=1 TO 2
30 CALL "SAMENAME",S$
40 PRINT T$," ",S$
50 NEXT I
RUN
