10 REM ROLLBACK over a damaged transaction log: the damaged record is skipped,
20 REM the others restored, the locks released, then error 7; the next
30 REM transaction works. Damage: a length field, a type, a section length,
40 REM the zero byte after an OPT="LOCK" text.
50 DIRECT "DI",6,20,20
60 TEXT "TL"
70 LOGOPEN "TL","REWIND"
80 OPEN (1)"DI"
90 FOR I=1 TO 3; WRITE (1,KEY="K"+STR(I))"old"+STR(I); NEXT I
100 FOR D=1 TO 4
110 TRANSACTIONBEGIN
120 WRITE (1,KEY="K1")"qqqqone"; WRITE (1,KEY="K2")"new2"; WRITE (1,KEY="K3",OPT="LOCK")"new3"
130 IF D=1 THEN GOSUB 500 ELSE IF D=2 THEN GOSUB 510 ELSE IF D=3 THEN GOSUB 520 ELSE GOSUB 530
140 SYSTEM C$
150 ROLLBACK,ERR=170
160 PRINT "no error"
170 PRINT "damage ",D,": ERR=",ERR
180 FOR I=1 TO 3; READ (1,KEY="K"+STR(I))A$; PRINT "K",I,"=",A$; NEXT I
190 TRANSACTIONBEGIN
200 WRITE (1,KEY="K1")"old1"
210 COMMIT
220 NEXT D
230 END
500 C$="o=$(grep -obUa qqqqone TL | head -1 | cut -d: -f1); printf '\377' | dd of=TL bs=1 seek=$((o-26)) conv=notrunc 2>/dev/null"; RETURN
510 C$="o=$(grep -obUa qqqqone TL | head -1 | cut -d: -f1); printf 'X' | dd of=TL bs=1 seek=$((o-23)) conv=notrunc 2>/dev/null"; RETURN
520 C$="o=$(grep -obUa qqqqone TL | head -1 | cut -d: -f1); printf '\377' | dd of=TL bs=1 seek=$((o-4)) conv=notrunc 2>/dev/null"; RETURN
530 C$="o=$(grep -obUa LOCK TL | head -1 | cut -d: -f1); printf 'X' | dd of=TL bs=1 seek=$((o+4)) conv=notrunc 2>/dev/null"; RETURN
RUN
