#!/usr/bin/env bash
# Builds the Debian package from the build tree and checks it: lintian finds nothing to say, it carries
# the agent's version (as its changelog does), holds the programs with their links on PATH, the manual
# pages, the unit, the example configuration, copyright and changelog, and maintainer scripts that a
# POSIX shell reads. Unpacked into a temporary root, the programs run through the links, and the base
# program started through a link of its own elsewhere still finds the agent beside its real file.
#   check_package.sh <build dir>
set -euo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() {
  echo "$@"
  exit 1
}

(cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1) || {
  cat "$tmp/cpack.log"
  exit 1
}
debs=("$tmp"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one package, got: ${debs[*]}"
deb=${debs[0]}

contents=$(dpkg-deb --contents "$deb")
for path in ./usr/lib/corvantis/corvantis-base ./usr/lib/corvantis/corvantis-config \
  ./usr/lib/systemd/system/corvantis-base.service ./usr/share/corvantis/agent.ini.example \
  ./usr/share/man/man8/corvantis-base.8.gz ./usr/share/man/man8/corvantis-config.8.gz \
  ./usr/share/doc/corvantis/copyright ./usr/share/doc/corvantis/changelog.gz \
  "./usr/sbin/corvantis-base -> ../lib/corvantis/corvantis-base" \
  "./usr/sbin/corvantis-config -> ../lib/corvantis/corvantis-config"; do
  grep -qF " $path" <<<"$contents" || fail "missing from the package: $path" $'\n' "$contents"
done
for script in postinst prerm postrm; do
  dpkg-deb --info "$deb" "$script" >"$tmp/$script" || fail "missing maintainer script: $script"
  sh -n "$tmp/$script" || fail "maintainer script $script does not parse"
done

# Errors and warnings only; lintian's note that it runs as root is neither. Its own temporary files go
# into ours, which is removed at the end (it leaves some behind).
if command -v lintian >/dev/null; then
  mkdir "$tmp/lintian"
  tags=$(TMPDIR=$tmp/lintian lintian --no-cfg --fail-on none "$deb" 2>/dev/null | grep -E '^[EW]: ' || true)
  [ -z "$tags" ] || fail "lintian: $tags"
else
  fail "lintian is not installed (scripts/install-deps installs it)"
fi

dpkg -x "$deb" "$tmp/root"
package_version=$(dpkg-deb --field "$deb" Version)
agent=$("$tmp/root/usr/sbin/corvantis-config" -version)
[ "$agent" != "${agent#"Corvantis Agent config version $package_version."}" ] ||
  fail "package version $package_version, but the agent says: $agent"
changelog=$(gzip -dc "$tmp/root/usr/share/doc/corvantis/changelog.gz" | head -n1)
[ "$changelog" = "corvantis ($package_version) unstable; urgency=medium" ] ||
  fail "the changelog's latest entry is not version $package_version: $changelog"
base=$("$tmp/root/usr/sbin/corvantis-base" -version)
case "$base" in
"Corvantis Agent base version "*) ;;
*) fail "unexpected version output: $base" ;;
esac

# Through a link with no agent beside it, the base program's configuration check runs the agent
# installed beside the real file, which passes a good configuration.
mkdir "$tmp/elsewhere" "$tmp/data"
ln -s "$tmp/root/usr/sbin/corvantis-base" "$tmp/elsewhere/corvantis-base"
cat >"$tmp/agent.ini" <<'INI'
account = 0123abcd-4567-89ef-0123-456789abcdef
apikey = k3y-for-tests-0123456789xyz
intake = http://127.0.0.1:9/intake
tags = env:test
INI
chmod 0600 "$tmp/agent.ini"
out=$(env -u INVOCATION_ID AWS_EC2_METADATA_DISABLED=true "$tmp/elsewhere/corvantis-base" -log discard \
  -config "$tmp/agent.ini" -datadir "$tmp/data" -check-config 2>&1) || fail "the check through a link failed: $out"
echo "package ok: $package_version, $agent, $base"
