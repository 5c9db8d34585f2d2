# Sourced by the session scripts: their hang bound and waits for a sign.
# A script waits for a sign (a line a program writes), never for a fixed
# time; the bound only catches a hang, so it is long and scaled for slow or
# loaded machines by VELLUM_TEST_TIMEOUT_SCALE (default 1), as the C++
# tests are.
#   hang_seconds          120 s times the scale (for `timeout -s KILL`)
#   hang BASE             BASE seconds times the scale
#   wait_line FILE RE     until a line of FILE matches RE; 1 after the bound
#   wait_lines FILE N     until FILE has more than N lines; 1 after the bound
# Both follow FILE with `tail -f`, which the kernel wakes as FILE grows.
hang() { awk -v b="$1" -v s="${VELLUM_TEST_TIMEOUT_SCALE:-1}" 'BEGIN { if (s + 0 < 1) s = 1; printf "%d", b * s }'; }
hang_seconds=$(hang 120)
wait_line() {
  [ -e "$1" ] || : >> "$1"
  timeout "$hang_seconds" tail -n +1 -f "$1" | grep -q -m1 -e "$2"
}
wait_lines() {
  [ -e "$1" ] || : >> "$1"
  timeout "$hang_seconds" tail -n +"$(($2 + 1))" -f "$1" | head -n 1 > /dev/null
  [ "$(wc -l < "$1")" -gt "$2" ]
}
