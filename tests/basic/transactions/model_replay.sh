#!/bin/sh
# Transactions beside a model, with the journal replayed. A journaling
# session makes random rewrites, inserts, removes and rewrites after a
# remove in a DIRECT, a key-only SORT, an INDEXED, a SISAM and an MSORT
# file, each transaction ended by COMMIT or ROLLBACK at random, and checks
# the files against a model in arrays after every end: after COMMIT the
# files equal the model, after ROLLBACK the model as it was at the begin.
# Then the journal's record images ("WR", "IN", "RM", the restores of
# ROLLBACK and the removes of COMMIT among them), turned into statements
# by journal_dump --basic, replayed by a session without logging onto new
# files of the same kinds give the same records as the final files.
# Usage: model_replay.sh VELLUM JOURNAL_DUMP
set -u
vellum=$1
dump=$2
dir=$(mktemp -d /tmp/vellum-txmodel-XXXXXX) || exit 1
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
export VELLUM_CONFIG_DIR="$dir"
ipl() {
  printf 'CNF 1,1,1,32,,0,1,M,/\nPTN 1,4194304\n%bDEV D0,1,0,,0,1,0,.\nDEV T0,5,0,0,0,0,0,CON\nIPL 0,255,0,\nEND\n' "$1" > IPLINPUT.TXT
}
fail() { echo "$1"; shift; for f in "$@"; do echo "--- $f"; head -c 20000 "$f"; done; exit 1; }

# The files of both sessions: the model's, and those of the replay under
# names with an R.
files() {
  cat <<END
DIRECT "${1}DI",3,24,40; SORT "${1}SO",3,40; INDEXED "${1}IX",20,30
SISAM "${1}SP",[1:3],24,60; MSORT "${1}MP","BYKEY":[1:3],24,60
END
}

ipl 'PRM JOURNALING,0,,0,0,0\n'
{ files ""; cat <<'END'
TEXT "TL"
10 REM channels 1 DIRECT, 2 SORT, 3 INDEXED, 4 SISAM, 5 MSORT; the model
20 REM holds the number in each record (0: none): M, S (1: the key is
30 REM there), X, G and H; B, T, Y, U and W keep them at the begin.
60 LOGOPEN "TL","REWIND"
80 OPEN (1)"DI"; OPEN (2)"SO"; OPEN (3)"IX"; OPEN (4)"SP"; OPEN (5)"MP"
90 DIM M[19],B[19],S[19],T[19],X[19],Y[19],G[19],U[19],H[19],W[19]
100 Z=RND(-17); E=0; C=0; Q=0
110 FOR R=1 TO 30
120 FOR I=0 TO 19; B[I]=M[I]; T[I]=S[I]; Y[I]=X[I]; U[I]=G[I]; W[I]=H[I]; NEXT I
130 TRANSACTIONBEGIN
140 N=INT(RND(1)*40)+1
150 FOR J=1 TO N
160 K=INT(RND(1)*20); IF K>19 THEN K=19
165 K$="K"+STR(K:"00"); Q=Q+1; V$="v"+STR(Q); P=INT(RND(1)*9)
170 IF P<2 THEN WRITE (1,KEY=K$)V$; M[K]=Q
180 IF P=2 AND M[K]<>0 THEN REMOVE (1,KEY=K$); M[K]=0
190 IF P=3 AND S[K]=0 THEN WRITE (2,KEY=K$); S[K]=1 ELSE IF P=3 THEN REMOVE (2,KEY=K$); S[K]=0
200 IF P=4 THEN WRITE (3,IND=K)V$; X[K]=Q
210 IF P=5 THEN WRITE (4)K$+V$; G[K]=Q
220 IF P=6 AND G[K]<>0 THEN REMOVE (4,KEY=K$); G[K]=0
230 IF P=7 THEN WRITE (5)K$+V$; H[K]=Q
240 IF P=8 AND H[K]<>0 THEN REMOVE (5,KEY=K$); H[K]=0
250 NEXT J
260 IF RND(1)<.5 THEN COMMIT; C=C+1; GOTO 290
270 ROLLBACK
280 FOR I=0 TO 19; M[I]=B[I]; S[I]=T[I]; X[I]=Y[I]; G[I]=U[I]; H[I]=W[I]; NEXT I
290 GOSUB 1000
300 NEXT R
310 PRINT "rounds 30, commits ",C,", changes ",Q,", mismatches ",E
320 LOGCLOSE
330 END
1000 FOR I=0 TO 19; K$="K"+STR(I:"00")
1010 A$=""; READ (1,KEY=K$,DOM=1020)A$
1020 W$=""; IF M[I]<>0 THEN W$="v"+STR(M[I])
1030 IF A$<>W$ THEN E=E+1; PRINT "round ",R," DI ",K$,": [",A$,"] not [",W$,"]"
1040 F=1; READ (2,KEY=K$,DOM=1050); GOTO 1060
1050 F=0
1060 IF F<>S[I] THEN E=E+1; PRINT "round ",R," SO ",K$,": ",F
1070 W$=""; IF X[I]<>0 THEN W$="v"+STR(X[I])
1080 READ (3,IND=I)A$; IF A$<>W$ THEN E=E+1; PRINT "round ",R," IX ",I,": [",A$,"] not [",W$,"]"
1090 FOR D=4 TO 5
1100 V=G[I]; IF D=5 THEN V=H[I]
1110 A$=""; READ (D,KEY=K$,DOM=1120)A$
1120 W$=""; IF V<>0 THEN W$=K$+"v"+STR(V)
1130 IF A$<>W$ THEN E=E+1; PRINT "round ",R," pair ",D," ",K$,": [",A$,"] not [",W$,"]"
1140 NEXT D
1150 NEXT I
1160 FOR D=4 TO 5; V=0
1170 FOR I=0 TO 19; IF D=4 AND G[I]<>0 THEN V=V+1
1180 IF D=5 AND H[I]<>0 THEN V=V+1
1190 NEXT I
1200 F=0; READ (D,KEY="A",DOM=1210)
1210 READ (D,END=1220)A$; F=F+1; GOTO 1210
1220 IF F<>V THEN E=E+1; PRINT "round ",R," pair ",D,": ",F," records, not ",V
1230 NEXT D
1240 RETURN
RUN
END
} > model.in
timeout -s KILL 300 "$vellum" < model.in > model.txt 2>&1
rc=$?
[ "$rc" -eq 0 ] || fail "model session: rc=$rc" model.txt
grep -q "mismatches  *0$" model.txt || fail "model session" model.txt
grep -q ERROR model.txt && fail "model session" model.txt
grep -q "changes  *[1-9]" model.txt || fail "model session made no changes" model.txt

