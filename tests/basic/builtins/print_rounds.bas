10 REM A number printed alone or through STR( is rounded at the session precision
20 FOR I=1 TO 5
30 T$="000001002004127"; P=NUM(T$(I*3-2,3)); PRECISION P; PRINT "PRECISION ",P
40 PRINT 2.567,-NUM("328.955"),1.555,.05,12345.6789,-.4999,.12345678901234,1.5E+20,7
50 PRINT STR(2.567),"|",STR(-NUM("328.955")),"|",STR(1.555),"|",STR(.05),"|",STR(12345.6789),"|",STR(-.4999),"|",STR(.12345678901234)
60 X=-NUM("2.5"); PRINT X,STR(X),STR(X:"")
70 REM a mask without digit positions rounds too; a mask rounds to its own decimals
80 PRINT STR(2.567:"X"),"|",STR(2.567:"##.###")
90 NEXT I
RUN
PRECISION 2
PRINT STR(1.555*1),"|",STR(1.555)
