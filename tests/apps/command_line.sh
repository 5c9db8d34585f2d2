#!/bin/sh
# Every program keeps the command line of a Unix tool: -h and --help print
# its usage on standard output (exit 0), --version its name and version,
# and a wrong option or argument a reason and the usage on standard error
# (exit 64). The listeners refuse every number out of its range, or not in
# digits alone, naming the option. Each row of the tables below is one case.
# Usage: command_line.sh APPS-FOLDER VERSION
set -u
apps=$(realpath "$1")
version=$2
here=$(cd "$(dirname "$0")" && pwd)
folder_name=apps
. "$here/../basic/hang_bound.sh"
. "$here/../basic/temp_folder.sh"
export VELLUM_CONFIG_DIR="$dir"
fail=0
# run PROGRAM ARGS...: the exit code in $rc, the streams in out.txt, err.txt.
# A listener that takes a refused option listens for good: the bound ends it.
run() {
  program=$1
  shift
  timeout -s KILL "$hang_seconds" "$apps/$program" "$@" </dev/null >out.txt 2>err.txt
  rc=$?
}
bad() {
  printf '%s\n  stdout: %s\n  stderr: %s\n' "$1" "$(head -3 out.txt)" "$(head -3 err.txt)"
  fail=1
}

for program in vellum QVSERV svlisten svsqlgate vellumck vellumdd vellumtx svtconfig; do
  for flag in -h --help; do
    run "$program" "$flag"
    [ "$rc" = 0 ] && [ ! -s err.txt ] && head -1 out.txt | grep -q "^usage: $program " ||
      bad "$program $flag: exit $rc, want 0 and the usage on standard output"
  done
  run "$program" --version
  [ "$rc" = 0 ] && [ "$(cat out.txt)" = "$program $version" ] && [ ! -s err.txt ] ||
    bad "$program --version: exit $rc, want 0 and \"$program $version\""
  run "$program" --bogus
  [ "$rc" = 64 ] && [ ! -s out.txt ] && [ "$(head -1 err.txt)" = "$program: unknown option --bogus" ] &&
    grep -q "^usage: $program " err.txt ||
    bad "$program --bogus: exit $rc, want 64 and the reason and usage on standard error"
done

# PROGRAM|ARGUMENTS|the first line of standard error (exit 64 for each).
while IFS='|' read -r program args want; do
  case $program in '#'*|'') continue ;; esac
  # shellcheck disable=SC2086  # the arguments are words of the table
  run "$program" $args
  [ "$rc" = 64 ] && [ "$(head -1 err.txt)" = "$want" ] && [ ! -s out.txt ] ||
    bad "$program $args: exit $rc, want 64 and \"$want\""
done <<'TABLE'
# Wrong arguments, one of each program's forms.
vellum|-x|vellum: unknown option -x
QVSERV|IPLSERV.TXT -x|QVSERV: unknown option -x
vellumck||vellumck: no FILE named
vellumck|--rebuild -h2|vellumck: unknown option -h2
vellumck|--dlink DIR|vellumck: --dlink takes FOLDER LINK [DATA SORT]
vellumdd|make|vellumdd: wrong arguments for make
vellumdd|erase|vellumdd: unknown command erase
vellumtx|--abandon LOG|vellumtx: --abandon goes with --restore
vellumtx|LOG1 LOG2|vellumtx: one LOG at most, not LOG2
svtconfig|OUT|svtconfig: too few arguments
svtconfig|--dump A B|svtconfig: --dump takes one FILE
svlisten|-a|svlisten: -a needs a value
svlisten|-z|svlisten: unknown option -z
svlisten|ONE TWO|svlisten: one ARGUMENT at most, not TWO
svsqlgate|EXTRA|svsqlgate: no argument is taken, not EXTRA
# A port past 16 bits, which the resolver would wrap, or not a number.
svlisten|-a 127.0.0.1:99999|svlisten: -a 127.0.0.1:99999: the port must be a number from 0 to 65535
svlisten|-a 127.0.0.1:70000|svlisten: -a 127.0.0.1:70000: the port must be a number from 0 to 65535
svlisten|-a 127.0.0.1:http|svlisten: -a 127.0.0.1:http: the port must be a number from 0 to 65535
svlisten|-a 127.0.0.1:|svlisten: -a 127.0.0.1:: the port must be a number from 0 to 65535
svlisten|-a [::1]5680|svlisten: -a [::1]5680: the port must be a number from 0 to 65535
svsqlgate|-a 127.0.0.1:65536|svsqlgate: -a 127.0.0.1:65536: the port must be a number from 0 to 65535
svsqlgate|-a 127.0.0.1:-1|svsqlgate: -a 127.0.0.1:-1: the port must be a number from 0 to 65535
# Counts: digits alone, within the range.
svlisten|-n abc|svlisten: -n abc: the sessions at once must be a number from 1 to 4096
svlisten|-n 0|svlisten: -n 0: the sessions at once must be a number from 1 to 4096
svlisten|-n 4097|svlisten: -n 4097: the sessions at once must be a number from 1 to 4096
svlisten|-n 99999999999999999999|svlisten: -n 99999999999999999999: the sessions at once must be a number from 1 to 4096
svlisten|-n +5|svlisten: -n +5: the sessions at once must be a number from 1 to 4096
svlisten|-p -3|svlisten: -p -3: the sessions of one address must be a number from 1 to 4096
svlisten|-p 2x|svlisten: -p 2x: the sessions of one address must be a number from 1 to 4096
svlisten|-P 257|svlisten: -P 257: the pool must be a number from 0 to 256
svlisten|-P -1|svlisten: -P -1: the pool must be a number from 0 to 256
svsqlgate|-n xyz|svsqlgate: -n xyz: the connections at once must be a number from 1 to 4096
svsqlgate|-n 0|svsqlgate: -n 0: the connections at once must be a number from 1 to 4096
svsqlgate|-n 12k|svsqlgate: -n 12k: the connections at once must be a number from 1 to 4096
TABLE
exit $fail
