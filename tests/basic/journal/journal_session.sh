#!/bin/sh
# A journaling session end to end. PRM JOURNALING opens "Journal" at the
# start ("LO", "TB"); INDEXED, SORT and DIRECT leave "CI", "CS" and "CD";
# FIXUP leaves "FX" naming the program file; the end of input (RELEASE)
# writes "TC" and "LC". A second session registers the next open counter
# in the header and appends after the first. A ".stop" file then keeps
# the next session from journaling, and a missing journal is created.
# Usage: journal_session.sh VELLUM JOURNAL_DUMP
set -u
. "$(dirname "$0")/../hang_bound.sh"
vellum=$1
dump=$2
dir=$(mktemp -d "${TMPDIR:-/tmp}/vellum-journal-XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
printf 'CNF 1,1,1,32,,0,1,M,/\nPTN 1,4194304\nPRM JOURNALING,0,,0,0,0\nDEV D0,1,0,,0,1,0,.\nDEV T0,5,0,0,0,0,0,CON\nIPL 0,255,0,\nEND\n' > IPLINPUT.TXT
printf '%s\n' 'INDEXED "IX",10,20' 'SORT "SO",8,0' 'DIRECT "DI",6,50,40' '10 PRINT 1' 'SAVE "PG"' \
  'FIXUP "PG"' 'PRINT "DONE"' | timeout -s KILL "$hang_seconds" "$vellum" > session.txt 2>&1
rc=$?
if [ "$rc" -ne 0 ] || ! grep -q DONE session.txt || grep -q ERROR session.txt; then
  echo "first session: rc=$rc"; cat session.txt; exit 1
fi
printf 'PRINT "AGAIN"\n' | timeout -s KILL "$hang_seconds" "$vellum" > session2.txt 2>&1 || { cat session2.txt; exit 1; }
# Names are stored in their language form: C:\tmp\... for /tmp/...
lang=$(printf 'C:%s' "$dir" | sed 's|/|\\\\5c|g')
"$dump" Journal | sed "s|$lang|DIR|g" > records.txt || { cat records.txt; exit 1; }
cat > expected.txt <<'END'
LO 65533 0  |\00\00\00\00\00\01\00\01Ma
TB 65533 0  ||
CI 65534 0  |\00\00\00\0a\00\00\00\14\00\00DIR\5cIX|
CS 65534 0  |\08\00\00\00\00\00\00\00\00\00\00DIR\5cSO|
CD 65534 0  |\06\00\00\002\00\00\00(\00\00DIR\5cDI|
FX 0 0 PG |DIR\5cPG|
TC 65533 0 PG ||
LC 65533 0 PG ||
LO 65533 0  |\00\00\00\01\00\01\00\01Ma
TB 65533 0  ||
TC 65533 0  ||
LC 65533 0  ||
END
# "LO" bodies carry times, host names and process ids: compare their start.
sed 's/^\(LO 65533 0  |.\{26\}\).*/\1/' records.txt > got.txt
if ! cmp -s got.txt expected.txt; then
  echo "journal records differ"; diff expected.txt got.txt; exit 1
fi
# The header's counter is the second session's.
counter=$(od -An -tu1 -N4 Journal | tr -s ' ')
if [ "$counter" != " 0 0 0 1" ]; then echo "header counter: $counter"; exit 1; fi
size=$(wc -c < Journal)
touch Journal.stop
printf 'PRINT "STOPPED"\n' | timeout -s KILL "$hang_seconds" "$vellum" > session3.txt 2>&1 || { cat session3.txt; exit 1; }
if [ "$(wc -c < Journal)" -ne "$size" ]; then echo "a stopped journal grew"; exit 1; fi
rm Journal.stop Journal
printf 'PRINT "FRESH"\n' | timeout -s KILL "$hang_seconds" "$vellum" > session4.txt 2>&1 || { cat session4.txt; exit 1; }
"$dump" Journal | cut -c1-2 | tr '\n' ' ' > fresh.txt
if [ "$(cat fresh.txt)" != "LO TB TC LC " ]; then echo "fresh journal: $(cat fresh.txt)"; exit 1; fi
exit 0
