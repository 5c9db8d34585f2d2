#!/bin/sh
# ENCRYPT while journaling: the program is enciphered (in place and into a
# new file) and deciphers back byte for byte, no temporary file is left,
# and the journal holds one "EN" for each, with no record of the target's
# create or of the replacing rename.
# Usage: encrypt_journal.sh VELLUM JOURNAL_DUMP
set -u
. "$(dirname "$0")/../hang_bound.sh"
vellum=$1
dump=$2
dir=$(mktemp -d "${TMPDIR:-/tmp}/vellum-encjrn-XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
printf 'CNF 1,1,1,32,,0,1,M,/\nPTN 1,4194304\nPRM JOURNALING,0,,0,0,0\nDEV D0,1,0,,0,1,0,.\nDEV T0,5,0,0,0,0,0,CON\nIPL 0,255,0,\nEND\n' > IPLINPUT.TXT
printf '%s\n' '10 PRINT "OPEN PART"' '20 GOSUB 100' '30 END' '100 PRINT "HIDDEN"' '110 RETURN' 'SAVE "PG"' 'SYSTEM "cp PG PLAIN"' 'ENCRYPT "PG","PG",PWD="PASSWORD"' \
  'SYSTEM "cmp -s PG PLAIN || echo ENCIPHERED"' 'ENCRYPT "PG","COPY",PWD="PASSWORD"' \
  'ENCRYPT "PG","PG",PWD="PASSWORD"' 'SYSTEM "cmp PLAIN PG && echo DECIPHERED"' 'DELETE' 'LOAD "COPY"' 'RUN' \
  'PRINT "DONE"' | timeout -s KILL "$hang_seconds" "$vellum" > session.txt 2>&1
rc=$?
if [ "$rc" -ne 0 ] || ! grep -q DONE session.txt || ! grep -q ENCIPHERED session.txt ||
   ! grep -q DECIPHERED session.txt || ! grep -q HIDDEN session.txt || grep -q ERROR session.txt; then
  echo "session: rc=$rc"; cat session.txt; exit 1
fi
if ls | grep -q EN; then echo "a temporary file is left:"; ls; exit 1; fi
lang=$(printf 'C:%s' "$dir" | sed 's|/|\\\\5c|g')
"$dump" Journal | sed "s|$lang|DIR|g" | grep -v '^LO\|^TB\|^TC\|^LC' > records.txt || { cat records.txt; exit 1; }
cat > expected.txt <<'END'
EN 65534 0 PG |DIR\5cPG\00PGPG      |
EN 65534 0 PG |DIR\5cPG\00COPYPG      |
EN 65534 0 PG |DIR\5cPG\00PGPG      |
END
if ! cmp -s records.txt expected.txt; then
  echo "journal records differ"; diff expected.txt records.txt; exit 1
fi
exit 0
