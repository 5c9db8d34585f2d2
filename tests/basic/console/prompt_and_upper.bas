@P
PRINT 1
PRINT 1/0
@P
print 2
@T
print 3
@T
'
;
.
@@
