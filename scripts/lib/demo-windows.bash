# The Windows run of scripts/demo (--platform windows), sourced by it once its arguments are read
# ($duration, $preset, $scenario_given). The whole system under Wine, as an operator sees it on Windows:
#
#  1. builds the intake simulator (a Linux program, the $preset preset) and the Windows programs (the
#     windows preset's settings, in build/windows-demo: corvantis-base.exe, corvantis-config.exe, the
#     example module's folder and the upgrade agent's folder), and starts the simulator on 127.0.0.1
#     serving the Windows module folders;
#  2. in a Wine prefix of its own (build/windows-demo/wine, kept between runs since making one takes
#     a while), with the Wine server kept up for the run: installs the two programs under
#     "C:\Program Files\Corvantis", writes the configuration and the data directory under
#     "C:\ProgramData\Corvantis", registers corvantis-base.exe as the service corvantis-base with
#     sc create and starts it with sc start;
#  3. shows the agent checking in, downloading, verifying, unpacking and running the example module,
#     and the samples arriving, for --for seconds; then sc stop, and that nothing is left running;
#  4. offers the upgrade agent (scenarios/upgrade.json), starts the service again and shows the
#     hand-off to the second agent build, that agent checking in and running the module, then sc stop
#     again with nothing left, and removes the service.
# It exits 0 only if every step was seen. The EC2 metadata lookup is switched off in the environment the
# service manager gives its services (Wine gives a service the system environment of the registry, not
# the environment of the program that started it); the simulator, the agent and the module talk over
# 127.0.0.1 only. Everything the run writes stays under build/windows-demo.

. scripts/lib/jobs.bash

if [ -n "$scenario_given" ]; then
  echo "demo: --platform windows runs its own two scenarios (example, then upgrade); leave out --scenario" >&2
  exit 2
fi
[ -n "$duration" ] || duration=30

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
service=corvantis-base
win_build=build/windows-demo
run="$PWD/$win_build/demo"
export WINEPREFIX="$PWD/$win_build/wine" WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
program_files="$WINEPREFIX/drive_c/Program Files/Corvantis"
program_data="$WINEPREFIX/drive_c/ProgramData/Corvantis"
win_program_files='C:\Program Files\Corvantis'
win_program_data='C:\ProgramData\Corvantis'

start=$(date +%s)
say() { printf '[%3ds] %s\n' $(($(date +%s) - start)) "$*"; }
fail() {
  say "FAILED: $*"
  failed=1
}

# A Wine program's output without its carriage returns; its status is the program's.
win() { "$wine" "$@" </dev/null 2>&1 | tr -d '\r'; return "${PIPESTATUS[0]}"; }
# The service's state number (1 stopped, 2 start pending, 3 stop pending, 4 running), or nothing when
# it is not registered.
service_state() { { win sc query "$service" || true; } | sed -n 's/^ *STATE *: *\([0-9]*\).*/\1/p'; }
# Waits up to $2 seconds for the service to reach state $1.
await_state() {
  local want=$1 limit=$2 t0 state
  t0=$(date +%s)
  while :; do
    state=$(service_state)
    [ "$state" = "$want" ] && return 0
    [ $(($(date +%s) - t0)) -ge "$limit" ] && return 1
    sleep 0.2
  done
}
# The processes of this prefix whose command line matches the extended regular expression $1, case
# ignored: "pid command line" each. A Wine process shows its Windows command line, and the Wine server
# hands its prefix to every process it runs.
prefix_processes() {
  local pid
  for pid in $(pgrep -i -f -- "$1" || true); do
    grep -qzxF "WINEPREFIX=$WINEPREFIX" "/proc/$pid/environ" 2>/dev/null || continue
    echo "$pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | sed 's/ *$//')"
  done
}
corvantis_processes() { prefix_processes '^[a-z]:\\.*corvantis'; }
module_pid() { prefix_processes '\\modules\\example\\' | head -n 1 | cut -d' ' -f1; }

log_file="$program_data/agent.log"
seen() { grep -q -- "$1" "$log_file" 2>/dev/null; }
# Lines of the agent log from line $1 on.
log_since() { tail -n +"$1" "$log_file" 2>/dev/null || true; }
log_lines() { wc -l <"$log_file" 2>/dev/null || echo 0; }

