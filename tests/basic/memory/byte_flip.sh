#!/bin/sh
# Every byte of a program image of about 300 bytes (the image SAVE writes,
# built by CPP() is set in turn to one value of each code byte class, and
# the image is loaded with ADDR and run with CALL: the load must refuse it
# with error 19 or accept it, and an accepted program must run to its end
# or to an error, never outside its memory. A value that makes the program
# leave the session (RELEASE, a read of the console at end of input) ends
# that vellum; the script starts another one at the next value.
# Usage: byte_flip.sh VELLUM
set -u
. "$(dirname "$0")/../hang_bound.sh"
vellum=$1
folder_name=flip
. "$(dirname "$0")/../temp_folder.sh"
session() {
  cat <<EOF
I0=$1
J0=$2
5 D\$=CHR(34); DIM S\$[1:6]
20 S\$[1]="80 DIM P(90),Q\$(80); Q=88"
30 S\$[2]="90 P(85)=SGN(-86)+ABS(87)*2.5; Q\$="+D\$+"PQRSTUVWXYZ"+D\$+"+STR(P(85))"
40 S\$[3]="100 Q\$(8,2)="+D\$+"ZY"+D\$+"; IF P(85)>Q THEN Q\$=Q\$+"+D\$+"XY"+D\$+" ELSE P(86)=LEN(Q\$) FI; P(87)=FNLONG(89)"
50 S\$[4]="110 DEF FNLONG(Z)=Z*Z+POS("+D\$+"R"+D\$+"=Q\$)"
60 S\$[5]="120 IF Q\$(1,1)="+D\$+"P"+D\$+" AND Q<90 OR P(87)>Q THEN P(88)=MAX(P(85),P(86),Q) FI"
70 S\$[6]="130 PRINT (0)'LF',P(85):"+D\$+"###.##"+D\$+",Q\$(2,3),@(5),"+D\$+"Z"+D\$+"; END"
80 T\$="PQRSTUVW"
90 FOR K=6 TO 1 STEP -1; T\$=T\$+BIN(LEN(S\$[K]),2)+S\$[K]; NEXT K
100 P\$=CPP(T\$)
110 V\$=\$00334954597F8D8E8F90A0A1A2A8AAAEB9B6C0C8D8E0E2E3E4E7E8EAEBECEEF0F2F3F4F5F8FF\$
150 FOR I=I0 TO LEN(P\$)
160 FOR J=J0 TO LEN(V\$); J0=1
170 Q\$=P\$; Q\$(I,1)=V\$(J,1)
180 IF Q\$=P\$ THEN GOTO 240
190 ADDR "FLIPPED",Q\$,ERR=300
200 PRINT CHR(33)+"AT",I,J
210 CALL "FLIPPED",ERR=230
230 DROP "FLIPPED",ERR=240
240 NEXT J
250 NEXT I
260 PRINT CHR(33)+"DONE"
270 END
300 IF ERR<>19 THEN PRINT CHR(33)+"ODD",I,J,ERR
310 GOTO 240
RUN
EOF
}
i=1
j=1
runs=0
while :; do
  runs=$((runs + 1))
  if [ "$runs" -gt 400 ]; then echo "too many restarts"; exit 1; fi
  session "$i" "$j" | timeout -s KILL "$hang_seconds" "$vellum" > out 2>&1
  rc=$?
  if grep -a -q -e "Sanitizer" -e "runtime error" -e "!ODD" out; then
    echo "from $i $j: exit $rc"; grep -a -v "!AT" out | tail -n 60; exit 1
  fi
  # RELEASE n ends the session with any code it likes: a crash shows as a
  # sanitizer report (the test runs in the sanitizer build), a hang as 137.
  if [ "$rc" -eq 137 ]; then echo "from $i $j: hangs"; tail -n 20 out; exit 1; fi
  grep -a -q "!DONE" out && break
  last=$(grep -a -o "!AT *[0-9][0-9]* *[0-9][0-9]*" out | tail -n 1)
  if [ -z "$last" ]; then echo "from $i $j: no progress"; tail -n 20 out; exit 1; fi
  i=$(echo "$last" | awk '{print $2}')
  j=$(( $(echo "$last" | awk '{print $3}') + 1 ))
done
exit 0
