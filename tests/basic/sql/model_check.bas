DIRECT "LOCAL",8,3000,28
10 REM The model check: one random program of WRITE, READ and REMOVE by key
20 REM (keys and fields of every byte 1-255, keys 1 to 8 bytes, fields 0 to
30 REM 20) runs on the SQL table (channel 1) and on a local DIRECT file
40 REM (channel 2), and each step's outcome, the error or the record, must
50 REM be the same on both. A step holding a byte the table cannot store
60 REM must be refused with 167 (and is not run on the local file): 129,
70 REM 141, 143, 144 and 157 anywhere, 0x8A (138) in what a WRITE stores.
80 REM A READ or REMOVE by a key shorter than 8 bytes finds no record (11).
90 FORMATINCLUDE #MODELF
100 OPEN (1,OPT="DLINK|CREATE")"MODEL"
110 OPEN (2)"LOCAL"
120 DIM P$[59]
130 Z=RND(-89)
140 FOR I=0 TO 59
150 GOSUB 2000; P$[I]=K$
160 NEXT I
170 D=0,W=0,F=0,M=0,X=0,R=0
180 FOR S=1 TO 2000
190 IF RND(1)<.85 THEN K$=P$[INT(RND(1)*60)] ELSE GOSUB 2000
200 A=RND(1)
210 IF A<.45 THEN GOSUB 3000 ELSE IF A<.8 THEN GOSUB 4000 ELSE GOSUB 5000
220 IF L$=E$ THEN GOTO 260
230 D=D+1
240 IF D<=20 THEN PRINT "step ",S," ",O$," key ",HTA(K$),": local ",HTA(L$),", table ",HTA(E$)
260 NEXT S
270 PRINT "steps 2000, written ",W,", found ",F,", missing ",M,", removed ",X,", refused ",R
280 PRINT "differing steps: ",D
290 CLOSE (1); CLOSE (2)
300 END
2000 REM A key: 1 to 8 bytes, each 1 to 255.
2010 K$=""
2020 FOR J=1 TO INT(RND(1)*8)+1
2030 K$=K$+CHR(INT(RND(1)*255)+1)
2040 NEXT J
2050 RETURN
3000 REM WRITE: the record of the key and a field of 0 to 20 bytes.
3010 O$="WRITE",N$=""
3020 FOR J=1 TO INT(RND(1)*21)
3030 N$=N$+CHR(INT(RND(1)*255)+1)
3040 NEXT J
3050 LET #MODELF.ID=K$,#MODELF.NAME=N$
3060 R$=#MODELF
3070 T$=R$,V=1; GOSUB 6000
3080 E$="ok"
3090 WRITE (1,ERR=3100)#MODELF; GOTO 3110
3100 E$="error "+STR(ERR)
3110 IF U THEN L$="error 167",R=R+1; RETURN
3120 L$="ok"
3130 WRITE RECORD (2,KEY=R$(1,8),ERR=3140)R$; W=W+1; RETURN
3140 L$="error "+STR(ERR)
3150 RETURN
4000 REM READ by key: the key as given, or most often filled with blanks.
4010 O$="READ"
4020 IF RND(1)<.7 THEN K$=K$+"        ",K$=K$(1,8)
4030 T$=K$,V=0; GOSUB 6000; IF LEN(K$)<8 THEN U=0
4040 READ RECORD (1,KEY=K$,ERR=4070)R$
4050 E$="record "+R$
4060 GOTO 4080
4070 E$="error "+STR(ERR)
4080 IF U THEN L$="error 167",R=R+1; RETURN
4090 READ RECORD (2,KEY=K$,ERR=4120)R$
4100 L$="record "+R$,F=F+1
4110 RETURN
4120 L$="error "+STR(ERR),M=M+1
4130 RETURN
5000 REM REMOVE by key, given as for READ.
5010 O$="REMOVE"
5020 IF RND(1)<.7 THEN K$=K$+"        ",K$=K$(1,8)
5030 T$=K$,V=0; GOSUB 6000; IF LEN(K$)<8 THEN U=0
5040 E$="ok"
5050 REMOVE (1,KEY=K$,ERR=5060); GOTO 5070
5060 E$="error "+STR(ERR)
5070 IF U THEN L$="error 167",R=R+1; RETURN
5080 L$="ok"
5090 REMOVE (2,KEY=K$,ERR=5100); X=X+1; RETURN
5100 L$="error "+STR(ERR)
5110 RETURN
6000 REM U=1 when T$ holds a byte the table cannot store (V=1: also 0x8A).
6010 U=0
6020 FOR J=1 TO LEN(T$)
6030 B=ASC(T$(J,1))
6040 IF B=129 OR B=141 OR B=143 OR B=144 OR B=157 OR (V=1 AND B=138) THEN U=1
6050 NEXT J
6060 RETURN
RUN
RELEASE
