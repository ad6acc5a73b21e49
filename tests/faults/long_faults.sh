#!/usr/bin/env bash
# The fault that needs minutes, kept out of CI: run by hand after a change to the registrar or the
# HTTP layer.
#
#   tests/faults/long_faults.sh [BUILD_DIR]     (default build/debug; AWAY_SECONDS=300 by default)
#
# It builds what it runs in BUILD_DIR first (a configured tree). The local intake simulator disappears for AWAY_SECONDS while the base program and the agent run,
#    then comes back on the same port: the agent must back off while it is away (the log shows
#    "consecutive checkin errors. Sleeping for" with growing delays), check in again once it is back,
#    and not storm it afterwards.
# Everything listens on 127.0.0.1 only. Exit status 0 when every check passed.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/debug}" && pwd)
away=${AWAY_SECONDS:-300}
fail=0
say() { printf 'long-faults: %s\n' "$*"; }

cmake --build "$build" --target corvantis-base corvantis-config corvantis-intake-sim example_module_archive

say "the intake away for ${away}s"
run=$(mktemp -d /tmp/corvantis-long-faults.XXXXXX)
mkdir -p "$run/bin" "$run/data"
cp "$build/src/base/corvantis-base" "$build/src/tessary/corvantis-config" "$run/bin/"
scenario="$root/scenarios/example.json"
sim_pid="" base_pid=""
cleanup() {
  [ -n "$base_pid" ] && kill -TERM "$base_pid" 2>/dev/null && wait "$base_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill -TERM "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null || true
}
trap cleanup EXIT
start_sim() {
  "$build/tools/intake-sim/corvantis-intake-sim" --scenario "$scenario" --root "$build" "$@" \
    >>"$run/intake-sim.log" 2>&1 </dev/null &
  sim_pid=$!
}
wait_for() {  # wait_for SECONDS COMMAND...
  local limit=$1
  shift
  for _ in $(seq $((limit * 10))); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
count() { grep -c -- "$1" "$run/agent.log" 2>/dev/null || true; }

start_sim --port-file "$run/port"
wait_for 30 test -s "$run/port"
port=$(cat "$run/port")
field() { sed -n "s/^ *\"$1\": *\"\\([^\"]*\\)\".*/\\1/p" "$scenario" | head -n 1; }
config() {
  cat >"$run/agent.ini" <<INI
account = $(field account)
apikey = $(field apiKey)
intake = http://127.0.0.1:$port/intake
tags = faults:$1
projects =
INI
}
config one
AWS_EC2_METADATA_DISABLED=true "$run/bin/corvantis-base" -config "$run/agent.ini" -datadir "$run/data" \
  -log "$run/agent.log" -verbose 5 >"$run/agent.out" 2>&1 </dev/null &
base_pid=$!
wait_for 60 grep -q "Checkin Successful" "$run/agent.log" || { say "FAIL: no first check-in"; exit 1; }
wait_for 60 grep -q "Tidied module example" "$run/agent.log" || say "note: the example module was not unpacked"
say "checked in; stopping the intake simulator"
kill -TERM "$sim_pid"
wait "$sim_pid" || true
sim_pid=""
before=$(count "Performing agent checkin")
config two  # a configuration change asks for a check-in at once, which now fails
sleep "$away"
during=$(($(count "Performing agent checkin") - before))
say "check-ins tried while away: $during"
grep -o "consecutive checkin errors. Sleeping for [^ ]*" "$run/agent.log" | sed 's/^/  /' || true
[ "$during" -ge 2 ] || { say "FAIL: no retries while away"; fail=1; }
[ "$during" -le $((away / 2 + 5)) ] || { say "FAIL: check-in storm while away"; fail=1; }
grep -q "consecutive checkin errors" "$run/agent.log" || { say "FAIL: no back-off logged"; fail=1; }
successes=$(count "Checkin Successful")
say "starting the intake simulator again on port $port"
start_sim --port "$port"
checked_in_again() { [ "$(count "Checkin Successful")" -gt "$successes" ]; }
if wait_for 120 checked_in_again; then
  say "checked in again after the intake came back"
else
  say "FAIL: no check-in within 120 s of the intake's return"
  fail=1
fi
back=$(count "Performing agent checkin")
sleep 60
after=$(($(count "Performing agent checkin") - back))
say "check-ins in the 60 s after the return: $after"
[ "$after" -le 2 ] || { say "FAIL: check-in storm after the return"; fail=1; }
kill -0 "$base_pid" || { say "FAIL: the base program ended"; fail=1; }
pgrep -f -- "^$run/bin/corvantis-config" >/dev/null || { say "FAIL: no agent runs"; fail=1; }
say "logs in $run"
exit "$fail"
