#!/bin/bash
# The checks of scripts/systemd-check, run as a service of the booted root it builds (systemd is PID 1,
# the network is the loopback interface only). /root/check holds the package, the intake simulator, the
# example module's archive and the scenario that offers it. Each check writes a line to
# /root/check/report; /root/check/result says "passed" only when every check passed. The service that
# runs this script powers the root off when it ends.
set -uo pipefail
check=/root/check
report=$check/report
unit=corvantis-base.service
config=/etc/corvantis/agent.ini
datadir=/var/lib/corvantis
: >"$report"
rm -f "$check/result"
failures=0
t0=$(date +%s%N)

say() { printf '[%6.1fs] %s\n' "$(( ($(date +%s%N) - t0) / 1000000 ))e-3" "$*" | tee -a "$report"; }
ok() { say "ok: $*"; }
bad() {
  say "FAILED: $*"
  failures=$((failures + 1))
}
# Prints a block of evidence into the report, indented.
show() { sed 's/^/    /' | tee -a "$report" >/dev/null; }
# Runs "$@" until it succeeds, at most $1 seconds (polling every 0.2 s); its last status otherwise.
within() {
  local limit=$1
  shift
  local end=$(($(date +%s) + limit))
  until "$@"; do
    [ "$(date +%s)" -lt "$end" ] || return 1
    sleep 0.2
  done
}
prop() { systemctl show -P "$1" "$unit"; }
# The unit's journal since the cursor in $1, as "PRIORITY IDENTIFIER MESSAGE" lines.
journal_since() {
  journalctl -u "$unit" --after-cursor="$1" -o export --no-pager 2>/dev/null |
    awk -F= '/^PRIORITY=/ { p = $2 } /^SYSLOG_IDENTIFIER=/ { i = $2 } /^MESSAGE=/ { m = substr($0, 9) }
             /^$/ { if (m != "") print p, i, m; p = ""; i = ""; m = "" }'
}
cursor() { journalctl -n 0 --show-cursor --no-pager 2>/dev/null | sed -n 's/^-- cursor: //p'; }
logged() { journal_since "$begin" | grep -qF -- "$1"; }
processes() { pgrep -a -f '^/usr/lib/corvantis/|^/var/lib/corvantis/' || true; }
# The base program's one child is the agent.
agent_pid() { pgrep -P "$(prop MainPID)" -f corvantis-config | head -n 1 || true; }
module_pid() { pgrep -f "^$datadir/modules/example/" | head -n 1 || true; }
module_runs() { [ -n "$(module_pid)" ]; }
# The intake simulator's status document.
intake_status() {
  exec 3<>"/dev/tcp/127.0.0.1/$port" || return 1
  printf 'GET /status HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3
  cat <&3
  exec 3<&- 3>&-
}
samples() { intake_status 2>/dev/null | sed -n 's/^ *"total": *\([0-9]*\).*/\1/p' | head -n 1; }
samples_arrived() { [ "$(samples)" -gt 0 ] 2>/dev/null; }
healthy() { corvantis-config -status -datadir "$datadir" >/dev/null 2>&1; }

finish() {
  if [ "$failures" -eq 0 ]; then
    say "all checks passed"
    echo passed >"$check/result"
  else
    say "$failures checks failed; the unit's journal:"
    journalctl -u "$unit" -o short-monotonic --no-pager 2>&1 | tail -n 80 | show
    echo failed >"$check/result"
  fi
  exit 0
}

state=$(systemctl is-system-running --wait 2>&1)
say "system $state, systemd $(systemctl --version | head -n 1 | cut -d' ' -f2)"

# The package installs with apt from the file, every dependency being in the root already.
if DEBIAN_FRONTEND=noninteractive apt-get install -y "$check"/corvantis_*.deb >"$check/apt-install.log" 2>&1; then
  ok "apt-get install ./$(basename "$check"/corvantis_*.deb)"
else
  bad "apt-get install"
  show <"$check/apt-install.log"
  finish
fi
version=$(dpkg-query -W -f '${Version}' corvantis)
for program in corvantis-base corvantis-config; do
  where=$(command -v "$program" || true)
  out=$("$program" -version 2>&1)
  if [ "$where" = "/usr/sbin/$program" ] && [[ "$out" == "Corvantis Agent "*" version "* ]]; then
    ok "$program on PATH ($where): $out"
  else
    bad "$program on PATH: '$where' says '$out'"
  fi
done
[[ "$(corvantis-config -version)" == "Corvantis Agent config version $version."* ]] &&
  ok "the package's version $version is the agent's" || bad "package version $version, agent $(corvantis-config -version)"
