#!/usr/bin/env bash
# The layer check on a tree of a few files: what it lets through, what it
# stops and names, and that its list of exceptions only shrinks.
#   check_layers_test.sh CHECK_LAYERS_SCRIPT
set -uo pipefail
check=$(realpath "$1")
folder_name=check-layers
. "$(dirname "$0")/../basic/temp_folder.sh"

failures=0
# expect STATUS PATTERN: run the check on the tree here; its status must be
# STATUS and its output must hold a line matching PATTERN.
expect() {
  local want=$1 pattern=$2 got
  out=$("$check" "$dir" 2>&1)
  got=$?
  if [ "$got" != "$want" ] || ! grep -qE -- "$pattern" <<<"$out"; then
    echo "FAIL ($case): status $got (want $want), output:" >&2
    echo "$out" >&2
    echo "  expected a line matching: $pattern" >&2
    failures=$((failures + 1))
  fi
}
put() { mkdir -p "$(dirname "$1")"; printf '%s\n' "${@:2}" >"$1"; }

put layers.txt '# lowest first' base 'eng_a eng_b' mid/sub mid top '* tests'
put base/base.h '#pragma once'
put eng_a/a.h '#include "base/base.h"'
put eng_b/b.h '#include <base/base.h>'
put mid/mid.h '#include "eng_a/a.h"' '#include "mid/sub/sub.h"' '#include "local.h"'
put mid/local.h '#pragma once'
put mid/sub/sub.h '#include "eng_b/b.h"' '#include <vector>' '#include "generated.h"'
put top/top.cc '#include "mid/mid.h"'
put tests/t.cc '#include "top/top.cc"' '#include "mid/sub/sub.h"'

case="includes downward, in the room, beside the file and outside the tree"
expect 0 'the floors hold; 0 listed'

case="an include a floor up"
put base/base.h '#pragma once' '' '#include "mid/mid.h"'
expect 1 '^base/base\.h:3: includes mid/mid\.h from mid, a floor above base$'

case="the same include, listed"
put layers-exceptions.txt '# today' 'base/base.h:mid/mid.h'
expect 0 'the floors hold; 1 listed'

case="a listed include that has gone"
put base/base.h '#pragma once'
expect 1 '^layers-exceptions\.txt:2: base/base\.h:mid/mid\.h no longer occurs'
rm layers-exceptions.txt

case="a room's folder holds a room of its own, a floor up"
put mid/sub/sub.h '#include "mid/local.h"'
expect 1 '^mid/sub/sub\.h:1: includes mid/local\.h from mid, a floor above mid/sub$'
put mid/sub/sub.h '#pragma once'

case="an engine reaching the one beside it"
put eng_b/b.h '#include "../eng_a/a.h"'
expect 1 '^eng_b/b\.h:1: includes eng_a/a\.h from eng_a, beside eng_b on its floor$'
put eng_b/b.h '#pragma once'

case="a room reaching the tests"
put top/top.cc '#include "tests/t.cc"'
expect 1 '^top/top\.cc:1: includes tests/t\.cc from tests, which stands outside the floors$'
put top/top.cc '#pragma once'

case="a source file in no room"
put loose/l.cc '// nothing'
expect 1 '^loose/l\.cc: not in any room of layers\.txt$'
rm -r loose

case="the tree mended"
expect 0 'the floors hold'

[ "$failures" = 0 ] || exit 1
echo "check_layers: every case holds"
