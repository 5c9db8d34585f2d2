PRINT "the implicit log in a folder that does not exist"
TRANSACTIONBEGIN
TEXT "TL"
DIRECT "DI",6,20,20
LOGOPEN "TL","REWIND"
TRANSACTIONBEGIN
PRINT "INITFILE inside a transaction, then after it"
INITFILE "DI"
ROLLBACK
INITFILE "DI"
LOGCLOSE
PRINT "done"
