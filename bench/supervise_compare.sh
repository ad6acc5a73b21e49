#!/usr/bin/env bash
# Our agent beside the supervisors operators already know (runit, s6, supervisord, monit), in one run on
# one machine: each runs N copies of the same tiny child (bench/tiny_child.c); our agent runs it as a
# module, fetched from the local intake simulator as a module archive and started by corvantis-base, so
# the whole agent is measured. For the supervising processes only (children excluded) it measures:
#   - resident and proportional memory (/proc/PID/smaps_rollup) and threads, once all N children run;
#   - CPU over an idle window (each process's CPU clock, which counts the threads that ended too);
#   - from a child's SIGKILL to its replacement running (the child stamps its start time), median and
#     90th percentile; the oldest child is killed each time;
#   - a crash loop (every child exits at once with status 1): starts per child, whether starts still
#     happen in the window's last 10 s, and whether every child runs again within 40 s once the
#     crashing stops ("gave up" when not);
#   - the time to stop everything, every child obeying (SIGTERM, or the end of its input for a module).
# It prints one Markdown table per run: each figure of ours beside each peer's, and ours/peer.
#
#   bench/supervise_compare.sh [--sizes "10 50"] [--idle 60] [--kills 20] [--crash 30]
#                              [--crash-sizes "10"] [--peers "ours runit s6 supervisord monit"]
#                              [--preset release] [--out FILE]
#
# Runs as root (it installs the peers with apt-get when missing; none of their system services is
# enabled: each runs in the foreground on a private directory under $TMPDIR). Everything is local.
# monit polls: it runs with a 1 s cycle ("set daemon 1"), its shortest. Every peer keeps its default
# restart policy. Our agent talks to the intake simulator on 127.0.0.1 and checks in every 60 s.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

sizes="10 50"
idle=60
kills=20
crash=30
crash_sizes="10"
peers="ours runit s6 supervisord monit"
preset=release
out=""
while [ $# -gt 0 ]; do
  case "$1" in
    --sizes) sizes="$2"; shift 2 ;;
    --idle) idle="$2"; shift 2 ;;
    --kills) kills="$2"; shift 2 ;;
    --crash) crash="$2"; shift 2 ;;
    --crash-sizes) crash_sizes="$2"; shift 2 ;;
    --peers) peers="$2"; shift 2 ;;
    --preset) preset="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    -h|--help) sed -n '2,22p' "$0"; exit 0 ;;
    *) echo "supervise_compare: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done

# Only the peers asked for are installed.
need=""
asked() { case " $peers " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }
asked runit && ! command -v runsvdir >/dev/null && need="$need runit"
asked s6 && ! command -v s6-svscan >/dev/null && need="$need s6"
asked supervisord && ! command -v supervisord >/dev/null && need="$need supervisor"
asked monit && ! command -v monit >/dev/null && need="$need monit"
if [ -n "$need" ]; then
  apt-get install -y --no-install-recommends $need >/dev/null 2>&1 ||
    { apt-get update >/dev/null && apt-get install -y --no-install-recommends $need >/dev/null; }
fi

build="$repo/build/$preset"
[ -f "$build/build.ninja" ] || cmake --preset "$preset" >/dev/null
cmake --build "$build" --target corvantis-base corvantis-config corvantis-intake-sim >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/supervise-compare.XXXXXX")
cc -O2 -o "$work/tiny-child" "$repo/bench/tiny_child.c"
cc -O2 -o "$work/cpu-ns" "$repo/bench/cpu_ns.c"
mkdir -p "$work/module"
cp "$work/tiny-child" "$work/module/tiny-module"  # the agent runs it as the module's name
# An installation: the base runs the agent that lies next to it.
mkdir -p "$work/bin"
cp "$build/src/base/corvantis-base" "$build/src/tessary/corvantis-config" "$work/bin/"
cat >"$work/module/manifest.json" <<EOF
{"module": "tiny", "version": "1.0", "created": null, "os": "linux", "arch": "amd64", "exe": "tiny-module", "checksums": {}}
EOF
export AWS_EC2_METADATA_DISABLED=true
unset INVOCATION_ID NOTIFY_SOCKET

