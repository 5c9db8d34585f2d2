#!/usr/bin/env bash
# Installs what the build needs, builds every program (vellum, QVSERV,
# svlisten, vellumck, vellumdd, vellumtx, svsqlgate, svtconfig and
# libsvrm.so; optimised, no tests, no sanitizers) into build-run/apps/
# beside this script and starts vellum in the folder you run it from,
# which is the session's disk D0: SAVE "X" writes X there. Arguments go to
# vellum (an IPL file name, a task id). Its own messages go to standard
# error, so standard output is vellum's alone. To put the programs
# elsewhere: cmake --install build-run --prefix DIR (DIR/bin).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build="$root/build-run"
# What the build needs, installed when missing (as root; as another user
# it names the missing packages and stops).
"$root/scripts/install_deps.sh" build
log="$build/run-build.log"
mkdir -p "$build"
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)

# The build's own lines go to the log; a terminal sees the progress of the
# compile steps, and a failed build shows the whole log (the compiler's
# errors among it).
show_progress() {
  if [ -t 2 ]; then
    local line shown=0
    while IFS= read -r line; do
      case $line in
        \[*/*\]*) printf '\r  %s' "${line%%]*}]" >&2; shown=1 ;;
      esac
    done
    [ "$shown" = 0 ] || printf '\r\033[K' >&2
  else
    cat >/dev/null
  fi
}

: >"$log"
echo "building vellum and the other programs in $build ..." >&2
if ! cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
     -DENABLE_BENCHMARKS=OFF -DENABLE_SANITIZERS=OFF -DENABLE_FUZZERS=OFF >>"$log" 2>&1; then
  cat "$log" >&2
  echo "run.sh: configuring failed (log: $log)" >&2
  exit 1
fi
status=0
cmake --build "$build" --target programs -j "$(nproc 2>/dev/null || echo 2)" 2>&1 |
  tee -a "$log" | show_progress || status=$?
if [ "$status" -ne 0 ]; then
  cat "$log" >&2
  echo "run.sh: the build failed (log: $log)" >&2
  exit 1
fi
echo "the programs are in $build/apps (export PATH=\"$build/apps:\$PATH\"; or cmake --install build-run --prefix DIR)" >&2
exec "$build/apps/vellum" "$@"
