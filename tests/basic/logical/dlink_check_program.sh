#!/bin/sh
# The DLINK check and rebuild of a logical file whose physical names its
# link program chooses: the checker runs the program in a session of the
# sessions' configuration, as their OPEN runs it, so it checks the files
# the sessions use (what the program prints goes to standard error). A key planted in the sort file is found, the rebuild
# takes it out, and a second check is clean. A link program that refuses
# the open, stops on an error or does not exist, and a folder without the
# configuration, give the checker's error exit (2), never a crash.
# Usage: dlink_check_program.sh VELLUM VELLUMCK VELLUMDD TABLE
set -u
vellum=$(realpath "$1")
check=$(realpath "$2")
tool=$(realpath "$3")
table=$(realpath "$4")
dir=$(mktemp -d "${TMPDIR:-/tmp}/vellum-dlinkprog-XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/run" && cd "$dir/run" || exit 1
export VELLUM_CONFIG_DIR="$dir/run"
printf 'CNF 1,1,1,32,,0,1,M,/\nPTN 1,4194304\nDEV D0,1,0,,0,1,0,.\nDEV T0,5,0,0,0,0,0,CON\nIPL 0,255,0,\nEND\n' > IPLINPUT.TXT
fail() { echo "$1"; shift; for f in "$@"; do echo "--- $f"; cat "$f"; done; exit 1; }
"$tool" make "$table" . || fail "cannot build QKDBD"

# The link programs, the files LPPFX names, and three records.
"$vellum" > setup.txt 2>&1 <<'END'
5 PRINT "CHOOSING THE FILES ON ",UNT("T0")
10 X$=CGV("]PFX$","X")
20 FORMATINCLUDE #QKSV
30 LET #QKSV.FILE-SUFFIX="S1"
40 EXIT
SAVE "LPPFX"
DELETE 5,40
10 ]FSM$[1]="ERROR 12"
20 EXIT
SAVE "LPREF"
DELETE 10,20
10 X=1/0
20 EXIT
SAVE "LPDIV"
DELETE 10,20
DIRECT "XCUSTS1T0",6,100,24
SORT "XCSRTS1T0",17,100
OPEN (1,OPT="DLINK")"PROGL"
WRITE RECORD (1)"000001SMITH     PARIS   "
WRITE RECORD (1)"000002JONES     OSLO    "
WRITE RECORD (1)"000003BROWN     PARIS   "
CLOSE (1)
PRINT "SET UP"
END
grep -q "SET UP" setup.txt && ! grep -q ERROR setup.txt || fail "setup" setup.txt
[ -f XCUSTS1T0 ] && [ -f XCSRTS1T0 ] || fail "the link program did not name the files" setup.txt

# In step as the sessions left it: checked under the names the program gave
# (what the program prints goes to standard error).
"$check" --dlink . PROGL > clean.txt 2> printed.txt || fail "the check of the written files is not clean" clean.txt printed.txt
grep -q "3 records, 6 derived keys, 6 sort-file keys" clean.txt || fail "not the program's files" clean.txt
grep -q "CHOOSING THE FILES ON  *0" printed.txt && ! grep -q "CHOOSING" clean.txt || fail "the program's output" clean.txt printed.txt

# A planted leak: a sort-file key of a record that does not exist.
"$vellum" > plant.txt 2>&1 <<'END'
OPEN (1)"XCSRTS1T0"
WRITE RECORD (1,KEY=$01$+"ROME    "+"000009")""
CLOSE (1)
PRINT "PLANTED"
END
grep -q PLANTED plant.txt && ! grep -q ERROR plant.txt || fail "plant" plant.txt
"$check" --dlink . PROGL > leak.txt 2>&1
rc=$?
[ "$rc" -eq 1 ] || fail "the check did not find the leak (rc=$rc)" leak.txt
grep -q "points at no record" leak.txt || fail "the leak is not reported" leak.txt
"$check" --dlink-rebuild . PROGL > rebuild.txt 2>&1 || fail "the rebuild failed" rebuild.txt
grep -q "rebuilt: 6 keys written" rebuild.txt || fail "the rebuild wrote other keys" rebuild.txt
"$check" --dlink . PROGL > again.txt 2>&1 || fail "not clean after the rebuild" again.txt
# The same from elsewhere, with the configuration named.
cd "$dir" || exit 1
"$check" --dlink --ipl run/IPLINPUT.TXT run PROGL > named.txt 2>&1 || fail "--ipl" named.txt
cd "$dir/run" || exit 1

# Link programs that fail the open: the checker's error exit.
for case in "REFUSEL|error 12" "DIVL|error 40" "NOPROGL|cannot be opened"; do
  link=${case%%|*}
  want=${case#*|}
  "$check" --dlink . "$link" > bad.txt 2>&1
  rc=$?
  [ "$rc" -eq 2 ] || fail "$link: rc=$rc" bad.txt
  grep -q "$want" bad.txt || fail "$link: not '$want'" bad.txt
done
# Without the configuration no link program runs: refused, unless the
# files are named.
mkdir "$dir/bare" && cp QKDBD XCUSTS1T0 XCSRTS1T0 "$dir/bare/" || exit 1
"$check" --dlink "$dir/bare" PROGL > bare.txt 2>&1
rc=$?
[ "$rc" -eq 2 ] && grep -q "link program needs" bare.txt || fail "bare folder: rc=$rc" bare.txt
"$check" --dlink "$dir/bare" PROGL XCUSTS1T0 XCSRTS1T0 > bare.txt 2>&1 || fail "bare folder, files named" bare.txt
echo "checked"
