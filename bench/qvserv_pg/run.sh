#!/usr/bin/env bash
# QVSERV beside PostgreSQL: starts a private PostgreSQL cluster
# (scripts/private_pg.sh), runs bench_qvserv_pg against it and stops it.
#
#   bench/qvserv_pg/run.sh [BUILD_DIR] [bench_qvserv_pg options...]
#
# BUILD_DIR defaults to build-rel (an optimised build); the options are the
# program's own (--seconds, --records, --clients, --side, --transactions).
# Exit code 3: no PostgreSQL on this machine. The cluster lives under
# ${TMPDIR:-/tmp} and is stopped and removed however the run ends.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build-rel}
[ $# -gt 0 ] && shift
pgdir=$(mktemp -d "${TMPDIR:-/tmp}/vellum-qvserv-pg-XXXXXX")
cleanup() {
  "$root/scripts/private_pg.sh" stop "$pgdir" || true
  rm -rf "$pgdir"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
"$root/scripts/private_pg.sh" start "$pgdir" || exit $?
"$build/bench/bench_qvserv_pg" --pg-port "$(cat "$pgdir/port")" "$@"
