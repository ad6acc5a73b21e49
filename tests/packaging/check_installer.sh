#!/usr/bin/env bash
# Installs and uninstalls the Windows setup program in silent mode in the suite's Wine prefix, as an
# operator would, and checks what each step leaves:
#   1. "setup /S": both programs under C:\Program Files\Corvantis, the example and the data directory
#      under C:\ProgramData\Corvantis, no agent.ini; the service corvantis-base registered (automatic,
#      its command line, its display name), its event sources and the Add or Remove Programs entry; the
#      service running, and its base program running the installed agent (which, without a
#      configuration, ends at once and is started again: nothing reaches the network).
#   2. "uninstall /S _?=<folder>" (the uninstaller runs in place and returns when it is done): the
#      service, the programs, the example, the entries gone, nothing of it running; the operator's
#      agent.ini and the data directory kept. In place, the uninstaller cannot remove itself: this
#      script does.
#   3. "setup /S" again: the kept agent.ini untouched; once more over the running service (an
#      upgrade): the service stopped for it and running again.
#   4. "uninstall /S /PURGE" the ordinary way: it copies itself to the temporary directory and returns
#      at once; once that copy has ended, the programs' folder and C:\ProgramData\Corvantis are gone.
# A service lives only while the Wine server does: the suite's runner (scripts/test windows) keeps one
# up for the prefix (wineserver -p). Wine's sc has no "qc": the registration is read from the registry,
# where the service manager keeps it.
#   check_installer.sh <setup program> <folder of the programs it packs> <example it packs>
set -euo pipefail
setup=$1
packed=$2
example=$3
root="$(cd "$(dirname "$0")/../.." && pwd)"
: "${WINEPREFIX:?names the Wine prefix of the suite}"
programs="$WINEPREFIX/drive_c/Program Files/Corvantis"
configDir="$WINEPREFIX/drive_c/ProgramData/Corvantis"
wineTmp="$WINEPREFIX/drive_c/users/$(id -un)/Temp"
service=corvantis-base
uninstallKey='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Corvantis'
serviceKey="HKLM\\System\\CurrentControlSet\\Services\\$service"
eventKey='HKLM\System\CurrentControlSet\Services\EventLog\Application'
tmp=$(mktemp -d)

