#!/bin/sh
# Runs the worked examples of a manual page. Every fenced block of the page
# must follow a line "<!-- example: FILE -->", which names the block FILE; a
# fenced block without one fails the page, so that nothing a page shows
# goes unchecked. The blocks are taken in the order the page gives them,
# each written as FILE into a fresh folder (the page's own disk D0 and
# configuration folder) when it is reached, and then:
#   NAME.dict   is made into the folder's QKDBD (vellumdd make)
#   NAME.bas    is fed to vellum in line mode; its output must be NAME.out
#   NAME.sh     runs under sh with the programs of the build first on PATH;
#               its output (standard error included) must be NAME.out
#   NAME.list   must be what vellumdd list prints for the folder then
#   NAME.check  must be what vellumdd check prints then
# and every other file (an IPL file, a definition, NAME.out) is only
# written. A page with the line "<!-- examples need: postgresql -->" gets a
# private PostgreSQL cluster for its examples (PGHOST, PGPORT and PGUSER
# name it); without PostgreSQL on the machine the page is skipped (77). A shell example runs in a process group of its own, which is
# ended when it returns, so that a server it starts never outlives it.
# With DOCS_EXAMPLES_UPDATE=1 the page's expected blocks are rewritten with
# what the build printed (review the diff before committing).
# Usage: examples.sh PAGE APPS-FOLDER
set -u
page=$(realpath "$1")
apps=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
folder_name=docs
. "$here/../basic/hang_bound.sh"
. "$here/../basic/temp_folder.sh"
export VELLUM_CONFIG_DIR="$dir"
export PATH="$apps:$PATH"
mkdir .examples || exit 1
# The libraries vellum binds at run time (fonts, ODBC drivers) keep blocks
# to their exit; a sanitizer build must not count them against a page.
printf 'leak:libfontconfig.so\nleak:psqlodbc\nleak:libodbc.so\n' > .examples/lsan.supp
export LSAN_OPTIONS="suppressions=$dir/.examples/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
if grep -q '^<!-- examples need: postgresql -->$' "$page"; then
  # As root the cluster runs as another user, who must reach its folder.
  chmod go+x "$dir" .examples
  bash "$here/../../scripts/private_pg.sh" start "$dir/.examples/pg" >.examples/pg.txt 2>&1
  case $? in
    0) ;;
    3) echo "skipped: no PostgreSQL on this machine"; exit 77 ;;
    *) cat .examples/pg.txt; exit 1 ;;
  esac
  trap 'bash "$here/../../scripts/private_pg.sh" stop "$dir/.examples/pg" >/dev/null 2>&1; rm -rf "$dir"' EXIT
  export PGHOST=127.0.0.1 PGPORT="$(cat .examples/pg/port)" PGUSER=vellum PGDATABASE=postgres
fi
mkdir .examples/blocks || exit 1
awk '
  /^<!-- example: [A-Za-z0-9_.-]+ -->$/ { name = $3; want = 1; next }
  /^```/ && !inside && !want { printf "%s:%d: a fenced block that is not an example\n", FILENAME, NR; bad = 1; next }
  want && /^```/ { want = 0; inside = 1; file = ".examples/blocks/" name; printf "" > file; print name > ".examples/order"; next }
  inside && /^```/ { inside = 0; close(file); name = ""; next }
  inside { print > file }
  END { if (bad) exit 1 }
' "$page" || exit 1
fail=0
compare() {  # what expected-block actual-text
  if [ "$3" != "$(cat ".examples/blocks/$2")" ]; then
    printf '%s differs from %s:\n%s\n--- expected\n%s\n' "$1" "$2" "$3" "$(cat ".examples/blocks/$2")"
    printf '%s\n' "$3" > ".examples/$2"
    fail=1
  fi
}
[ -s .examples/order ] || { echo "no examples in $page"; exit 1; }
# NAME.out belongs to one session: a NAME.bas and a NAME.sh cannot share it.
twins=$(sed -n 's/\.\(bas\|sh\)$//p' .examples/order | sort | uniq -d)
[ -z "$twins" ] || { echo "examples that share an output block: $twins"; exit 1; }
while read -r f; do
  cp ".examples/blocks/$f" "$f" || exit 1
  case "$f" in
    *.dict) vellumdd make "$f" . || { echo "vellumdd make $f failed"; fail=1; } ;;
    *.bas)
      out=$(timeout -s KILL "$hang_seconds" vellum <"$f" 2>&1 | tr -d '\000\001')
      [ -f ".examples/blocks/${f%.bas}.out" ] && compare "vellum <$f" "${f%.bas}.out" "$out" ;;
    *.sh)
      setsid timeout -s KILL "$hang_seconds" sh "$f" >.examples/sh.txt 2>&1 </dev/null &
      group=$!
      wait "$group"
      kill -s KILL -- "-$group" 2>/dev/null
      out=$(tr -d '\000\001' <.examples/sh.txt)
      [ -f ".examples/blocks/${f%.sh}.out" ] && compare "sh $f" "${f%.sh}.out" "$out" ;;
    *.list) compare "vellumdd list" "$f" "$(vellumdd list 2>&1)" ;;
    *.check) compare "vellumdd check" "$f" "$(vellumdd check 2>&1)" ;;
  esac
done <.examples/order
if [ "$fail" = 1 ] && [ "${DOCS_EXAMPLES_UPDATE:-0}" = 1 ]; then
  awk -v folder="$dir/.examples" '
    /^<!-- example: [A-Za-z0-9_.-]+ -->$/ { name = $3; print; next }
    name != "" && /^```/ && !inside {
      print; inside = 1; file = folder "/" name
      replace = (getline line < file) > 0
      if (replace) { print line; while ((getline line < file) > 0) print line; close(file) }
      next
    }
    inside && /^```/ { inside = 0; name = ""; print; next }
    inside && replace { next }
    { print }
  ' "$page" > .examples/page && cat .examples/page > "$page" && echo "updated $page"
fi
exit $fail
