#!/usr/bin/env bash
# Keeps the floors of layers.txt: every #include of a project file must reach
# the including file's own room or a room on a floor below it. An include
# that goes up a floor, or sideways to another room of the same floor, fails
# the check with its file and line, unless layers-exceptions.txt lists it
# (one "file:included-file" a line). A listed exception that no longer
# occurs fails too, so the list only shrinks.
#
#   scripts/check_layers.sh [ROOT]     ROOT defaults to the checkout
#
# Exit status: 0 when the floors hold, 1 when an include breaks them or an
# exception is stale, 2 when the table cannot be read.
set -euo pipefail

root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
table=$root/layers.txt
exceptions=$root/layers-exceptions.txt
if [ ! -f "$table" ]; then
  echo "check_layers: no table of floors at $table" >&2
  exit 2
fi
[ -f "$exceptions" ] || exceptions=/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/check-layers-XXXXXX")
trap 'rm -rf "$work"' EXIT

# Every file of the tree, relative to ROOT: in a checkout what git tracks or
# would track and is there (so build folders stay out), elsewhere every file.
if [ "$(git -C "$root" rev-parse --show-toplevel 2>/dev/null)" = "$(cd "$root" && pwd -P)" ]; then
  git -C "$root" ls-files -co --exclude-standard |
    while IFS= read -r f; do if [ -e "$root/$f" ]; then printf '%s\n' "$f"; fi; done >"$work/all"
else
  (cd "$root" && find . -type f | sed 's|^\./||') >"$work/all"
fi
grep -E '\.(c|cc|cpp|h|hh|hpp|def|inc)$' "$work/all" >"$work/sources" || true

: >"$work/includes"
if [ -s "$work/sources" ]; then
  (cd "$root" && tr '\n' '\0' <"$work/sources" |
     xargs -0 grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"][^">]+[">]' -- ) \
    >"$work/includes" || true
fi

awk -v table="$table" -v exceptions="$exceptions" -v exname="$(basename "$exceptions")" \
    -v all="$work/all" -v sources="$work/sources" '
function fail(msg) { print msg; bad++ }
function dirof(p,   i) { i = match(p, /\/[^\/]*$/); return i ? substr(p, 1, i - 1) : "" }
# The room of a path: the longest room name that is a folder prefix of it.
function room_of(p,   r, best) {
  best = ""
  for (r in floor)
    if (index(p, r "/") == 1 && length(r) > length(best)) best = r
  return best
}
# A "dir/../x" or "./x" inside an include, folded to a path from ROOT.
function tidy(p,   n, i, parts, out, k) {
  n = split(p, parts, "/"); k = 0
  for (i = 1; i <= n; i++) {
    if (parts[i] == "." || parts[i] == "") continue
    if (parts[i] == ".." && k > 0) { k--; continue }
    out[++k] = parts[i]
  }
  p = ""
  for (i = 1; i <= k; i++) p = p (i > 1 ? "/" : "") out[i]
  return p
}
BEGIN {
  level = 0
  while ((getline line < table) > 0) {
    sub(/#.*/, "", line)
    n = split(line, w, /[ \t]+/)
    if (n == 0 || (n == 1 && w[1] == "")) continue
    first = (w[1] == "") ? 2 : 1
    if (w[first] == "*") {          # outside the floors: include anything
      for (i = first + 1; i <= n; i++) if (w[i] != "") { floor[w[i]] = -1 }
      continue
    }
    level++
    for (i = first; i <= n; i++) if (w[i] != "") {
      sub(/\/+$/, "", w[i])
      if (w[i] in floor) { print "check_layers: " w[i] " named twice in " table > "/dev/stderr"; fatal = 1; exit 2 }
      floor[w[i]] = level
    }
  }
  if (level == 0) { print "check_layers: no floors in " table > "/dev/stderr"; fatal = 1; exit 2 }
  while ((getline line < all) > 0) exists[line] = 1
  nexc = 0
  while ((getline line < exceptions) > 0) {
    nexc++
    sub(/#.*/, "", line); gsub(/[ \t\r]/, "", line)
    if (line == "") continue
    if (index(line, ":") == 0) {
      print "check_layers: " exname ":" nexc ": not file:included-file: " line > "/dev/stderr"; fatal = 1; exit 2
    }
    listed[line] = nexc
  }
  # Every source file stands in a room, so a new folder is placed on a
  # floor before its first include is checked.
  while ((getline line < sources) > 0)
    if (room_of(line) == "") fail(line ": not in any room of layers.txt")
}
{
  c1 = index($0, ":"); file = substr($0, 1, c1 - 1); rest = substr($0, c1 + 1)
  c2 = index(rest, ":"); lineno = substr(rest, 1, c2 - 1); text = substr(rest, c2 + 1)
  match(text, /[<"][^">]+[">]/)
  name = substr(text, RSTART + 1, RLENGTH - 2)
  # As the compiler finds it: from ROOT (the include folder every target
  # has), else beside the including file. Headers from elsewhere (the
  # system, the build folder) are no room of ours.
  if (tidy(name) in exists) target = tidy(name)
  else if (tidy(dirof(file) "/" name) in exists) target = tidy(dirof(file) "/" name)
  else next
  from = room_of(file); to = room_of(target)
  if (from == "" || floor[from] < 0 || from == to) next
  if (to != "" && floor[to] >= 0 && floor[to] < floor[from]) next
  key = file ":" target
  if (key in listed) { seen[key] = 1; next }
  if (to == "") why = "which is in no room"
  else if (floor[to] < 0) why = "from " to ", which stands outside the floors"
  else if (floor[to] == floor[from]) why = "from " to ", beside " from " on its floor"
  else why = "from " to ", a floor above " from
  fail(file ":" lineno ": includes " target " " why)
}
END {
  if (fatal) exit 2
  for (key in listed) if (!(key in seen)) stale[listed[key]] = key
  for (i = 1; i <= nexc; i++)
    if (i in stale) fail(exname ":" i ": " stale[i] " no longer occurs: remove the line")
  kept = 0
  for (key in seen) kept++
  if (bad) { print "check_layers: " bad " problem(s); " kept " listed exception(s) still occur" > "/dev/stderr"; exit 1 }
  print "check_layers: the floors hold; " kept " listed exception(s) left"
}' "$work/includes"
