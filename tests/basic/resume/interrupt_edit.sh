#!/bin/sh
# An interrupt (SIGINT) stops a program inside its line in line mode; the
# line it goes on in cannot then be replaced (error 27), and RUN goes on
# where it stopped. Usage: interrupt_edit.sh VELLUM
set -u
. "$(dirname "$0")/../hang_bound.sh"
vellum=$1
folder_name=interrupt
. "$(dirname "$0")/../temp_folder.sh"
mkfifo in
"$vellum" < in > out 2>&1 &
pid=$!
exec 3> in
printf '10 LET I=I+1; LET J=J+2; IF I=1000 THEN PRINT "GO"; GOTO 10 ELSE IF I<100000000 THEN GOTO 10\n20 PRINT "DONE",I\nRUN\n' >&3
# Interrupts only once the program runs: one sent before vellum has set up
# its handler would end the process. "GO" comes from inside the loop's
# line, so the interrupt can only stop the program in that line.
wait_line out GO || { echo "no start"; cat out; kill -9 "$pid"; exit 1; }
# One SIGINT stops the program (READY): one that comes while the program
# is between statements is taken at the next.
kill -INT "$pid"
wait_line out READY || { echo "no stop"; cat out; kill -9 "$pid"; exit 1; }
printf '10 PRINT "fixed"\n10\nI=100000000\nRUN\n' >&3
exec 3>&-
wait "$pid"
rc=$?
if [ "$rc" -ne 0 ] || grep -q -e Sanitizer -e "runtime error" out ||
   [ "$(grep -c '!ERROR=27' out)" -ne 2 ] || ! grep -q "DONE 10000000[01]" out; then
  echo "rc=$rc"; cat out; exit 1
fi
exit 0
