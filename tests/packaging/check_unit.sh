#!/usr/bin/env bash
# Checks the systemd unit: systemd-analyze verify finds nothing to say about it (with ExecStart pointed
# at a tree installed from the build into a temporary root, since verify requires the program to exist),
# and it keeps the settings the base program relies on.
#   check_unit.sh <build dir> <unit file>
set -euo pipefail
build=$1
unit=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cmake --install "$build" --prefix "$tmp/root/usr" >/dev/null
mkdir "$tmp/unit"
sed "s#/usr/lib/corvantis/#$tmp/root/usr/lib/corvantis/#" "$unit" >"$tmp/unit/corvantis-base.service"
# verify returns success on settings it ignores: any diagnostic at all fails the check.
out=$(systemd-analyze verify --man=no "$tmp/unit/corvantis-base.service" 2>&1) || {
  echo "$out"
  exit 1
}
if [ -n "$out" ]; then
  echo "systemd-analyze verify: $out"
  exit 1
fi

for line in Type=notify Restart=always KillMode=mixed TimeoutStopSec=60 LimitNOFILE=65536 NoNewPrivileges=yes ProtectSystem=full \
  ProtectHome=read-only PrivateTmp=yes StateDirectory=corvantis ConfigurationDirectory=corvantis \
  "ExecStart=/usr/lib/corvantis/corvantis-base -config /etc/corvantis/agent.ini -datadir /var/lib/corvantis -log eventlog"; do
  grep -qxF "$line" "$unit" || {
    echo "missing from the unit: $line"
    exit 1
  }
done
# The stop time-out must leave the base program its 35 s grace for the agent.
timeout=$(sed -n 's/^TimeoutStopSec=//p' "$unit")
[ "$timeout" -gt 35 ] || {
  echo "TimeoutStopSec=$timeout is not above the agent's stop grace of 35 s"
  exit 1
}
echo "unit ok"