[ "$(systemctl is-enabled "$unit")" = enabled ] && ok "the unit is enabled by the installation" ||
  bad "the unit is $(systemctl is-enabled "$unit") after the installation"
skipped="corvantis-base.service - Corvantis host agent was skipped because of an unmet condition check (ConditionPathExists=$config)."
if [ "$(prop ActiveState)" = inactive ] && journalctl -u "$unit" -o cat --no-pager | grep -qxF "$skipped"; then
  ok "without a configuration the unit does not run: \"$skipped\""
else
  bad "without a configuration the unit is $(prop ActiveState)"
  journalctl -u "$unit" -o cat --no-pager | show
fi

# The intake simulator, a service of its own on the loopback interface.
systemd-run --quiet --unit=intake-sim -p StandardOutput=journal \
  "$check/bin/corvantis-intake-sim" --scenario "$check/example.json" --root "$check" --port-file /run/intake-sim.port
if within 20 test -s /run/intake-sim.port; then
  port=$(cat /run/intake-sim.port)
  ok "intake simulator listening on 127.0.0.1:$port"
else
  bad "the intake simulator did not start"
  journalctl -u intake-sim --no-pager | show
  finish
fi

# The configuration, as the README has the operator write it: from the example, mode 0600, and the
# EC2 lookup switched off in the unit's environment.
field() { sed -n "s/^ *\"$1\": *\"\\([^\"]*\\)\".*/\\1/p" "$check/example.json" | head -n 1; }
install -D -m 0600 /usr/share/corvantis/agent.ini.example "$config"
sed -i -e "s|^account = .*|account = $(field account)|" -e "s|^apikey = .*|apikey = $(field apiKey)|" \
  -e "s|^intake = .*|intake = http://127.0.0.1:$port/intake|" -e "s|^tags = .*|tags = check:systemd|" "$config"
mkdir -p /etc/systemd/system/$unit.d
printf '[Service]\nEnvironment=AWS_EC2_METADATA_DISABLED=true\n' >/etc/systemd/system/$unit.d/no-ec2.conf
out=$(corvantis-config -config "$config" -check-config 2>&1)
[ $? -eq 0 ] && [ -z "$out" ] && ok "-check-config passes a 0600 configuration silently" ||
  bad "-check-config on the 0600 configuration: $out"

# enable --now returns once the service is running, and systemd counts it started only at READY: the
# base program's first line, logged before it reports readiness, comes before systemd's "Started".
begin=$(cursor)
before=$(date +%s%N)
systemctl enable --now "$unit" >/dev/null 2>&1 || bad "systemctl enable --now failed"
took_ms=$((($(date +%s%N) - before) / 1000000))
if [ "$(prop Type)" = notify ] && [ "$(prop ActiveState)/$(prop SubState)" = active/running ]; then
  ok "systemctl enable --now: active (running) after ${took_ms} ms"
  systemctl status --no-pager "$unit" 2>&1 | head -n 8 | show
else
  # Every later check needs the running service.
  bad "after enable --now: type $(prop Type), $(prop ActiveState)/$(prop SubState)"
  journal_since "$begin" | show
  finish
fi
order=$(journal_since "$begin" | grep -n -e 'Corvantisbase starting base service' -e 'systemd Started corvantis-base.service' |
  cut -d: -f1 | paste -sd' ')
