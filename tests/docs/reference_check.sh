#!/bin/sh
# The reference's coverage: every statement, function and system value of the
# line compiler's table (kinds S, O and X) has exactly one entry, marked by a
# line "<!-- keyword: NAME -->", on a page that shows it in an example input
# (a .bas or .sh block); every page is in the index (README.md); and every
# error number the system has a text for has its entry in errors.md, marked
# "<!-- error: N -->" and headed "## N TEXT" with the catalogue's own text.
# The catalogue is asked of the build: ERM( of each number, and ERM(-1) for
# 65535, which the catalogue holds as -1; a number whose ERM( is error 41
# has no text. Prints each fault and fails when there is one.
# Usage: reference_check.sh KEYWORDS REFERENCE-FOLDER APPS-FOLDER
set -u
table=$(realpath "$1")
ref=$(realpath "$2")
apps=$(realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)
folder_name=refcheck
. "$here/../basic/hang_bound.sh"
. "$here/../basic/temp_folder.sh"
export VELLUM_CONFIG_DIR="$dir"

awk '!/^#/ && NF == 4 { print $1, $4 }' "$table" > kinds
[ -s kinds ] || { echo "no keywords in $table"; exit 1; }
ls "$ref"/*.md > pages 2>/dev/null || { echo "no pages in $ref"; exit 1; }

# page TAB keyword, one line per marker.
while read -r p; do
  awk -v page="$(basename "$p")" '
    /^<!-- keyword: .+ -->$/ { k = substr($0, 15, length($0) - 18); print page "\t" k }
  ' "$p"
done < pages > markers

# Each keyword of kinds S, O and X is marked exactly once.
awk '
  FNR == NR { if ($2 ~ /^[SOX]$/) want[$1] = 1; kind[$1] = $2; order[++n] = $1; next }
  { k = substr($0, index($0, "\t") + 1); count[k]++; where[k] = where[k] " " substr($0, 1, index($0, "\t") - 1) }
  END {
    for (i = 1; i <= n; i++) {
      k = order[i]
      if (!want[k]) continue
      if (!count[k]) print k ": no entry (no <!-- keyword: " k " --> marker)"
      else if (count[k] > 1) print k ": " count[k] " markers, on" where[k]
    }
    for (k in count) {
      if (!(k in kind)) print k ": a marker on" where[k] " names no keyword of the table"
      else if (!want[k]) print k ": a marker on" where[k] " names an option, which the entries of its statements describe"
    }
  }
' kinds markers > faults

# A marked keyword appears in an example input of its own page. A keyword
# that begins or ends with a letter must stand apart from other letters
# there, so that ON is not found inside CONTINUE.
while read -r p; do
  page=$(basename "$p")
  awk '
    /^<!-- example: [A-Za-z0-9_.-]+ -->$/ { name = $3; want = 1; next }
    want && /^```/ { want = 0; inside = 1; input = (name ~ /\.(bas|sh)$/); next }
    inside && /^```/ { inside = 0; next }
    inside && input { print }
  ' "$p" > inputs
  awk -F '\t' -v page="$page" '
    FNR == NR { text = text $0 "\n"; next }
    $1 != page { next }
    {
      k = $2; found = 0; rest = text; offset = 0
      while ((at = index(rest, k)) > 0) {
        before = offset + at > 1 ? substr(text, offset + at - 1, 1) : ""
        after = substr(text, offset + at + length(k), 1)
        if (!(k ~ /^[A-Z]/ && before ~ /[A-Za-z]/) && !(k ~ /[A-Z]$/ && after ~ /[A-Za-z]/)) { found = 1; break }
        offset += at; rest = substr(text, offset + 1)
      }
      if (!found) print k ": not in an example input (.bas or .sh) on " page
    }
  ' inputs markers >> faults
done < pages

# Every page is in the index.
if [ -f "$ref/README.md" ]; then
  while read -r p; do
    page=$(basename "$p")
    [ "$page" = README.md ] && continue
    grep -qE "\]\($page(#[^)]*)?\)" "$ref/README.md" || echo "$page: not linked from README.md" >> faults
  done < pages
else
  echo "README.md: the index is missing" >> faults
fi

# The catalogue, one "NUMBER TEXT" line per number that has a text.
cat > catalogue.bas <<'EOF'
10 SETERR 100
20 FOR I=0 TO 179
30 LET T$=ERM(I)
40 PRINT "@@ ",STR(I)," ",T$
50 NEXT I
60 LET T$=ERM(-1)
70 PRINT "@@ 65535 ",T$
80 END
100 IF ERR<>41 THEN PRINT "@@FAULT ERM(",STR(I),") is error ",STR(ERR)
110 SETERR 100
120 GOTO 50
RUN
EOF
timeout -s KILL "$hang_seconds" "$apps/vellum" < catalogue.bas > session.txt 2>&1
sed -n 's/^.*@@ \([0-9][0-9]*\) /\1 /p' session.txt > catalogue
sed -n 's/^.*@@FAULT /catalogue: /p' session.txt >> faults
if [ ! -s catalogue ]; then
  echo "catalogue: vellum printed no error text:"; cat session.txt; exit 1
fi

# Every number with a text has one entry in errors.md headed by its text.
if [ -f "$ref/errors.md" ]; then
  awk '
    /^<!-- error: [0-9]+ -->$/ { n = $3; next }
    n != "" && /^$/ { next }
    n != "" { print n "\t" $0; n = "" }
  ' "$ref/errors.md" > headings
  awk -F '\t' '
    FNR == NR { k = $0; sub(/ .*/, "", k); text[k] = substr($0, length(k) + 2); order[++n] = k; next }
    { count[$1]++; heading[$1] = $2 }
    END {
      for (i = 1; i <= n; i++) {
        k = order[i]
        if (!count[k]) print "error " k ": no <!-- error: " k " --> marker in errors.md"
        else if (count[k] > 1) print "error " k ": " count[k] " markers in errors.md"
        else if (heading[k] != "## " k " " text[k])
          print "error " k ": the heading \"" heading[k] "\" is not \"## " k " " text[k] "\""
      }
      for (k in count) if (!(k in text)) print "error " k ": a marker in errors.md for a number without a text"
    }
  ' catalogue headings >> faults
else
  echo "errors.md: the error reference is missing" >> faults
fi

[ -s faults ] || exit 0
cat faults
exit 1
