# Sourced by the session scripts: their hang bound and a wait for a sign.
# A script waits for a sign (a file, a line), never for a fixed time; the
# bound only catches a hang, so it is long and scaled for slow or loaded
# machines by VELLUM_TEST_TIMEOUT_SCALE (default 1), as the C++ tests are.
#   hang_seconds     120 s times the scale (for `timeout -s KILL`)
#   hang BASE        BASE seconds times the scale
#   wait_for CMD...  runs CMD every 0.05 s until it succeeds; 1 after the
#                    hang bound
hang() { awk -v b="$1" -v s="${VELLUM_TEST_TIMEOUT_SCALE:-1}" 'BEGIN { if (s + 0 < 1) s = 1; printf "%d", b * s }'; }
hang_seconds=$(hang 120)
wait_for() {
  _wait_end=$(($(date +%s) + hang_seconds))
  until "$@"; do
    [ "$(date +%s)" -ge "$_wait_end" ] && return 1
    sleep 0.05
  done
  return 0
}