first=${order%% *}
second=${order##* }
if [ -n "$order" ] && [ "$first" != "$second" ] &&
  journal_since "$begin" | sed -n "${first}p" | grep -q 'starting base service'; then
  ok "systemd reported the start only after the base program's first line (readiness by notification)"
else
  bad "the start was not ordered after the base program's first line:"
  journal_since "$begin" | head -n 20 | show
fi

# The agent's lines are the unit's, at their levels' priorities (6 info, 4 warning, 3 error).
if within 30 logged "6 Corvantisconfig New configuration looks good. Updating configuration."; then
  ok "the agent's info lines are in journalctl -u $unit at priority 6 (identifier Corvantisconfig)"
else
  bad "no agent info line at priority 6 in the unit's journal"
  journal_since "$begin" | tail -n 20 | show
fi
exposed="Configuration file $config is readable by other users and holds the API key"
chmod 0644 "$config"
if within 30 logged "4 Corvantisconfig $exposed"; then
  ok "a configuration others may read gives a warning line at priority 4"
else
  bad "no warning at priority 4 for the configuration others may read"
fi
out=$(corvantis-config -config "$config" -check-config 2>&1)
[ "$out" = "$exposed" ] && ok "-check-config says so too" || bad "-check-config on the 0644 file: $out"
chmod 0600 "$config"

# A module runs, and its samples arrive.
if within 60 module_runs && within 60 healthy; then
  ok "module example runs (pid $(module_pid)); -status: healthy"
  corvantis-base -status -datadir "$datadir" 2>&1 | show
else
  bad "module example is not running, or the agent is not healthy"
  corvantis-config -status -datadir "$datadir" 2>&1 | show
fi
within 30 samples_arrived && ok "the module's samples reached the intake ($(samples))" ||
  bad "no samples reached the intake"

# A killed agent: the base program reports it, ends what it left, and starts it again.
main=$(prop MainPID)
agent=$(agent_pid)
module=$(module_pid)
begin=$(cursor)
another_agent() { local p; p=$(agent_pid); [ -n "$p" ] && [ "$p" != "$agent" ]; }
[ -n "$agent" ] && [ -n "$module" ] || bad "no agent ($agent) or module ($module) to kill"
kill -KILL "$agent"
if within 30 another_agent && within 60 healthy; then
  ok "killed agent $agent: the base program (still pid $main) started agent $(agent_pid), healthy again"
else
  bad "the killed agent was not started again"
fi
[ "$(prop MainPID)" = "$main" ] || bad "the base program changed from $main to $(prop MainPID)"
[ -n "$module" ] && ! kill -0 "$module" 2>/dev/null && ok "the dead agent's module $module is gone" ||
  bad "module $module outlived its agent"
logged "3 Corvantisbase Error waiting command signal: killed" &&
  ok "the base program's line on the kill is an error line (priority 3)" || {
  bad "no error line of the base program on the kill"
  journal_since "$begin" | show
}
within 60 module_runs && ok "module example runs again ($(module_pid))" || bad "module example did not come back"

# Restart and stop end the agent and its modules within the base program's grace (35 s), without
# systemd having to kill anything.
for action in restart stop; do
  begin=$(cursor)
  old=$(prop MainPID)
  before=$(date +%s%N)
  systemctl "$action" "$unit"
  took_ms=$((($(date +%s%N) - before) / 1000000))
  if [ "$took_ms" -lt 35000 ]; then ok "systemctl $action took ${took_ms} ms"; else bad "systemctl $action took ${took_ms} ms"; fi
  if journal_since "$begin" | grep -q -e 'SIGKILL' -e 'Killing process'; then
    bad "systemd killed processes at the $action:"
    journal_since "$begin" | grep -e 'SIGKILL' -e 'Killing process' | show
  fi
  [ "$(systemctl show -P Result "$unit")" = success ] || bad "$action: result $(systemctl show -P Result "$unit")"
done
[ "$(prop ActiveState)" = inactive ] && [ -z "$(processes)" ] &&
  ok "after the stop: inactive, nothing of the agent left running" || {
  bad "after the stop: $(prop ActiveState), still running:"
  processes | show
}
[ "$(prop ExecMainStatus)" = 0 ] && ok "the base program exited with status 0" ||
  bad "the base program exited with status $(prop ExecMainStatus)"

# Removal stops the running service and leaves the configuration and the data; purge removes them.
systemctl start "$unit"
within 60 healthy || bad "the service did not come back before the removal"
DEBIAN_FRONTEND=noninteractive apt-get remove -y corvantis >"$check/apt-remove.log" 2>&1 || bad "apt-get remove"
if [ -z "$(processes)" ] && [ ! -e /usr/lib/corvantis ] && [ ! -e /usr/sbin/corvantis-base ] &&
  [ ! -e /usr/lib/systemd/system/$unit ] && [ -f "$config" ] && [ -d "$datadir" ]; then
  ok "apt-get remove: stopped, programs and unit gone, configuration and data directory kept"
else
  bad "after apt-get remove:"
  { processes; ls -ld /usr/lib/corvantis /usr/sbin/corvantis-* /usr/lib/systemd/system/$unit "$config" "$datadir"; } 2>&1 | show
fi
rm -rf /etc/systemd/system/$unit.d
DEBIAN_FRONTEND=noninteractive apt-get purge -y corvantis >"$check/apt-purge.log" 2>&1 || bad "apt-get purge"
left=$( {
  ls -d /etc/corvantis "$datadir" /usr/share/corvantis /usr/share/doc/corvantis 2>/dev/null
  find /etc/systemd /var/lib/systemd /run/systemd/system -name '*corvantis*' ! -name 'corvantis-systemd-check*' 2>/dev/null
  dpkg-query -W -f '${db:Status-Abbrev}\n' corvantis 2>/dev/null | grep -v '^un' | grep -v '^$'
} )
[ -z "$left" ] && ok "apt-get purge: configuration, data directory, unit state and package record gone" || {
  bad "left after apt-get purge:"
  echo "$left" | show
}
systemctl stop intake-sim 2>/dev/null
finish
