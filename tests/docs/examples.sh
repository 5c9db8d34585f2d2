#!/bin/sh
# Runs the worked examples of a manual page: every fenced block after a
# line "<!-- example: FILE -->" becomes FILE in a fresh folder, and then
#   NAME.dict   is made into the folder's QKDBD (vellumdd make)
#   NAME.bas    is fed to vellum in line mode, whose output must be NAME.out
#   NAME.list   must be what vellumdd list prints for the folder afterwards
#   NAME.check  must be what vellumdd check prints
# Usage: examples.sh PAGE VELLUM VELLUMDD
set -u
page=$(realpath "$1")
vellum=$(realpath "$2")
vellumdd=$(realpath "$3")
folder_name=docs
. "$(dirname "$0")/../basic/temp_folder.sh"
export VELLUM_CONFIG_DIR="$dir"
awk '
  /^<!-- example: [A-Za-z0-9_.-]+ -->$/ { name = $3; want = 1; next }
  want && /^```/ { want = 0; inside = 1; printf "" > name; next }
  inside && /^```/ { inside = 0; close(name); name = ""; next }
  inside { print > name }
' "$page"
fail=0
compare() {  # what expected-file actual-text
  if [ "$3" != "$(cat "$2")" ]; then
    printf '%s differs from %s:\n%s\n--- expected\n%s\n' "$1" "$2" "$3" "$(cat "$2")"
    fail=1
  fi
}
found=0
for def in *.dict; do
  [ -f "$def" ] || continue
  found=1
  "$vellumdd" make "$def" . || { echo "vellumdd make $def failed"; fail=1; }
done
for bas in *.bas; do
  [ -f "$bas" ] || continue
  found=1
  out=$("$vellum" <"$bas" 2>&1 | tr -d '\000\001')
  [ -f "${bas%.bas}.out" ] && compare "vellum <$bas" "${bas%.bas}.out" "$out"
done
for f in *.list; do
  [ -f "$f" ] || continue
  compare "vellumdd list" "$f" "$("$vellumdd" list 2>&1)"
done
for f in *.check; do
  [ -f "$f" ] || continue
  compare "vellumdd check" "$f" "$("$vellumdd" check 2>&1)"
done
[ "$found" = 1 ] || { echo "no examples in $page"; fail=1; }
exit $fail
