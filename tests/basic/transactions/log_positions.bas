PRINT "the next TB goes where the committed transaction's TB was"
DIRECT "DI",6,20,20
TEXT "TL"
LOGOPEN "TL","REWIND"
OPEN (1)"DI"
WRITE (1,KEY="K1")"zero"
TRANSACTIONBEGIN
WRITE (1,KEY="K1")"one"
COMMIT
SYSTEM "wc -c < TL > size1"
TRANSACTIONBEGIN
WRITE (1,KEY="K1")"two"
COMMIT
SYSTEM "echo $(( $(wc -c < TL) - $(cat size1) )) bytes more"
PRINT "an OPEN inside a transaction: its OP and the transaction's end stay"
TRANSACTIONBEGIN
OPEN (2)"DI"
WRITE (2,KEY="K2")"x"
COMMIT
LOGCLOSE
LOGOPEN "TL","REWIND"
PRINT "reopened"
TRANSACTIONBEGIN
WRITE (2,KEY="K2")"y"
ROLLBACK
LOGCLOSE
PRINT "done"
