10 REM each XCALL with operands runs once and the run goes on after it
20 C=0; N=-3; T$="HELLO"
30 XCALL "abs","V:L",-3
40 C=C+1
50 XCALL "abs","V:L",N
60 C=C+10
70 XCALL "strlen","R",T$
80 C=C+100
90 XCALL "abs","D:L",N; C=C+1000
100 XCALL "getpid"; C=C+10000
110 XCALL "abs","V:L",N
120 PRINT "C=",C,"N=",N,"T$=",T$
130 FOR I=1 TO 3
140 XCALL "abs","V:L",I
150 NEXT I
160 PRINT "I=",I
RUN
XCALL "abs","V:L",-3
XCALL "abs","D:L",N; PRINT "after",N
PRINT "console",C
