#!/bin/sh
# Every keyword of the line compiler's table (language/keywords.txt) is named
# on the manual's language page, so that a new statement, function or
# option cannot go undocumented. Usage: keywords.sh KEYWORDS PAGE
set -u
missing=$(awk '!/^#/ && NF == 4 && $1 ~ /[A-Z]/ { print $1 }' "$1" | while read -r k; do
  grep -qF "\`$k\`" "$2" || echo "$k"
done)
[ -z "$missing" ] && exit 0
echo "keywords not on $2:"; echo "$missing"
exit 1
