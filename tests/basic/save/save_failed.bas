10 PRINT "TEN"
SAVE "SUB/X"
PRINT "console still reads and writes"
SAVE "/"
SAVE "/dev/null"
SAVE "SUB/X"
PRINT ERR
INPUT A$
typed at the console
PRINT A$
SAVE "GOOD"
DELETE
LOAD "GOOD"
LIST
RUN
