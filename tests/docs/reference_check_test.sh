#!/bin/sh
# The reference's coverage check on a small fixture (reference_fixture/: a
# four-keyword table, two pages and their index, and a stand-in vellum that
# answers the catalogue with two texts): it passes on the sound fixture and
# fails, naming the fault, on each copy spoiled by one edit below.
# Usage: reference_check_test.sh
set -u
here=$(cd "$(dirname "$0")" && pwd)
fixture="$here/reference_fixture"
folder_name=refcheck-test
. "$here/../basic/temp_folder.sh"
fail=0

check() {  # runs the check on the copy in ./f; its output is in ./said
  sh "$here/reference_check.sh" f/keywords.txt f/reference "$fixture/apps" > said 2>&1
}

fresh() { rm -rf f && cp -R "$fixture" f; }

fresh
if ! check; then echo "the sound fixture fails:"; cat said; fail=1; fi

# spoils PAGE SED-SCRIPT FAULT: the edit makes the check fail naming FAULT.
spoils() {
  fresh
  sed -i "$2" "f/reference/$1"
  if check; then
    echo "passes after '$2' on $1"; fail=1
  elif ! grep -qF -- "$3" said; then
    printf "after '%s' on %s the check does not say: %s\n" "$2" "$1" "$3"; cat said; fail=1
  fi
}

spoils print.md '/<!-- keyword: LEN( -->/d' 'LEN(: no entry'
spoils errors.md '$a <!-- keyword: PRINT -->' 'PRINT: 2 markers, on errors.md print.md'
spoils print.md 's/LEN("ABC")/"ABC"/' 'LEN(: not in an example input (.bas or .sh) on print.md'
# Shown in an example's output or in the syntax only is not enough.
spoils print.md 's/LEN("ABC")/"ABC"/; s/^>3$/>LEN(/' 'LEN(: not in an example input (.bas or .sh) on print.md'
# Inside a longer name a keyword is not typed.
spoils print.md 's/^PRINT LEN/LET REPRINT=LEN/' 'PRINT: not in an example input (.bas or .sh) on print.md'
spoils errors.md 's/PRINT ERM(2)/PRINT ERMS(2)/' 'ERM(: not in an example input'
spoils errors.md '$a <!-- keyword: PRINTER -->' 'PRINTER: a marker on errors.md names no keyword of the table'
spoils errors.md '$a <!-- keyword: ERR= -->' 'ERR=: a marker on errors.md names an option'
spoils README.md '/print.md/d' 'print.md: not linked from README.md'
spoils errors.md '/<!-- error: 2 -->/d' 'error 2: no <!-- error: 2 --> marker'
spoils errors.md 's/^## 0 File or Record/## 0 File or record/' 'error 0: the heading "## 0 File or record'
spoils errors.md '$a <!-- error: 1 -->\n## 1 End-of-Record' 'error 1: a marker in errors.md for a number without a text'

exit $fail
