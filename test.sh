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

scripts/install_deps.sh test
start=$SECONDS

build=${BUILD_DIR:-build-test}
jobs=$(nproc 2>/dev/null || echo 2)
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Debug \
  -DENABLE_SANITIZERS="${ENABLE_SANITIZERS:-ON}" -DBUILD_TESTING=ON
cmake --build "$build" -j "$jobs"
# Each phase's wall time and each test's time, for scripts/ci_budget.sh.
results=$PWD/$build/Testing
mkdir -p "$results" && rm -f "$results"/junit-*.xml
times=$results/ci-times.txt
echo "build $((SECONDS - start))" > "$times"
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
CI_LONG_SAMPLE=${CI_LONG_SAMPLE:-'^(bench-long/(journal|svrm|dlink)|basic/files/kill_sample_[a-z]+|KeyedKillSweepLong\.[A-Za-z]+Sample|KeyedCoherenceLong\.UndisturbedSample)$'}

status=0
if [ "$long" = 1 ]; then
  start=$SECONDS
  ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout "$timeout" --output-junit "$results/junit-all.xml" || status=$?
  echo "tests $((SECONDS - start))" >> "$times"
else
  start=$SECONDS
  ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout "$timeout" --output-junit "$results/junit-default.xml" -LE long || status=$?
  echo "tests $((SECONDS - start))" >> "$times"
  if [ -n "${CI:-}" ] && [ "$status" = 0 ]; then
    start=$SECONDS
    ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout "$timeout" --output-junit "$results/junit-long-sample.xml" \
      -L long -R "$CI_LONG_SAMPLE" || status=$?
    echo "long-sample $((SECONDS - start))" >> "$times"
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
