#!/bin/sh
# The runners' own check: a session that does not reach its end fails
# even though its .out holds exactly what it printed, and so does one whose
# .stops says it ends early when it reaches its end.
# Usage: expect_early.sh (GOLDEN_RUNNER VELLUM SESSION.bas | MULTI_SESSION VELLUM SESSION.mbas)
set -u
runner=$1 vellum=$2 session=$3
folder_name=runner
. "$(dirname "$0")/../temp_folder.sh"
"$runner" "$vellum" "$session" > runner.txt 2>&1
rc=$?
if [ "$rc" -ne 1 ] || ! grep -q -e 'did not reach its end' -e 'reached its end, but' runner.txt; then
  echo "the runner passed or failed otherwise (exit $rc):"; cat runner.txt; exit 1
fi
exit 0
