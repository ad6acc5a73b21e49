#!/usr/bin/env bash
# Soak: the whole system for a long while under module crashes, watching the agent for leaks.
#
#   bench/soak.sh [--minutes N] [--dir DIR] [--preset NAME]     (defaults: 60, a fresh temporary
#                                                               directory, release)
#
# It builds what it needs, starts the local intake simulator with 20 modules (the soak module,
# bench/soak/soak_module.cpp) of which 5 kill themselves 10 s after each start, and runs corvantis-base
# against it, the agent checking in every second (CORVANTIS_TEST_MIN_CHECKIN_MS=1000 and "checkinIn": 1).
# Every module writes a numbered free-text line each second, which the agent copies to its output.
#
# Once all 20 modules run (minute 0), it samples every minute:
#   fds       descriptors the agent holds (/proc/PID/fd)
#   threads   the agent's threads (/proc/PID/status)
#   rss_kb    the agent's resident memory
#   zombies   the agent's children in state Z
#   alive     modules with a live process that is the agent's child
#   unsup     module processes whose parent is not the agent (left unsupervised)
#   checkins  "Checkin Successful" lines in the agent's log during the minute
#   restarts  restarts of dead modules logged during the minute
#   lines     free-text lines per module during the minute (least and most)
# and at the end it fails (exit status 1) unless:
#   - the agent kept its process id;
#   - fds and threads over the second half of the samples stay within 4 of their highest value over the
#     first half, and resident memory within 10 % or 4 MiB of it, whichever is more;
#   - no sample holds more than 5 zombies and no zombie is seen in two samples in a row;
#   - every sample has no unsupervised module process, and at the end all 20 modules have a live process;
#   - no log line was lost: the lines of every module process are numbered 1, 2, 3 ... without a gap or
#     a repeat, every process of a crashing module that has ended got out all its 10 lines, and no
#     line is torn (in the agent's log, a line holding a second line's "=> " prefix);
#   - every whole minute brings at least 50 check-ins and at least 45 lines from each module.
# The table, the logs and the data directory stay in DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/intake-sim.bash
root=$(pwd)

minutes=60
dir=""
preset=release
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) minutes="${2:-}"; shift 2 || { echo "soak: --minutes needs a number" >&2; exit 2; } ;;
    --dir) dir="${2:-}"; shift 2 || { echo "soak: --dir needs a directory" >&2; exit 2; } ;;
    --preset) preset="${2:-}"; shift 2 || { echo "soak: --preset needs a name" >&2; exit 2; } ;;
    -h|--help) sed -n '2,34p' "$0"; exit 0 ;;
    *) echo "soak: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done
[[ "$minutes" =~ ^[1-9][0-9]*$ ]] || { echo "soak: --minutes takes a whole number, not $minutes" >&2; exit 2; }

modules=20
crashers=5
crash_after_ms=10000
line_ms=1000

bash scripts/install-deps
build="$root/build/$preset"
[ -f "$build/build.ninja" ] || cmake --preset "$preset" >/dev/null
cmake --build "$build" --target corvantis-base corvantis-config corvantis-intake-sim soak_module_archive

if [ -z "$dir" ]; then
  dir=$(mktemp -d "${TMPDIR:-/tmp}/corvantis-soak.XXXXXX")
else
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  [ -z "$(ls -A "$dir")" ] || { echo "soak: $dir is not empty" >&2; exit 2; }
fi
mkdir -p "$dir/bin" "$dir/data"
cp "$build/src/base/corvantis-base" "$build/src/tessary/corvantis-config" "$dir/bin/"

start=$(date +%s)
say() { printf '[%5ds] %s\n' $(( $(date +%s) - start )) "$*"; }

