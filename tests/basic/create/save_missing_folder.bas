REM SAVE into a sub-folder that is not there: the file is not found (12)
10 PRINT 1
SAVE "SUB/X"
SAVE "SUB\X"
