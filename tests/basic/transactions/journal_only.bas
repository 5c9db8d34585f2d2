PRINT "with only the journal open"
COMMIT
ROLLBACK
PRINT "a journaled transaction rolled back"
DIRECT "DI",6,20,20
TEXT "TL"
LOGOPEN "TL","REWIND"
OPEN (1)"DI"
WRITE (1,KEY="K1")"one"
TRANSACTIONBEGIN
WRITE (1,KEY="K1")"two"
WRITE (1,KEY="K2")"new"
ROLLBACK
READ (1,KEY="K1")A$; PRINT A$
READ (1,KEY="K2")A$
LOGCLOSE
