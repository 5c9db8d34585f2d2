#!/usr/bin/env bash
# Where a run of ./test.sh spent its time, on the machine it ran on, so a
# change that grows the build or the suite is seen before CI's budget is:
#   - the wall time of each phase test.sh recorded (configure and build,
#     tests, the long sample: Testing/ci-times.txt);
#   - the build from .ninja_log: wall time of the last build, the compile
#     and link time it added up, the slowest steps;
#   - the tests from the JUnit files test.sh asked CTest for (or, without
#     them, CTest's last log): per label the tests, their seconds added up
#     and that sum over the cores the run had (what the label costs the
#     run's wall time), and the slowest tests.
# Usage: scripts/ci_budget.sh [BUILD_DIR] [CORES]   (build-test, nproc)
set -eu  # no pipefail: `sort | head` ends sort early on purpose
cd "$(dirname "$0")/.."
build=${1:-${BUILD_DIR:-build-test}}
cores=${2:-$(nproc 2>/dev/null || echo 2)}
[ -d "$build" ] || { echo "no build folder $build" >&2; exit 1; }
results=$build/Testing
tmp=$(mktemp -d "${TMPDIR:-/tmp}/budget-XXXXXX")
trap 'rm -rf "$tmp"' EXIT

echo "== phases (test.sh, wall seconds)"
if [ -f "$results/ci-times.txt" ]; then
  awk '{ n = $1 == "build" ? "configure and build" : $1; printf "  %-20s %6d s  %5.1f min\n", n, $2, $2 / 60; t += $2 }
       END { printf "  %-20s %6d s  %5.1f min\n", "all", t, t / 60 }' "$results/ci-times.txt"
else
  echo "  (no $results/ci-times.txt: run ./test.sh)"
fi

echo "== build (.ninja_log, the last build)"
if [ -f "$build/.ninja_log" ]; then
  # Ninja logs each step as it ends, with times from the start of its
  # build: the last build is the last run of end times that never drop.
  awk -F'\t' '!/^#/ { if ($2 + 0 < last) n = 0; last = $2 + 0; line[++n] = $0 }
              END { for (i = 1; i <= n; i++) print line[i] }' "$build/.ninja_log" > "$tmp/build"
  awk -F'\t' -v cores="$cores" '
    { d = ($2 - $1) / 1000; if ($2 > wall) wall = $2; all += d; steps++
      if ($4 ~ /\.o$/) { objs++; compile += d } else if ($4 !~ /\.(a|so)$/ && $4 !~ /^(CMakeFiles|build\.ninja)/) { links++; link += d } }
    END { printf "  wall %d s (%.1f min); %d steps, %d s of work (%.1f min on %d cores)\n", wall / 1000, wall / 60000, steps, all, all / 60 / cores, cores
          printf "  %d objects compiled: %d s; %d programs linked: %d s\n", objs, compile, links, link }' "$tmp/build"
  echo "  slowest steps (seconds):"
  awk -F'\t' '{ printf "%8.1f  %s\n", ($2 - $1) / 1000, $4 }' "$tmp/build" | sort -rn | head -15
else
  echo "  (no $build/.ninja_log)"
fi

echo "== tests"
# name<TAB>seconds, from every JUnit file of the last run, else the log.
if compgen -G "$results/junit-*.xml" > /dev/null; then
  sed -n 's/.*<testcase name="\([^"]*\)".* time="\([0-9.e+-]*\)".*/\1\t\2/p' "$results"/junit-*.xml > "$tmp/times"
  from=$(cd "$results" && echo junit-*.xml)
else
  awk '/ Testing: / { sub(/.* Testing: /, ""); name = $0 }
       /^Test time = / { printf "%s\t%s\n", name, $4 }' "$results/Temporary/LastTest.log" > "$tmp/times"
  from=LastTest.log
fi
echo "  from $from: $(wc -l < "$tmp/times") tests"
# Each label's tests, as CTest lists them (discovery included).
: > "$tmp/labels"
for label in $(ctest --test-dir "$build" --print-labels | sed -n 's/^  *//p'); do
  ctest --test-dir "$build" -N -L "^$label\$" | sed -n "s/^ *Test *#[0-9]*: \(.*\)$/\1\t$label/p" >> "$tmp/labels"
done
awk -F'\t' -v cores="$cores" '
  FNR == NR { labels[$1] = labels[$1] " " $2; next }
  { t = $2 + 0; all += t; n++
    split(labels[$1], l, " "); m = 0
    for (i in l) if (l[i] != "") { sum[l[i]] += t; count[l[i]]++; m++ }
    if (m == 0) { sum["(no label)"] += t; count["(no label)"]++ } }
  END { printf "  %-14s %6s %9s %14s\n", "label", "tests", "seconds", "on " cores " cores"
        for (k in sum) printf "  %-14s %6d %9.0f %9.1f min\n", k, count[k], sum[k], sum[k] / cores / 60 | "sort -k3 -rn"
        close("sort -k3 -rn")
        printf "  %-14s %6d %9.0f %9.1f min\n", "all", n, all, all / cores / 60 }' "$tmp/labels" "$tmp/times"
echo "  by kind (the name's first part; GoogleTest tests as gtest):"
awk -F'\t' -v cores="$cores" '
  { k = $1 ~ /\// ? substr($1, 1, index($1, "/")) : "gtest"; sum[k] += $2; count[k]++ }
  END { for (k in sum) printf "  %-14s %6d %9.0f %9.1f min\n", k, count[k], sum[k], sum[k] / cores / 60 }' "$tmp/times" | sort -k3 -rn
echo "  slowest tests (seconds):"
awk -F'\t' '{ printf "%8.1f  %s\n", $2, $1 }' "$tmp/times" | sort -rn | head -25
