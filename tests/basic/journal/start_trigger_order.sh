#!/bin/sh
# PRM LOADTRIGGER=A,B loads the last name first: its definitions win where
# both define a file (the first definition of a file is kept), and PUB(2)
# lists the programs in load order. Swapping the names swaps the winner.
# Usage: start_trigger_order.sh VELLUM
set -u
. "$(dirname "$0")/../hang_bound.sh"
vellum=$1
dir=$(mktemp -d "${TMPDIR:-/tmp}/vellum-trigger-XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
ipl() {
  printf 'CNF 1,1,1,32,,0,1,M,/\nPTN 1,4194304\n%sDEV D0,1,0,,0,1,0,.\nDEV T0,5,0,0,0,0,0,CON\nIPL 0,255,0,\nEND\n' "$1" > IPLINPUT.TXT
}
ipl ''
timeout -s KILL "$hang_seconds" "$vellum" > setup.txt 2>&1 <<'END'
DIRECT "OOIOT0",22,100,47
OPEN (1)"OOIOT0"
WRITE RECORD (1,KEY="TRIGA   F1            ")"TRIGA   F1            A1      A2      A3      N"
WRITE RECORD (1,KEY="TRIGA   F2            ")"TRIGA   F2            A1      A2      A3      N"
WRITE RECORD (1,KEY="TRIGB   F1            ")"TRIGB   F1            B1      B2      B3      N"
CLOSE (1)
10 EXIT
SAVE "OOIO"
DELETE 10
10 T$=]OOIO$[2]
40 FOR R=1 TO LEN(T$) STEP 39
50 PRINT "["+T$(R,14)+"|"+T$(R+14,8)+"]"
60 NEXT R
70 EXIT
SAVE "SHOW"
PRINT "DONE"
END
if ! grep -q DONE setup.txt || grep -q ERROR setup.txt; then echo "setup failed"; cat setup.txt; exit 1; fi
fail=0
for order in TRIGA,TRIGB TRIGB,TRIGA; do
  ipl "PRM LOADTRIGGER=$order
"
  printf 'PRINT PUB(2)\nCALL "SHOW"\n' | timeout -s KILL "$hang_seconds" "$vellum" > "run-$order.txt" 2>&1
done
expect() {
  grep -qF "$2" "run-$1.txt" || { echo "LOADTRIGGER=$1: missing \"$2\""; cat "run-$1.txt"; fail=1; }
}
expect TRIGA,TRIGB '>TRIGB   TRIGA   '
expect TRIGA,TRIGB '[F1            |B1      ]'
expect TRIGA,TRIGB '[F2            |A1      ]'
expect TRIGB,TRIGA '>TRIGA   '
expect TRIGB,TRIGA '[F1            |A1      ]'
exit $fail
