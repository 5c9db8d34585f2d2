#!/bin/sh
# A page printer (spool mode 3) whose DEV path ends in .pdf writes the
# document to that file with no print system: a report of three pages,
# read back with poppler. The page is A4, the text is there, and it starts
# at the 10 mm margin (28.3 points), never at the paper's edge; a page full
# of lines and a line wider than the page keep that margin at the bottom
# and at the right too.
# Usage: pdf_file.sh VELLUM
set -u
vellum=$1
for tool in pdfinfo pdftotext; do
  command -v "$tool" >/dev/null || { echo "$tool missing (poppler-utils)"; exit 1; }
done
folder_name=pdf
. "$(dirname "$0")/../temp_folder.sh"
# Were the print system asked, nothing would answer on this port and CLOSE
# would report the printer busy.
CUPS_SERVER=127.0.0.1:1
export CUPS_SERVER
# The font library keeps its pattern caches until the process ends; under
# the leak checker those are its own, not a leak of the session's.
printf 'leak:libfontconfig.so\n' > lsan.supp
LSAN_OPTIONS="suppressions=$dir/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export LSAN_OPTIONS
printf 'CNF 1,1,1,12,,0,1,M,/\nPTN 1,4194304\nDEV D0,1,0,,0,0,0,.\nDEV T0,5,0,0,0,0,0,CON\nDEV P3,3,0,80,0,3,0,./report.pdf\nIPL 0,255,0,\nEND\n' > ipl.txt
printf '%s\n' '10 OPEN (1)"P3"' '20 PRINT (1)"QUARTERLY REPORT"' '30 PRINT (1)"NORTH",@(20),"1200"' \
  '40 PRINT (1)DIM(80,"W")' '50 FOR I=1 TO 66; PRINT (1)"LINE "+STR(I); NEXT I' \
  '60 PRINT (1)'"'FF'"',"PAGE THREE"' '70 CLOSE (1)' 'RUN' 'PRINT "CLOSED"' > session.bas
"$vellum" ipl.txt < session.bas > session.out 2> session.err
rc=$?
out=$(tr -d '\000\001' < session.out)
expected='>>>>>>>>
READY
>CLOSED
>'
fail=0
if [ "$rc" -ne 0 ] || [ "$out" != "$expected" ]; then
  printf 'session: rc=%s\n%s\n--- expected\n%s\n--- standard error\n' "$rc" "$out" "$expected"
  cat session.err
  exit 1
fi
info=$(pdfinfo report.pdf 2>&1)
case $info in
  *"Pages:"*" 3"*) ;;
  *) printf 'not three pages:\n%s\n' "$info"; fail=1 ;;
esac
case $info in
  *"Page size:"*"(A4)"*) ;;
  *) printf 'not A4:\n%s\n' "$info"; fail=1 ;;
esac
text=$(pdftotext -layout report.pdf - 2>&1)
for want in "QUARTERLY REPORT" "NORTH" "1200" "LINE 66" "PAGE THREE"; do
  case $text in
    *"$want"*) ;;
    *) printf 'missing "%s" in:\n%s\n' "$want" "$text"; fail=1 ;;
  esac
done
# Every word's box lies inside the margins: left and top at least 28
# points from the edge, and the first line begins at the margin itself.
pdftotext -bbox report.pdf words.html 2>/dev/null || { echo "pdftotext -bbox failed"; exit 1; }
boxes=$(sed -n 's/.*<page width="\([0-9.]*\)" height="\([0-9.]*\)".*/page \1 \2/p
s/.*<word xMin="\([0-9.]*\)" yMin="\([0-9.]*\)" xMax="\([0-9.]*\)" yMax="\([0-9.]*\)">\([^<]*\)<.*/word \1 \2 \3 \4 \5/p' words.html)
verdict=$(printf '%s\n' "$boxes" | awk '
  $1 == "page" { w = $2; h = $3; next }
  $1 == "word" {
    n++
    if ($2 < 28 || $3 < 28 || $4 > w - 28 || $5 > h - 28) bad = bad " " $6 "@" $2 "," $3
    if ($6 == "QUARTERLY") { qx = $2; qy = $3 }
  }
  END {
    if (n == 0) { print "no words"; exit }
    if (bad != "") { print "words in the margin:" bad; exit }
    if (qx == "" || qx > 34 || qy > 40) { print "the first line does not begin at the margin: " qx "," qy; exit }
    print "ok"
  }')
if [ "$verdict" != ok ]; then
  printf '%s\n%s\n' "$verdict" "$boxes"
  fail=1
fi
exit $fail