fail() {
  echo "FAIL: $*"
  exit 1
}
wine() { "$root/scripts/wine-run" "$@" </dev/null 2>&1 | tr -d '\r'; }
# Polls `condition` (a command) every 0.1 s for at most `tenths` tenths of a second.
within() {
  local tenths=$1
  shift
  for ((i = 0; i < tenths; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  "$@"
}

# The Wine processes of this prefix running a program from the installation (or the uninstaller's copy
# of itself), as "pid command line" lines.
ours() {
  local p cmd
  for p in /proc/[0-9]*; do
    cmd=$(tr '\0' ' ' 2>/dev/null <"$p/cmdline") || continue
    case "$cmd" in
      *'\Corvantis\corvantis-'* | *'\Corvantis\uninstall.exe'* | *'~nsu'*'.tmp\'*) ;;
      *) continue ;;
    esac
    tr '\0' '\n' 2>/dev/null <"$p/environ" | grep -qxF "WINEPREFIX=$WINEPREFIX" || continue
    echo "${p#/proc/} $cmd"
  done
}
nothingRuns() { [ -z "$(ours)" ]; }

state() { wine sc query "$service" | sed -n 's/^ *STATE *: *\([0-9]*\).*/\1/p'; }
running() { [ "$(state)" = 4 ]; }
stoppedOrGone() { [[ "$(state)" =~ ^1?$ ]]; }
# The service manager's view: a deleted service stays until nothing holds it open.
registered() { wine sc query "$service" >/dev/null; }
regValue() { wine reg query "$1" /v "$2" | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"; }

# The base program's own account of the agent it started: its state file in the data directory.
baseState() { cat "$configDir/data/base-state.json" 2>/dev/null || true; }
baseRunsInstalledAgent() {
  baseState | grep -qF '"agentExecutable":"C:\\Program Files\\Corvantis\\corvantis-config.exe"'
}
basePid() { baseState | sed -n 's/.*"pid":\([0-9]*\).*/\1/p'; }

# Whatever an earlier, interrupted run left in the prefix, and what this one leaves.
cleanUp() {
  if registered 2>/dev/null; then
    wine sc stop "$service" >/dev/null || true
    within 700 stoppedOrGone || true
    wine sc delete "$service" >/dev/null || true
  fi
  wine reg delete "$uninstallKey" /f >/dev/null || true
  for source in Corvantisbase Corvantisconfig; do wine reg delete "$eventKey\\$source" /f >/dev/null || true; done
  rm -rf --one-file-system "$programs" "$configDir" "$wineTmp"/~nsu*.tmp "$tmp"
}
trap cleanUp EXIT
cleanUp
mkdir -p "$tmp"

install() {
  local out rc=0
  out=$(wine "$setup" /S) || rc=$?
  [ "$rc" -eq 0 ] || fail "the setup program failed with status $rc: $out"
}

# Step 1.
start=$(date +%s%N)
install
echo "installed in $((($(date +%s%N) - start) / 1000000)) ms"
for program in corvantis-base.exe corvantis-config.exe; do
  cmp -s "$packed/$program" "$programs/$program" || fail "not installed as built: $programs/$program"
done
[ -f "$programs/uninstall.exe" ] || fail "no uninstaller in $programs"
cmp -s "$example" "$configDir/agent.ini.example" || fail "not installed: $configDir/agent.ini.example"
[ -d "$configDir/data" ] || fail "no data directory $configDir/data"
[ ! -e "$configDir/agent.ini" ] || fail "the setup program wrote a configuration"

want_image='"C:\Program Files\Corvantis\corvantis-base.exe" -config "C:\ProgramData\Corvantis\agent.ini" -datadir "C:\ProgramData\Corvantis\data" -log eventlog'
for check in "ImagePath|$want_image" "Start|0x2" "Type|0x10" "DisplayName|Corvantis host agent" \
  "ObjectName|LocalSystem"; do
  name=${check%%|*}
  want=${check#*|}
  got=$(regValue "$serviceKey" "$name")
  [ "$got" = "$want" ] || fail "service $name: got [$got], want [$want]"
done
version=$(sed -n 's/^inline constexpr std::string_view Version = "\([0-9.]*\)";$/\1/p' \
  "$root/src/tessary/versions/versions.h")
for check in "DisplayName|Corvantis host agent" "DisplayVersion|$version" "Publisher|Corvantis" \
  "InstallLocation|C:\Program Files\Corvantis" "UninstallString|\"C:\Program Files\Corvantis\uninstall.exe\"" \
  "QuietUninstallString|\"C:\Program Files\Corvantis\uninstall.exe\" /S"; do
  name=${check%%|*}
  want=${check#*|}
  got=$(regValue "$uninstallKey" "$name")
  [ "$got" = "$want" ] || fail "Add or Remove Programs entry $name: got [$got], want [$want]"
done
for source in Corvantisbase Corvantisconfig; do
  got=$(regValue "$eventKey\\$source" EventMessageFile)
  want='%SystemRoot%\Microsoft.NET\Framework64\v4.0.30319\EventLogMessages.dll'
  [ "$got" = "$want" ] || fail "event source $source: got [$got], want [$want]"
done

within 100 running || fail "the service does not run: $(wine sc query "$service")"
within 100 baseRunsInstalledAgent || fail "the service's base program has not started the installed agent: $(baseState)"
firstPid=$(basePid)
echo "the service runs: base program pid $firstPid"
grep -q "corvantis-base.exe" <<<"$(ours)" || fail "no base program running: $(ours)"

# Step 2.
printf '# the operator'"'"'s configuration\r\n' >"$configDir/agent.ini"
cp "$configDir/agent.ini" "$tmp/agent.ini"
# _?= must be the last argument and unquoted, spaces and all: only a command line passed as it stands
# keeps it so (a batch file's).
printf '@"C:\\Program Files\\Corvantis\\uninstall.exe" /S _?=C:\\Program Files\\Corvantis\r\n' >"$tmp/uninstall.bat"
start=$(date +%s%N)
bat="Z:$(tr / '\\' <<<"$tmp/uninstall.bat")"
out=$(wine cmd /c "$bat") || fail "the uninstaller failed: $out"
echo "uninstalled in place in $((($(date +%s%N) - start) / 1000000)) ms"
! registered || fail "the service is still registered: $(wine sc query "$service")"
nothingRuns || fail "left running after the uninstall: $(ours)"
left=$(find "$programs" -mindepth 1 -printf '%f\n')
[ "$left" = uninstall.exe ] || fail "left in $programs: $left"
rm -f "$programs/uninstall.exe" && rmdir "$programs"
[ ! -e "$configDir/agent.ini.example" ] || fail "the example is left"
cmp -s "$tmp/agent.ini" "$configDir/agent.ini" || fail "the operator's agent.ini is not kept"
[ -d "$configDir/data" ] || fail "the data directory is not kept"
! wine reg query "$uninstallKey" >/dev/null || fail "the Add or Remove Programs entry is left"
for source in Corvantisbase Corvantisconfig; do
  ! wine reg query "$eventKey\\$source" >/dev/null || fail "the event source $source is left"
done

# Step 3.
install
cmp -s "$tmp/agent.ini" "$configDir/agent.ini" || fail "the setup program changed the operator's agent.ini"
within 100 running || fail "the reinstalled service does not run: $(wine sc query "$service")"
within 100 baseRunsInstalledAgent || fail "the reinstalled service runs no agent: $(baseState)"
firstPid=$(basePid)
install
within 100 running || fail "the upgraded service does not run: $(wine sc query "$service")"
upgraded() { baseRunsInstalledAgent && [ "$(basePid)" != "$firstPid" ]; }
within 100 upgraded || fail "the upgrade did not restart the service: base program pid $(basePid), before $firstPid"
echo "upgraded: base program pid $firstPid, then $(basePid)"

# Step 4.
start=$(date +%s%N)
out=$(wine "C:\\Program Files\\Corvantis\\uninstall.exe" /S /PURGE) || fail "the uninstaller failed: $out"
gone() { [ ! -e "$programs" ] && [ ! -e "$configDir" ] && nothingRuns; }
within 300 gone || fail "after the uninstall with /PURGE: $(ls -A "$programs" "$configDir" 2>&1), running: $(ours)"
echo "uninstalled with /PURGE in $((($(date +%s%N) - start) / 1000000)) ms"
! registered || fail "the service is still registered after /PURGE"
! wine reg query "$uninstallKey" >/dev/null || fail "the Add or Remove Programs entry is left after /PURGE"
# The copy in the temporary directory is deleted when Windows next starts, which a Wine prefix never does.
copies=("$wineTmp"/~nsu*.tmp)
[ -e "${copies[0]}" ] || fail "the uninstaller did not run from a copy in $wineTmp"
echo "installer checks passed"