# The scenario: m01..m20, the first $crashers of them crashing.
names=()
{
  printf '{\n  "account": "0f8fad5b-d9cb-469f-a165-70867728950e",\n'
  printf '  "apiKey": "local-soak-key-0123456789abcdef",\n  "checkinIn": 1,\n  "expiresIn": 86400,\n'
  printf '  "modules": {\n'
  for i in $(seq 1 $modules); do
    name=$(printf 'm%02d' "$i")
    names+=("$name")
    crash=""
    [ "$i" -le "$crashers" ] && crash=", \"crashAfterMs\": $crash_after_ms"
    sep=","
    [ "$i" -eq "$modules" ] && sep=""
    printf '    "%s": {"version": "1.0.0", "folder": "%s",\n' "$name" "$build/bench/soak/archive"
    printf '           "settings": {"name": "%s", "lineMs": %d%s}}%s\n' "$name" "$line_ms" "$crash" "$sep"
  done
  printf '  }\n}\n'
} >"$dir/scenario.json"
crashing=" ${names[*]:0:$crashers} "

sim_pid=""
base_pid=""
stopped=""
stop_all() {
  [ -n "$stopped" ] && return
  stopped=1
  if [ -n "$base_pid" ] && kill -0 "$base_pid" 2>/dev/null; then
    kill -TERM "$base_pid" 2>/dev/null || true
    wait "$base_pid" 2>/dev/null || true
  fi
  local left=""
  for _ in $(seq 100); do
    left=$(pgrep -f -- "^$dir/(bin|data)/" || true)
    [ -z "$left" ] && break
    sleep 0.1
  done
  if [ -n "$left" ]; then
    say "left behind after the stop, killing: $(echo $left)"
    kill -KILL $left 2>/dev/null || true
  fi
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
}
trap stop_all EXIT
trap 'exit 130' INT TERM

setsid "$build/tools/intake-sim/corvantis-intake-sim" --scenario "$dir/scenario.json" --root "$build" \
  --port-file "$dir/port" >"$dir/intake-sim.log" 2>&1 </dev/null &
sim_pid=$!
port=$(await_intake_sim "$dir/port" "$sim_pid" "$dir/intake-sim.log" soak) || exit 1

cat >"$dir/agent.ini" <<EOF
# Written by bench/soak.sh: the local intake simulator on 127.0.0.1.
account = 0f8fad5b-d9cb-469f-a165-70867728950e
apikey = local-soak-key-0123456789abcdef
intake = http://127.0.0.1:$port/intake
tags = soak:local
projects =
EOF

export AWS_EC2_METADATA_DISABLED=true CORVANTIS_TEST_MIN_CHECKIN_MS=1000
unset INVOCATION_ID NOTIFY_SOCKET
setsid "$dir/bin/corvantis-base" -config "$dir/agent.ini" -datadir "$dir/data" -log "$dir/agent.log" \
  -verbose 5 >"$dir/agent.out" 2>&1 </dev/null &
base_pid=$!
say "soak: $minutes min, $modules modules ($crashers crash every $((crash_after_ms / 1000)) s); files in $dir"

agent=""
for _ in $(seq 300); do
  for p in $(pgrep -P "$base_pid" || true); do
    [ "$(readlink "/proc/$p/exe" 2>/dev/null)" = "$dir/bin/corvantis-config" ] && agent=$p
  done
  [ -n "$agent" ] && break
  sleep 0.2
done
[ -n "$agent" ] || { echo "soak: corvantis-base did not start the agent" >&2; tail "$dir/agent.out" >&2; exit 1; }

# Module processes: "pid ppid stat name" for every process running from the data directory's modules.
module_procs() {
  ps -eo pid=,ppid=,stat=,args= | awk -v pre="$dir/data/modules/" '
    index($4, pre) == 1 { n = substr($4, length(pre) + 1); sub(/\/.*/, "", n); print $1, $2, $3, n }'
}
alive_count() { module_procs | awk -v a="$agent" '$2 == a && $3 !~ /^Z/ { print $4 }' | sort -u | wc -l; }

# Minute 0: every module has been started once.
for _ in $(seq 600); do
  [ "$(alive_count)" -eq "$modules" ] && break
  kill -0 "$agent" 2>/dev/null || { echo "soak: the agent ended during start-up" >&2; exit 1; }
  sleep 0.5