status() {
  exec 3<>"/dev/tcp/127.0.0.1/$port" || return 1
  printf 'GET /status HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3
  cat <&3
  exec 3<&- 3>&-
}
samples_total() {
  local n
  n=$(status 2>/dev/null | sed -n 's/^ *"total": *\([0-9]*\).*/\1/p' | head -n 1 || true)
  echo "${n:-0}"
}
# A field of the first agent the simulator knows ("version", "os", "arch", "agent").
agent_field() {
  status 2>/dev/null | awk -v key="\"$1\":" '
    /^  "agents": \[/ { inside = 1; next }
    inside && /^  \]/ { exit }
    inside && $1 == key { gsub(/[",]/, "", $2); print $2; exit }'
}

sim_pid=""
server_up=""
stopped=""
interrupted=""
failed=""
stop_all() {
  [ -n "$stopped" ] && return
  stopped=1
  local state="" left
  # Before the prefix's server is up there is nothing of this run in it to stop.
  [ -z "$server_up" ] || state=$(service_state 2>/dev/null || true)
  if [ -n "$state" ]; then
    if [ "$state" != 1 ]; then
      say "stopping the service"
      win sc stop "$service" >/dev/null || true
      await_state 1 30 || true
    fi
    win sc delete "$service" >/dev/null || true
  fi
  left=$(corvantis_processes)
  if [ -n "$left" ]; then
    fail "left behind in the prefix, ending them with the Wine server:"
    sed 's/^/    /' <<<"$left"
  fi
  # Ends every process of the prefix, Wine's own services included.
  "$wineserver" -k 2>/dev/null || true
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  say "stopped; logs in $run and $program_data"
}
trap stop_all EXIT
trap 'interrupted=1' INT TERM

bash scripts/install-deps windows
sim_build="build/$preset"
[ -f "$sim_build/build.ninja" ] || cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --parallel "$(corvantis_jobs)" --target corvantis-intake-sim
# A server an earlier run left is ended first: the build runs the module folders' manifest writers
# under Wine in this prefix.
mkdir -p "$WINEPREFIX"
"$wineserver" -k 2>/dev/null || true
"$wineserver" -w
[ -f "$win_build/build.ninja" ] || cmake --preset windows -B "$win_build" -DCORVANTIS_TESTS=OFF >/dev/null
cmake --build "$win_build" --parallel "$(corvantis_jobs)" --target corvantis-base corvantis-config \
  example_module_archive agent_upgrade_archive
"$wineserver" -w
say "built: the simulator ($sim_build) and the Windows programs ($win_build)"
# Step times in the form CI's summary collects.
echo "demo: build took $(($(date +%s) - start))s"
built_at=$(date +%s)

# The services' environment: the metadata lookup off, and pointed at the discard port of the loopback
# should anything still ask. Wine reads the registry's system environment when its services start,
# so the server is started afresh after the change.
env_key='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
win reg add "$env_key" /v AWS_EC2_METADATA_DISABLED /t REG_SZ /d true /f >/dev/null
win reg add "$env_key" /v AWS_EC2_METADATA_SERVICE_ENDPOINT /t REG_SZ /d http://127.0.0.1:9 /f >/dev/null
"$wineserver" -k 2>/dev/null || true
"$wineserver" -w
"$wineserver" -p
server_up=1
# Wine's own services start with the first program and keep its standard streams: /dev/null here.
"$wine" cmd /c exit </dev/null >/dev/null 2>&1
say "Wine prefix $WINEPREFIX: server up"

# A service an interrupted run left registered goes first.
if [ -n "$(service_state)" ]; then
  win sc stop "$service" >/dev/null || true
  await_state 1 30 || true
  win sc delete "$service" >/dev/null
fi
[ -z "$(corvantis_processes)" ] || { echo "demo: corvantis processes are running in the prefix" >&2; exit 1; }

# What a service of this prefix gets as its environment, seen by one before the agent runs: cmd.exe
# started as a service writes it out (and, being no service, is then reported as failing to start).
probe=corvantis-env-probe
rm -f "$WINEPREFIX/drive_c/service-env.txt"
win sc create "$probe" binPath= 'C:\windows\system32\cmd.exe /c set > C:\service-env.txt' start= demand >/dev/null
# Up to half a minute each time, and started a second time when the first start left nothing: on a
# machine busy with builds, a first service of a new prefix was seen not to write within ten seconds.
for try in 1 2; do
  win sc start "$probe" >/dev/null || true
  for _ in $(seq 300); do
    grep -q '^windir=' "$WINEPREFIX/drive_c/service-env.txt" 2>/dev/null && break 2
    sleep 0.1
  done
  say "the environment probe wrote nothing within 30 s (start $try of 2)"
done
win sc delete "$probe" >/dev/null || true
if ! tr -d '\r' <"$WINEPREFIX/drive_c/service-env.txt" 2>/dev/null | grep -qx 'AWS_EC2_METADATA_DISABLED=true'; then
  echo "demo: a service of the prefix does not get AWS_EC2_METADATA_DISABLED=true; nothing is started" >&2
  exit 1
fi
say "a service of the prefix gets $(tr -d '\r' <"$WINEPREFIX/drive_c/service-env.txt" | grep -E '^AWS_EC2_METADATA_(DISABLED|SERVICE_ENDPOINT)=' | tr '\n' ' ')"

# The installation: the base runs the agent that lies next to it.
rm -rf "$program_files" "$program_data" "$run"
mkdir -p "$program_files" "$program_data/data" "$run"
cp "$win_build/src/base/corvantis-base.exe" "$win_build/src/tessary/corvantis-config.exe" "$program_files/"

cp scenarios/example.json "$run/scenario.json"
# Not a Wine program: it does not get the prefix, so nothing takes it for one of the prefix's processes.
setsid env -u WINEPREFIX "$sim_build/tools/intake-sim/corvantis-intake-sim" --scenario "$run/scenario.json" \
  --root "$win_build" --port-file "$run/port" >"$run/intake-sim.log" 2>&1 </dev/null &
sim_pid=$!
port=$(await_intake_sim "$run/port" "$sim_pid" "$run/intake-sim.log" demo) || exit 1
say "intake simulator: status page http://127.0.0.1:$port/, serving the Windows module folder $win_build/tools/example-module/archive"

field() { sed -n "s/^ *\"$1\": *\"\\([^\"]*\\)\".*/\\1/p" scenarios/example.json | head -n 1; }
cat >"$program_data/agent.ini" <<EOF
# Written by scripts/demo --platform windows: the local intake simulator on 127.0.0.1.
account = $(field account)
apikey = $(field apiKey)
intake = http://127.0.0.1:$port/intake
tags = demo:windows
projects =
EOF

bin_path="\"$win_program_files\\corvantis-base.exe\" -config \"$win_program_data\\agent.ini\" -datadir \"$win_program_data\\data\" -log \"$win_program_data\\agent.log\" -verbose 5"
win sc create "$service" binPath= "$bin_path" start= demand DisplayName= "Corvantis base" >/dev/null ||
  { echo "demo: sc create failed" >&2; exit 1; }
say "sc create $service binPath= $bin_path"

# Starts the service and waits for it to run; false when it does not.
start_service() {
  if ! win sc start "$service" >/dev/null || ! await_state 4 60; then
    fail "the service did not reach RUNNING: $(win sc query "$service" | grep -E 'STATE|EXIT_CODE' | tr -s ' ' | tr '\n' ' ')"
    say "the end of $log_file:"
    tail -n 5 "$log_file" 2>/dev/null | cut -c1-300 | sed 's/^/    /'
    return 1
  fi
  say "sc start $service: RUNNING; $(prefix_processes '\\corvantis-base\.exe' | head -n 1)"
}

# Stops the service and checks that nothing of it is left.
stop_service() {
  win sc stop "$service" >/dev/null || { fail "sc stop failed"; return 1; }
  if ! await_state 1 40; then
    fail "the service did not reach STOPPED (state $(service_state))"
    return 1
  fi
  local left=""
  for _ in $(seq 50); do
    left=$(corvantis_processes)
    [ -z "$left" ] && break
    sleep 0.1
  done
  if [ -n "$left" ]; then
    fail "sc stop left corvantis processes running in the prefix:"
    sed 's/^/    /' <<<"$left"
    return 1
  fi
  say "sc stop $service: STOPPED, and no corvantis process is left in the prefix"
}

# --- The first run: check-in, the module, samples.
checked_in="" downloaded="" unpacked="" running="" module_pid_seen="" samples=0 stopped_clean=""
if start_service; then
  service_started=$(date +%s)
  reported=0 last_report=0
  while [ -z "$interrupted" ]; do
    now=$(date +%s)
    if [ -z "$checked_in" ] && seen "Checkin Successful"; then
      checked_in=1
      say "the agent checked in as $(agent_field agent) ($(agent_field os)/$(agent_field arch), version $(agent_field version))"
    fi
    if [ -z "$downloaded" ] && seen "Downloaded module example"; then
      downloaded=1
      say "module example downloaded: $(grep -m1 -o 'Downloaded module example to .*' "$log_file")"
    fi
    if [ -z "$unpacked" ] && seen "Tidied module example"; then
      unpacked=1
      say "its MD5 matched the offer, and it is unpacked: $(grep -m1 -o 'Extracted module example to .*' "$log_file")"
    fi
    pid=$(module_pid)
    if [ -n "$pid" ] && [ "$pid" != "$module_pid_seen" ]; then
      running=1
      say "module example running: $(prefix_processes '\\modules\\example\\' | head -n 1 | cut -d' ' -f1-2)"
      module_pid_seen=$pid
    fi
    samples=$(samples_total)
    if [ "$samples" -gt "$reported" ] && { [ "$reported" -eq 0 ] || [ $((now - last_report)) -ge 10 ]; }; then
      memory=$(status 2>/dev/null | sed -n 's/^ *"totalBytes": *\([0-9]*\).*/\1/p' | head -n 1 || true)
      say "samples arriving at the simulator: $samples received${memory:+ (the latest reports $((memory >> 20)) MiB of memory)}"
      reported=$samples
      last_report=$now
    fi
    [ "$(service_state)" = 4 ] || { fail "the service left RUNNING (state $(service_state))"; break; }
    [ $((now - service_started)) -ge "$duration" ] && break
    sleep 1 || true
  done
  stop_service && stopped_clean=1
fi

# --- The second run: the upgrade hand-off to the second agent build.
upgraded="" new_checkin="" new_module="" new_samples="" stopped_again=""
if [ -z "$interrupted" ] && [ -n "$stopped_clean" ]; then
  cp scenarios/upgrade.json "$run/scenario.json.new"
  mv "$run/scenario.json.new" "$run/scenario.json"
  for _ in $(seq 100); do
    status 2>/dev/null | grep -q '"configModule": {' && break
    sleep 0.1
  done
  offered=$(status 2>/dev/null | sed -n '/"configModule": {/,/}/s/^ *"version": *"\([^"]*\)".*/\1/p')
  say "the simulator now offers the agent ${offered:-(none)} ($win_build/tools/agent-upgrade/archive)"
  from_line=$(($(log_lines) + 1))
  handoff_line="" samples_before=0
  if start_service; then
    service_started=$(date +%s)
    while [ -z "$interrupted" ]; do
      now=$(date +%s)
      if [ -z "$upgraded" ]; then
        # The base's start of the handed-off agent: the new agent's lines follow it.
        at=$(log_since "$from_line" | grep -n -m1 'Starting process .*\\modules\\corvantis-config\\' | cut -d: -f1 || true)
        if [ -n "$at" ]; then
          upgraded=1
          handoff_line=$((from_line + at))
          say "$(log_since "$from_line" | grep -m1 -o 'Requesting application upgrade .*')"
          say "hand-off: corvantis-base $(log_since "$from_line" | grep -m1 -o 'Starting process .*\\modules\\corvantis-config\\[^ ]*')"
        fi
      fi
      if [ -n "$upgraded" ] && [ -z "$new_checkin" ] && [ "$(agent_field version)" = "$offered" ]; then
        new_checkin=1
        say "the new agent checked in, version $offered"
      fi
      if [ -n "$upgraded" ] && [ -z "$new_module" ] && log_since "$handoff_line" | grep -q 'Starting module example'; then
        pid=$(module_pid)
        if [ -n "$pid" ]; then
          new_module=1
          samples_before=$(samples_total)
          say "module example running under the new agent: $(prefix_processes '\\modules\\example\\' | head -n 1 | cut -d' ' -f1-2)"
        fi
      fi
      if [ -n "$new_module" ] && [ -z "$new_samples" ] && [ "$(samples_total)" -gt "$samples_before" ]; then
        new_samples=1
        say "samples arriving from it: $(samples_total) received in all"
      fi
      [ -n "$new_checkin" ] && [ -n "$new_samples" ] && break
      [ "$(service_state)" = 4 ] || { fail "the service left RUNNING (state $(service_state))"; break; }
      [ $((now - service_started)) -ge $((duration + 30)) ] && break
      sleep 1 || true
    done
    stop_service && stopped_again=1
  fi
fi
win sc delete "$service" >/dev/null && say "sc delete $service"

say "what was seen:"
all=1
check() {
  if [ -n "$2" ]; then
    echo "    yes  $1"
  else
    echo "    NO   $1"
    all=""
  fi
}
check "the Windows agent checked in" "$checked_in"
check "it downloaded the Windows example module" "$downloaded"
check "its MD5 was verified and it was unpacked" "$unpacked"
check "the module ran" "$running"
check "samples arrived ($samples)" "$([ "$samples" -gt 0 ] && echo 1)"
check "sc stop stopped everything" "$stopped_clean"
check "the agent handed over to the upgrade build" "$upgraded"
check "the new agent checked in" "$new_checkin"
check "the module ran under the new agent, its samples arrived" "$new_samples"
check "sc stop stopped everything again" "$stopped_again"
stop_all
[ -n "$interrupted" ] && { echo "demo: interrupted" >&2; exit 130; }
[ -n "$all" ] && [ -z "$failed" ] || { echo "demo: not everything was seen (see above and $run, $program_data)" >&2; exit 1; }
say "the whole system ran under Wine"
echo "demo: run under Wine took $(($(date +%s) - built_at))s"
exit 0
