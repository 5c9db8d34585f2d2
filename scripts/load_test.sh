#!/usr/bin/env bash
# Runs ./test.sh (its arguments passed on) on a loaded machine: twice the
# cores' worth of busy loops run beside it for the whole run, so that a test
# that depends on timing rather than on a handshake shows itself. They stop
# when the run ends, however it ends.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
loops=$((2 * $(nproc 2>/dev/null || echo 2)))
pids=()
stop_loops() {
  [ ${#pids[@]} -eq 0 ] || kill "${pids[@]}" 2>/dev/null || true
}
trap stop_loops EXIT
for _ in $(seq "$loops"); do
  sh -c 'while :; do :; done' &
  pids+=($!)
done
echo "load_test: $loops busy loops beside the test run" >&2
status=0
"$root/test.sh" "$@" || status=$?
exit "$status"