done
[ "$(alive_count)" -eq "$modules" ] || { echo "soak: not all $modules modules started within 5 minutes" >&2; exit 1; }
say "all $modules modules running under agent pid $agent"

lines_per_module() {  # "name count" for every module, from the agent's output
  awk '$1 == "soak-line" && NF == 4 { c[$2]++ } END { for (n in c) print n, c[n] }' "$dir/agent.out"
}
count_in_log() { grep -c -- "$1" "$dir/agent.log" 2>/dev/null || true; }

table="$dir/table.txt"
printf '%-4s %5s %7s %8s %7s %5s %5s %8s %8s %11s\n' min fds threads rss_kb zombies alive unsup checkins \
  restarts lines >"$table"
cat "$table"
declare -a fds=() threads=() rss=()
failures=()
fail() { failures+=("$*"); say "FAIL: $*"; }
prev_zombies=" "
prev_checkins=$(count_in_log "Checkin Successful")
prev_restarts=$(count_in_log "caused by dead process")
declare -A prev_lines=()
while read -r n c; do prev_lines[$n]=$c; done < <(lines_per_module)
t0=$(date +%s)
for minute in $(seq 1 "$minutes"); do
  # Sleep to the minute mark; an interrupt ends the run.
  while [ $(( $(date +%s) - t0 )) -lt $((minute * 60)) ]; do sleep 1; done
  if ! kill -0 "$agent" 2>/dev/null; then
    fail "minute $minute: the agent (pid $agent) is gone"
    break
  fi
  procs=$(module_procs)
  f=$(ls "/proc/$agent/fd" | wc -l)
  th=$(awk '/^Threads:/ { print $2 }' "/proc/$agent/status")
  r=$(awk '/^VmRSS:/ { print $2 }' "/proc/$agent/status")
  zpids=" $(ps --ppid "$agent" -o pid=,stat= | awk '$2 ~ /^Z/ { printf "%s ", $1 }')"
  z=$(echo $zpids | wc -w)
  alive=$(echo "$procs" | awk -v a="$agent" 'NF && $2 == a && $3 !~ /^Z/ { print $4 }' | sort -u | wc -l)
  unsup=$(echo "$procs" | awk -v a="$agent" 'NF && $2 != a' | wc -l)
  checkins=$(count_in_log "Checkin Successful")
  restarts=$(count_in_log "caused by dead process")
  lo=""; hi=0
  declare -A now_lines=()
  while read -r n c; do now_lines[$n]=$c; done < <(lines_per_module)
  for n in "${names[@]}"; do
    d=$(( ${now_lines[$n]:-0} - ${prev_lines[$n]:-0} ))
    if [ -z "$lo" ] || [ "$d" -lt "$lo" ]; then lo=$d; fi
    if [ "$d" -gt "$hi" ]; then hi=$d; fi
    if [ "$d" -lt 45 ]; then fail "minute $minute: only $d lines from $n"; fi
    prev_lines[$n]=${now_lines[$n]:-0}
  done
  unset now_lines
  dc=$((checkins - prev_checkins)); dr=$((restarts - prev_restarts))
  printf '%-4s %5s %7s %8s %7s %5s %5s %8s %8s %11s\n' "$minute" "$f" "$th" "$r" "$z" "$alive" "$unsup" \
    "$dc" "$dr" "$lo..$hi" | tee -a "$table"
  fds+=("$f"); threads+=("$th"); rss+=("$r")
  if [ "$z" -gt "$crashers" ]; then fail "minute $minute: $z zombies"; fi
  for p in $zpids; do
    if [[ "$prev_zombies" == *" $p "* ]]; then fail "minute $minute: zombie $p was already there a minute ago"; fi
  done
  [ "$unsup" -eq 0 ] || fail "minute $minute: module processes outside the agent: $(echo "$procs" | awk -v a="$agent" 'NF && $2 != a')"
  [ "$dc" -ge 50 ] || fail "minute $minute: only $dc check-ins"
  prev_zombies=$zpids; prev_checkins=$checkins; prev_restarts=$restarts
