REM RUN after an error runs the failing statement again
2 EXECUTE "A=1"
50 X=1/0
60 PRINT "SIXTY"
RUN
RUN
2 EXECUTE "PRINT 76"
RUN
RUN
50 PRINT "FIFTY"
RUN
END
DELETE 1,65534
REM EXECUTE of the own line fails; the stop holds no offset of line 2
2 EXECUTE "PRINT 76"
50 EXECUTE "50PRINT 9"
RUN
RUN
END
DELETE 1,65534
REM The failing line changed: RUN starts it from its first statement
20 EXECUTE "X=1/0";PRINT ""
RUN
20 PRINT " LINE"
RUN
END
DELETE 1,65534
10 PRINT "ten"; X=1/0; PRINT "after"
RUN
10 PRINT "new ten"
RUN
END
DELETE 1,65534
REM The failing line deleted: RUN goes on with the next line
10 PRINT "ten"; X=1/0; PRINT "after"
20 PRINT "twenty"
RUN
10
RUN
END
DELETE 1,65534
REM RETRY of a statement whose line changed meanwhile
10 SETERR 100
20 X=1/0; PRINT "after"
30 END
100 PRINT "err"; EXECUTE "20 PRINT 5"
110 RETRY
RUN
END
DELETE 1,65534
10 SETERR 100
20 X=1/Y; PRINT "after"
30 END
100 PRINT "err"; Y=2; EXECUTE "25 PRINT 5"
110 RETRY
RUN
END
DELETE 1,65534
REM A direct statement of EXECUTE that deletes the EXECUTE's own line
10 EXECUTE "DELETE 10,10"; PRINT "X"
41 PRINT "Y"
RUN
LIST
10 EXECUTE "DELETE 10,10; X=1/0"; PRINT "X"
RUN
RUN
