# Sourced by the sweeps (a kill, a refused write or a changed byte at every
# point of a change): VELLUM_SWEEP_EVERY=k makes a sweep try every k-th
# point of each of its runs, the run's first, the (1+k)-th and so on, so
# every run, and so every kind of point, is still met; unset or 1, every
# point. CTest runs the sample as the test NAME and every point as
# NAME_full (label `long`): vellum_sweep() in cmake/project_options.cmake.
sweep_every=${VELLUM_SWEEP_EVERY:-1}
case $sweep_every in
  '' | *[!0-9]* | 0) echo "VELLUM_SWEEP_EVERY must be a whole number above 0, not '$sweep_every'" >&2; exit 2 ;;
esac
# sweep_through CLEAN N: a sweep that knows it has run past the change's
# last point after N points in a row failed nothing has got there when its
# last CLEAN points tried, k apart, stand for N.
sweep_through() { [ $(($1 * sweep_every)) -ge "$2" ]; }