"$dump" --basic Journal 4 5 > replay.bas 2> dump.err || fail "journal_dump" dump.err replay.bas
[ "$(wc -l < replay.bas)" -gt 100 ] || fail "too few images" replay.bas

# The replay: no logging, the same channels on new files, then each final
# file beside its replay.
ipl ''
{ files "R"; cat <<'END'
10 OPEN (1)"RDI"; OPEN (2)"RSO"; OPEN (3)"RIX"; OPEN (4)"RSP"; OPEN (5)"RMP"
END
cat replay.bas
cat <<'END'
60000 OPEN (11)"DI"; OPEN (12)"SO"; OPEN (13)"IX"; OPEN (14)"SP"; OPEN (15)"MP"; E=0
60010 FOR I=0 TO 19; K$="K"+STR(I:"00")
60020 FOR D=1 TO 5; IF D=3 THEN GOTO 60050
60022 IF D<>2 THEN GOTO 60030
60024 A$="-"; B$="-"; READ (2,KEY=K$,DOM=60026); A$="y"
60026 READ (12,KEY=K$,DOM=60045); B$="y"; GOTO 60045
60030 A$="-"; B$="-"; READ (D,KEY=K$,DOM=60040)A$
60040 READ (D+10,KEY=K$,DOM=60045)B$
60045 IF A$<>B$ THEN E=E+1; PRINT D," ",K$,": [",A$,"] not [",B$,"]"
60050 NEXT D
60060 READ (3,IND=I)A$; READ (13,IND=I)B$
60070 IF A$<>B$ THEN E=E+1; PRINT "IX ",I,": [",A$,"] not [",B$,"]"
60080 NEXT I
60090 FOR D=4 TO 5; READ (D,KEY="A",DOM=60100)
60100 READ (D+10,KEY="A",DOM=60110)
60110 B$="-"; READ (D+10,END=60120)B$
60120 A$="-"; READ (D,END=60130)A$
60130 IF A$<>B$ THEN E=E+1; PRINT D,": [",A$,"] not [",B$,"]"
60140 IF A$<>"-" THEN GOTO 60110
60150 NEXT D
60160 PRINT "replay mismatches ",E
RUN
END
} > replay.in
timeout -s KILL 300 "$vellum" < replay.in > replay.txt 2>&1
rc=$?
[ "$rc" -eq 0 ] || fail "replay session: rc=$rc" replay.txt
grep -q "replay mismatches  *0$" replay.txt || fail "replay session" replay.txt
grep -q ERROR replay.txt && fail "replay session" replay.txt
exit 0
