#!/bin/sh
# Runs a benchmark (the rest of the command line) with TMPDIR set to a
# private folder under ${TMPDIR:-/tmp}, removed when it ends, however it
# ends: a benchmark that crashes leaves nothing behind. A run that passes
# but leaves anything in that folder fails, so each benchmark's own
# clean-up is held to account. CTest runs every bench test through it.
#
#   bench/run_scratch.sh program [arguments...]
set -u
dir=$(mktemp -d "${TMPDIR:-/tmp}/vb-XXXXXX") || exit 1
# A private PostgreSQL cluster runs as another user when this runs as
# root; that user must reach its folder inside this one.
chmod 0755 "$dir"
trap 'rm -rf "$dir"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
TMPDIR=$dir "$@"
rc=$?
if [ "$rc" -eq 0 ] && [ -n "$(ls -A "$dir")" ]; then
  echo "run_scratch: the run left these in TMPDIR:" >&2
  ls -A "$dir" >&2
  rc=1
fi
exit "$rc"
