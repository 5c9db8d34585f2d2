REM Each statement and function that a device room installs at start-up,
REM reached once: an answer of its own (a result, or an error of its own),
REM never "not available".
REM dictionary/: formats, their fields and functions, the journal.
FORMATINCLUDE #CUST
LETFMT("#CUST.AMT")="12.5"
LETFMD("#CUST.NAME")="JONES"
PRINT FMT("#CUST.AMT"),"["+FMD("#CUST.NAME")+"]",ATR("#CUST.NAME",0,0)
PRINT LEN(TFF("#CUST","XO"))>0,LEN(CPL("10 PRINT #CUST.NAME"))>0
PRINT UPK(PCK(-42,3))
D$=ATH("0400000000"+"0D"+"04000500000000000000000001")
R$="............"
LETPR3(D$,R$)="010100"
PRINT HTA(R$(1,4))
LOGOPEN "TL","REWIND"
TRANSACTIONBEGIN
COMMIT
ROLLBACK
LOGCLOSE
PRINT UNT("T0")
REM files/: creating, opening, locking, writing and removing.
DIRECT "KEYS",10,64,100
FILE "NATIVE"
TEXT "NOTES"
MSORT "MS",[1:4],40,100
ADDSORT "MS","BYNAME":[5:6],0
REMSORT "MS",SRT="BYNAME"
OPEN (1)"KEYS"
LOCK (1)
WRITE (1,KEY="K1")"ONE"
UNLOCK (1)
READ (1,KEY="K1")A$
PRINT A$
REMOVE (1,KEY="K1")
CLOSE (1)
RENAME "NOTES" TO "NOTES2"
ERASE "NOTES2"
SYNC
ENABLE 1
SETPREFIX "A"
SETDIR ""
SETDRIVE "A"
REM terminal/ and remote/.
SETTERM "ANSI"
WINDOW CREATE (0,0,10,5)
PRINT WIN(GETCURSOR)
SETCTC 1,42
REM commands/: the statements that work on the program.
10 IOLIST A$,B$
20 PRINT "LISTED"
30 EDITF
PRINT LEN(IOL(10))
LIST
SAVE "PROG"
ENCRYPT "PROG","PROG",PWD="PASSWORD"
OPEN (2)"PROG"
MERGE (2)
CLOSE (2)
FIXUP "PROG"
DIM T$[10]
SYMTAB "PROG",T$[ALL]
PRINT T$[0]
RUN
EDIT 20

LIST 20
RELEASE
