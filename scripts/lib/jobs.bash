# Sourced by the scripts that build or run tests: how many jobs one build or one suite may run at once.
# CORVANTIS_JOBS sets it (.ci/run gives each of its concurrent stages a share of the machine this way);
# otherwise it is the number of cores this process may use. The presets pin 2 jobs for a plain
# `cmake --build --preset`; the scripts pass this count instead.
corvantis_jobs() {
  local n=${CORVANTIS_JOBS:-}
  if [ -z "$n" ]; then
    n=$(nproc 2>/dev/null || echo 2)
  elif ! [[ "$n" =~ ^[1-9][0-9]*$ ]]; then
    echo "CORVANTIS_JOBS must be a positive whole number, not \"$n\"" >&2
    return 2
  fi
  echo "$n"
}

# How many tests one suite runs at once: twice the job count, since most tests spend their time waiting
# on the processes, pipes and timers they drive rather than computing (on 2 cores the sanitizer suites
# take half the time they take with 2 at once).
corvantis_test_jobs() {
  local n
  n=$(corvantis_jobs) || return
  echo $((2 * n))
}