done

# Flat: the second half against the first.
count=${#fds[@]}
if [ "$count" -ge 2 ]; then
  half=$((count / 2))
  max_of() { printf '%s\n' "$@" | sort -n | tail -n 1; }
  f1=$(max_of "${fds[@]:0:half}"); f2=$(max_of "${fds[@]:half}")
  t1=$(max_of "${threads[@]:0:half}"); t2=$(max_of "${threads[@]:half}")
  r1=$(max_of "${rss[@]:0:half}"); r2=$(max_of "${rss[@]:half}")
  rtol=$(( r1 / 10 > 4096 ? r1 / 10 : 4096 ))
  say "first half / second half highest: fds $f1 / $f2, threads $t1 / $t2, rss_kb $r1 / $r2"
  [ "$f2" -le $((f1 + 4)) ] || fail "descriptors grew: $f1 -> $f2"
  [ "$t2" -le $((t1 + 4)) ] || fail "threads grew: $t1 -> $t2"
  [ "$r2" -le $((r1 + rtol)) ] || fail "resident memory grew: $r1 kB -> $r2 kB"
fi

# Every module has a live process (a crashing one may be between two starts: look for 3 s).
missing=""
for _ in $(seq 30); do
  missing=""
  running=" $(module_procs | awk -v a="$agent" '$2 == a && $3 !~ /^Z/ { print $4 }' | sort -u | tr '\n' ' ')"
  for n in "${names[@]}"; do [[ "$running" == *" $n "* ]] || missing+=" $n"; done
  [ -z "$missing" ] && break
  sleep 0.1
done
[ -z "$missing" ] || fail "modules without a process at the end:$missing"
kill -0 "$agent" 2>/dev/null || fail "the agent is gone at the end"

# Lost lines: stop everything first so that every line written has been copied.
stop_all
awk -v crashing="$crashing" -v want=$((crash_after_ms / line_ms)) '
  /soak-line/ && !($1 == "soak-line" && NF == 4 && $4 ~ /^[0-9]+$/) { torn++; next }
  $1 == "soak-line" {
    # Line 1 opens a new process: over a long run a process id comes back for another process.
    if ($4 == 1) run[$2 " " $3]++
    k = $2 " " $3 " #" (run[$2 " " $3] + 0)
    if ($4 != last[k] + 1) { gaps++; if (gaps <= 5) print "gap: " k " line " $4 " after " (last[k] + 0) }
    last[k] = $4; newest[$2] = k
  }
  END {
    # The process running at the stop may end early; any other of a crashing module must have all.
    for (k in last) {
      split(k, f, " ")
      if (index(crashing, " " f[1] " ") && k != newest[f[1]] && last[k] != want) {
        shorts++; if (shorts <= 5) print "short: " k " ended after line " last[k]
      }
    }
    printf "processes %d, torn %d, gaps %d, short %d\n", length(last), torn + 0, gaps + 0, shorts + 0
    exit (torn + gaps + shorts > 0)
  }' "$dir/agent.out" >"$dir/lines.txt" && lines_ok=1 || lines_ok=""
say "module lines: $(tail -n 1 "$dir/lines.txt")"
[ -n "$lines_ok" ] || fail "module lines lost or torn: $(head -n 5 "$dir/lines.txt" | tr '\n' ';')"
torn_log=$(grep -c '.=> [A-Za-z-]* \[' "$dir/agent.log" || true)
[ "$torn_log" -eq 0 ] || fail "$torn_log torn lines in the agent's log"
say "agent log: $(wc -l <"$dir/agent.log") lines, $(count_in_log "Checkin Successful") check-ins, $(count_in_log "caused by dead process") restarts, $torn_log torn"

echo
cat "$table"
if [ ${#failures[@]} -gt 0 ]; then
  echo "soak: FAILED (${#failures[@]}):"
  printf '  %s\n' "${failures[@]}"
  exit 1
fi
echo "soak: passed ($count samples)"
