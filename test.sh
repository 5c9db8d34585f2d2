#!/usr/bin/env bash
# Installs what is missing, builds with the sanitizers on and runs every test:
# each GoogleTest test in a process of its own and every test binary whole
# (label `whole`), the golden sessions, the corpus replays and the smoke runs
# of the benchmarks.
#
#   ./test.sh           everything but the tests labelled `long`
#   ./test.sh --long    the `long` tests too (full-size benchmarks, sweeps)
#
# CI runs exactly this script (.ci/run) on a clean clone; with CI set it also
# runs a fixed sample of the `long` tests (CI_LONG_SAMPLE below).
# scripts/load_test.sh runs it with busy loops beside it.
set -euo pipefail
cd "$(dirname "$0")"

long=0
for arg in "$@"; do
  case $arg in
    --long) long=1 ;;
    *) echo "usage: $0 [--long]" >&2; exit 2 ;;
  esac
done

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
command -v ninja >/dev/null || need+=(ninja-build)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -f /usr/include/gmock/gmock.h ] || need+=(libgmock-dev)
[ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
# The keyed-file benchmarks' peers.
[ -f /usr/include/db.h ] || need+=(libdb5.3-dev)
[ -f /usr/include/lmdb.h ] || need+=(liblmdb-dev)
[ -f /usr/include/sqlite3.h ] || need+=(libsqlite3-dev)
# The terminal window benchmark's peer.
[ -f /usr/include/vterm.h ] || need+=(libvterm-dev)
# The window engine's benchmark peer.
[ -f /usr/include/ncurses.h ] || need+=(libncurses-dev)
# ODBC: the driver manager (bound at run time; the header for its types),
# the SQLite and PostgreSQL drivers, and PostgreSQL for the private test
# cluster (scripts/private_pg.sh); libpq for the ODBC benchmark's peer.
for p in unixodbc odbcinst unixodbc-dev odbc-postgresql libsqliteodbc postgresql-15 libpq-dev; do
  dpkg -s "$p" >/dev/null 2>&1 || need+=("$p")
done
# Printing: raw and page jobs through the print system, pages as PDF, and
# the PDF smoke test's tools and fonts.
[ -f /usr/include/cups/cups.h ] || need+=(libcups2-dev)
[ -f /usr/include/cairo/cairo-pdf.h ] || need+=(libcairo2-dev)
[ -d /usr/share/fonts/truetype/dejavu ] || need+=(fonts-dejavu-core)
command -v pdfinfo >/dev/null || need+=(poppler-utils)
# The front end's end-to-end tests drive a terminal multiplexer.
command -v tmux >/dev/null || need+=(tmux)
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q || true
    apt-get install -y -q "${need[@]}"
  else
    echo "missing packages: ${need[*]} (run as root to install them)" >&2
    exit 1
  fi
fi

build=${BUILD_DIR:-build-test}
jobs=$(nproc 2>/dev/null || echo 2)
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Debug \
  -DENABLE_SANITIZERS="${ENABLE_SANITIZERS:-ON}" -DBUILD_TESTING=ON
cmake --build "$build" -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Every test makes its temporary folders under TMPDIR and removes them: the
# run gets a fresh one, and whatever is left in it at the end fails the run.
run_tmp=$(mktemp -d "${TMPDIR:-/tmp}/vr-XXXXXX")
chmod 0755 "$run_tmp"  # a private PostgreSQL cluster runs as another user under root
export TMPDIR=$run_tmp
# Sessions' sockets (DDE, the front end's partner) live in the user's runtime
# folder: the run has its own, so tests never meet a live session's sockets
# and sessions a test kills leave nothing behind after the run.
XDG_RUNTIME_DIR=$(mktemp -d /tmp/vellum-xdg-XXXXXX)
export XDG_RUNTIME_DIR
trap 'rm -rf "$XDG_RUNTIME_DIR"' EXIT
# A test's own deadlines only catch hangs (VELLUM_TEST_TIMEOUT_SCALE scales
# them); CTest's bound for a test that sets none is ten minutes as well.
scale=${VELLUM_TEST_TIMEOUT_SCALE:-1}
timeout=$(awk -v s="$scale" 'BEGIN { printf "%d", 600 * (s < 1 ? 1 : s) }')

# The long tests a CI run samples: one of each kind, a few minutes in all.
CI_LONG_SAMPLE=${CI_LONG_SAMPLE:-'^bench-long/(journal|svrm|dlink)$'}

status=0
if [ "$long" = 1 ]; then
  ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout "$timeout" || status=$?
else
  ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout "$timeout" -LE long || status=$?
  if [ -n "${CI:-}" ] && [ "$status" = 0 ]; then
    ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout "$timeout" \
      -L long -R "$CI_LONG_SAMPLE" || status=$?
  fi
fi

left=$(find "$run_tmp" -mindepth 1 -maxdepth 1 2>/dev/null | head -20)
if [ -n "$left" ]; then
  echo "test.sh: tests left these in the temporary folder $run_tmp:" >&2
  echo "$left" >&2
  [ "$status" != 0 ] || status=1
else
  rm -rf "$run_tmp"
fi
exit "$status"