main_pid="" sim_pid="" stamps=""
# Whatever this script started and still runs when it ends (an interruption) is ended by its pid.
cleanup() {
  local p
  for p in $main_pid $sim_pid $( [ -n "$stamps" ] && live_children ); do kill -KILL "$p" 2>/dev/null || true; done
}
trap cleanup EXIT

now_us() { echo "${EPOCHREALTIME/./}"; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

# ---- the children, seen through their stamps ----

# Polled every 20 ms while a supervisor works, so without a fork: builtins and /proc reads only. A
# child known to have ended (by pid and start stamp, as pids come round again) is not looked at again.
declare -A ended=()
live=()
alive() {  # pid: running, not a zombie
  local stat
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}
scan_live() {  # sets live: the pids of the children running now
  live=()
  local f pid stamp
  for f in "$stamps"/[0-9]*; do
    pid=${f##*/}
    read -r stamp 2>/dev/null <"$f" || continue
    [ -n "${ended[$pid:$stamp]:-}" ] && continue
    if alive "$pid"; then live+=("$pid"); else ended[$pid:$stamp]=1; fi
  done
  return 0
}
live_children() { scan_live; [ "${#live[@]}" -eq 0 ] || printf '%s\n' "${live[@]}"; }
count_live() { scan_live; echo "${#live[@]}"; }
stamp_count() {
  local files=("$stamps"/[0-9]*)
  [ -e "${files[0]}" ] && echo "${#files[@]}" || echo 0
}
more_stamps() { local files=("$stamps"/[0-9]*); [ "${#files[@]}" -gt "$before" ]; }
wait_for() {  # seconds, command...: polls every 20 ms
  local deadline=$(( ${EPOCHREALTIME/./} + $1 * 1000000 )); shift
  until "$@"; do
    [ "${EPOCHREALTIME/./}" -lt "$deadline" ] || return 1
    sleep 0.02
  done
}
all_live() { scan_live; [ "${#live[@]}" -eq "$n" ]; }
none_live() { scan_live; [ "${#live[@]}" -eq 0 ]; }

# ---- the supervising processes ----

sup_pids() { "pids_$peer"; }
sum_rollup() {  # field: kB summed over the supervising processes
  local pid total=0 v
  for pid in $(sup_pids); do
    v=$(awk -v f="$1:" '$1 == f { print $2 }' "/proc/$pid/smaps_rollup" 2>/dev/null || true)
    total=$(( total + ${v:-0} ))
  done
  echo "$total"
}
sum_threads() {
  local pid total=0 v
  for pid in $(sup_pids); do
    v=$(awk '$1 == "Threads:" { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
    total=$(( total + ${v:-0} ))
  done
  echo "$total"
}
run_ns() {  # CPU time of the supervising processes, in ns, threads that have ended included
  # (a sum over /proc/PID/task/*/schedstat would miss the short-lived tasks, such as a writer task
  # started for one message)
  # shellcheck disable=SC2046
  "$work/cpu-ns" $(sup_pids)
}
sups_gone() {
  local pid
  for pid in $(sup_pids); do
    [ -e "/proc/$pid" ] && return 1
  done
  return 0
}

# runit: runsvdir and one runsv per child.
start_runit() {
  local i
  for i in $(seq "$n"); do
    mkdir -p "$dir/sv/c$i"
    printf '#!/bin/sh\nexec %s\n' "$work/tiny-child" >"$dir/sv/c$i/run"
    chmod +x "$dir/sv/c$i/run"
  done
  BENCH_STAMPS="$stamps" setsid runsvdir "$dir/sv" >"$dir/runsvdir.log" 2>&1 </dev/null &
  main_pid=$!
}
pids_runit() { echo "$main_pid"; pgrep -P "$main_pid" -x runsv || true; }
stop_runit() {
  kill -TERM "$main_pid"
  sv exit "$dir"/sv/* >/dev/null 2>&1 || true
}

# s6: s6-svscan and one s6-supervise per child.
start_s6() {
  local i
  for i in $(seq "$n"); do
    mkdir -p "$dir/scan/c$i"
    printf '#!/bin/sh\nexec %s\n' "$work/tiny-child" >"$dir/scan/c$i/run"
    chmod +x "$dir/scan/c$i/run"
  done
  BENCH_STAMPS="$stamps" setsid s6-svscan "$dir/scan" >"$dir/s6.log" 2>&1 </dev/null &
  main_pid=$!
}
pids_s6() { [ -e "/proc/$main_pid" ] && echo "$main_pid"; pgrep -P "$main_pid" -x s6-supervise || true; }
stop_s6() { s6-svscanctl -t "$dir/scan"; }

# supervisord: one process; default restart policy (startsecs=1, startretries=3).
start_supervisord() {
  local i
  {
    printf '[supervisord]\nnodaemon=true\nlogfile=%s\npidfile=%s\nchildlogdir=%s\n' \
      "$dir/supervisord.log" "$dir/supervisord.pid" "$dir"
    for i in $(seq "$n"); do
      printf '[program:c%s]\ncommand=%s\nautorestart=true\nstdout_logfile=NONE\nstderr_logfile=NONE\n' \
        "$i" "$work/tiny-child"
      printf 'environment=BENCH_STAMPS="%s"\n' "$stamps"
    done
  } >"$dir/supervisord.conf"
  setsid supervisord -c "$dir/supervisord.conf" >"$dir/supervisord.out" 2>&1 </dev/null &
  main_pid=$!
}
pids_supervisord() { [ -e "/proc/$main_pid" ] && echo "$main_pid"; return 0; }
stop_supervisord() { kill -TERM "$main_pid"; }

# monit: one process polling every second; the children run detached, each with a pid file.
start_monit() {
  local i
  {
    printf 'set daemon 1\nset logfile %s\nset pidfile %s\nset idfile %s\nset statefile %s\n' \
      "$dir/monit.log" "$dir/monit.pid" "$dir/monit.id" "$dir/monit.state"
    printf 'set httpd unixsocket %s\n  allow bench:bench\n' "$dir/monit.sock"
    for i in $(seq "$n"); do
      printf 'check process c%s with pidfile %s\n' "$i" "$dir/c$i.pid"
      # monit waits for a start program to end: the child is left running in the background.
      printf '  start program = "/bin/sh -c \x27BENCH_STAMPS=%s exec %s --pidfile %s </dev/null >/dev/null 2>&1 &\x27"\n' \
        "$stamps" "$work/tiny-child" "$dir/c$i.pid"
      printf '  stop program = "/usr/bin/pkill -TERM -F %s"\n' "$dir/c$i.pid"
    done
  } >"$dir/monitrc"
  chmod 600 "$dir/monitrc"
  setsid monit -I -c "$dir/monitrc" >"$dir/monit.out" 2>&1 </dev/null &
  main_pid=$!
}
pids_monit() { [ -e "/proc/$main_pid" ] && echo "$main_pid"; return 0; }
stop_monit() {
  monit -c "$dir/monitrc" stop all >/dev/null 2>&1 || true
  wait_for 60 none_live || true
  monit -c "$dir/monitrc" quit >/dev/null 2>&1 || kill -TERM "$main_pid"
}

# ours: corvantis-base runs corvantis-config, which runs every child as a module.
start_ours() {
  local i port
  {
    printf '{"account": "0f8fad5b-d9cb-469f-a165-70867728950e", "apiKey": "bench-key-0123456789abcdef",\n'
    printf ' "checkinIn": 60, "expiresIn": 86400, "modules": {\n'
    for i in $(seq "$n"); do
      printf '  "c%s": {"version": "1.0", "enabled": true, "folder": "%s", "settings": {}}%s\n' \
        "$i" "$work/module" "$([ "$i" -lt "$n" ] && echo ,)"
    done
    printf '}}\n'
  } >"$dir/scenario.json"
  setsid "$build/tools/intake-sim/corvantis-intake-sim" --scenario "$dir/scenario.json" \
    --port-file "$dir/port" >"$dir/intake-sim.log" 2>&1 </dev/null &
  sim_pid=$!
  wait_for 30 test -s "$dir/port"
  port=$(cat "$dir/port")
  printf 'account = 0f8fad5b-d9cb-469f-a165-70867728950e\napikey = bench-key-0123456789abcdef\n' >"$dir/agent.ini"
  printf 'intake = http://127.0.0.1:%s/intake\ntags = bench:1\nprojects =\n' "$port" >>"$dir/agent.ini"
  mkdir -p "$dir/data"
  BENCH_STAMPS="$stamps" BENCH_MODULE=1 setsid "$work/bin/corvantis-base" -config "$dir/agent.ini" -datadir "$dir/data" \
    -log "$dir/agent.log" -verbose 5 >"$dir/agent.out" 2>&1 </dev/null &
  main_pid=$!
}
pids_ours() { [ -e "/proc/$main_pid" ] && echo "$main_pid"; pgrep -P "$main_pid" -x corvantis-confi || true; }
stop_ours() { kill -TERM "$main_pid"; }

# ---- one peer with N children ----

percentile() {  # p, values...: nearest rank
  local p=$1; shift
  local sorted count rank
  sorted=$(printf '%s\n' "$@" | sort -n)
  count=$#
  rank=$(( (p * count + 99) / 100 ))
  [ "$rank" -ge 1 ] || rank=1
  echo "$sorted" | sed -n "${rank}p"
}

measure() {
  peer=$1 n=$2
  dir="$work/$peer-$n"
  stamps="$dir/stamps"
  mkdir -p "$stamps"
  local result="$work/result-$peer-$n"
  : >"$result"
  put() { echo "$1=$2" >>"$result"; }
  echo "== $peer, $n children (load $(load))" >&2
  local t0 t1
  t0=$(now_us)
  "start_$peer"
  if ! wait_for 120 all_live; then
    echo "$peer: only $(count_live) of $n children running after 120 s; see $dir" >&2
    put start_ms "not all within 120 s"
    finish
    return
  fi
  t1=$(now_us)
  put start_ms $(( (t1 - t0) / 1000 ))
  sleep 3
  put rss_kib "$(sum_rollup Rss)"
  put pss_kib "$(sum_rollup Pss)"
  put threads "$(sum_threads)"
  put procs "$(sup_pids | wc -l)"
  put load_start "$(load)"

  local c0 c1
  c0=$(run_ns); t0=$(now_us)
  sleep "$idle"
  c1=$(run_ns); t1=$(now_us)
  put cpu_pct "$(awk -v c=$(( c1 - c0 )) -v t=$(( t1 - t0 )) 'BEGIN { printf "%.3f", c / 10 / t }')"
  put pss_after_idle_kib "$(sum_rollup Pss)"
  put load_idle "$(load)"

  local latencies=() k victim before stamp newest
  for k in $(seq "$kills"); do
    victim=$(for p in $(live_children); do echo "$(cat "$stamps/$p") $p"; done | sort -n | head -n 1 | cut -d' ' -f2)
    before=$(stamp_count)
    t0=$(now_us)
    kill -KILL "$victim"
    if ! wait_for 30 more_stamps; then
      echo "$peer: no replacement within 30 s of a kill" >&2
      latencies+=(30000000)
      continue
    fi
    newest=$(ls -t "$stamps" | grep -E '^[0-9]+$' | head -n 1)
    stamp=$(cat "$stamps/$newest")
    latencies+=($(( stamp - t0 )))
    wait_for 30 all_live || true
  done
  put restart_p50_ms "$(awk -v v="$(percentile 50 "${latencies[@]}")" 'BEGIN { printf "%.1f", v / 1000 }')"
  put restart_p90_ms "$(awk -v v="$(percentile 90 "${latencies[@]}")" 'BEGIN { printf "%.1f", v / 1000 }')"
  put load_kills "$(load)"

  if [[ " $crash_sizes " == *" $n "* ]]; then
    touch "$stamps/crash"
    before=$(stamp_count)
    t0=$(now_us)
    for victim in $(live_children); do kill -KILL "$victim"; done
    sleep "$crash"
    local mid=$(stamp_count)
    put crash_starts_per_child "$(awk -v s=$(( mid - before )) -v n="$n" 'BEGIN { printf "%.1f", s / n }')"
    local late=0 f
    for f in "$stamps"/[0-9]*; do
      [ "$(cat "$f")" -gt $(( t0 + (crash - 10) * 1000000 )) ] && late=$(( late + 1 ))
    done
    put crash_starts_last_10s "$late"
    rm -f "$stamps/crash"
    t0=$(now_us)
    if wait_for 40 all_live; then
      put crash_recovered_s "$(awk -v t=$(( $(now_us) - t0 )) 'BEGIN { printf "%.1f", t / 1e6 }')"
    else
      put crash_recovered_s "gave up ($(count_live) of $n running after 40 s)"
    fi
  fi

  finish
}

# Stops the peer and everything it started, timing the stop.
finish() {
  local pids p t0
  pids=$(sup_pids)
  t0=$(now_us)
  "stop_$peer"
  gone() {
    none_live || return 1
    local p
    for p in $pids; do alive "$p" && return 1; done
    return 0
  }
  if wait_for 60 gone; then
    put stop_ms $(( ($(now_us) - t0) / 1000 ))
  else
    put stop_ms "not within 60 s"
    for p in $pids $(live_children); do kill -KILL "$p" 2>/dev/null || true; done
  fi
  wait "$main_pid" 2>/dev/null || true
  if [ "$peer" = ours ]; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  # Children left detached (monit's) are ours to end.
  for p in $(live_children); do kill -KILL "$p" 2>/dev/null || true; done
  cat "$result" >&2
}

for n in $sizes; do
  for peer in $peers; do measure "$peer" "$n"; done
done

# ---- the table ----

get() { sed -n "s/^$3=//p" "$work/result-$1-$2" 2>/dev/null; }
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (a ~ /^[0-9.]+$/ && b ~ /^[0-9.]+$/ && b > 0) printf "%.2f", a / b; else print "-" }'
}
mib() { awk -v k="$1" 'BEGIN { if (k ~ /^[0-9]+$/) printf "%.1f", k / 1024; else print k }'; }
others=${peers/ours/}
report() {
  local header="| figure | N | ours |" rule="|---|---|---|" peer n metric label
  for peer in $others; do header="$header $peer | ours/$peer |"; rule="$rule---|---|"; done
  echo "$header"
  echo "$rule"
  local ours v
  while IFS='|' read -r metric label; do
    for n in $sizes; do
      ours=$(get ours "$n" "$metric")
      [ -n "$ours$(for peer in $others; do get "$peer" "$n" "$metric"; done)" ] || continue
      case "$metric" in *_kib) ours=$(mib "$ours") ;; esac
      local row="| $label | $n | ${ours:--} |"
      for peer in $others; do
        v=$(get "$peer" "$n" "$metric")
        case "$metric" in *_kib) v=$(mib "$v") ;; esac
        row="$row ${v:--} | $(ratio "$ours" "$v") |"
      done
      echo "$row"
    done
  done <<'EOF'
pss_kib|PSS (MiB)
rss_kib|RSS (MiB)
threads|threads
procs|processes
cpu_pct|idle CPU (% of one core)
restart_p50_ms|SIGKILL to replacement running, median (ms)
restart_p90_ms|SIGKILL to replacement running, p90 (ms)
stop_ms|stop, every child obeying (ms)
crash_starts_per_child|crash loop: starts per child
crash_starts_last_10s|crash loop: starts in its last 10 s
crash_recovered_s|crash loop: all running again after (s)
EOF
  echo
  echo "Machine: $(nproc) cores, $(sed -n 's/^model name\t*: //p' /proc/cpuinfo | head -n 1); load average at the end $(load)."
  echo "Settings: idle window ${idle} s, ${kills} kills, crash loop ${crash} s at N = ${crash_sizes}; results in $work."
}
if [ -n "$out" ]; then report | tee "$out"; else report; fi
