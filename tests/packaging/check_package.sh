#!/usr/bin/env bash
# Builds the Debian package from the build tree, checks what it holds, unpacks it into a temporary root
# and runs the base program from there.
#   check_package.sh <build dir>
set -euo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

(cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1) || {
  cat "$tmp/cpack.log"
  exit 1
}
debs=("$tmp"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || {
  echo "expected one package, got: ${debs[*]}"
  exit 1
}
deb=${debs[0]}

contents=$(dpkg-deb --contents "$deb")
for path in ./usr/lib/corvantis/corvantis-base ./usr/lib/corvantis/corvantis-config \
  ./usr/lib/systemd/system/corvantis-base.service ./usr/share/doc/corvantis/agent.ini.example; do
  grep -q " $path\$" <<<"$contents" || {
    echo "missing from the package: $path"
    echo "$contents"
    exit 1
  }
done
for script in postinst prerm postrm; do
  dpkg-deb --info "$deb" "$script" >/dev/null || {
    echo "missing maintainer script: $script"
    exit 1
  }
done

dpkg -x "$deb" "$tmp/root"
version=$("$tmp/root/usr/lib/corvantis/corvantis-base" -version)
case "$version" in
"Corvantis Agent base version 2.0.6."*) echo "package ok: $version" ;;
*)
  echo "unexpected version output: $version"
  exit 1
  ;;
esac
