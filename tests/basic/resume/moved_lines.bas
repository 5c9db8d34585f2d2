REM A direct statement longer than its area moves every line up
10 FOR I=1 TO 3
20 PRINT I; ESCAPE
30 NEXT I
RUN
PRINT "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
RUN
RUN
RUN
END
DELETE 1,65534
REM The same from EXECUTE inside the loop
10 FOR I=1 TO 3
20 EXECUTE "REM xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
25 PRINT I
30 NEXT I
RUN
END
DELETE 1,65534
REM Lines inserted before a stopped loop
10 FOR I=1 TO 2
20 GOSUB 100; ESCAPE
30 NEXT I
40 END
100 PRINT "sub",I
110 RETURN
RUN
5 PRINT "five"
7 PRINT "seven"
RUN
RUN
20 PRINT "gone"
