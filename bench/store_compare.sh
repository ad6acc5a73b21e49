#!/usr/bin/env bash
# Module store throughput beside the standard tools, on one machine, in one run:
#   1. builds a module archive of 200 MiB of content (half random, half compressible) with a manifest,
#   2. serves it from 127.0.0.1 with a small static HTTP server,
#   3. times store_download (download + MD5 + unpack through our code) and reports its peak memory,
#   4. times `curl -o` + `md5sum` + `tar xzf` of the same archive (one step after the other),
#   5. times the streaming pipeline `curl | tee >(md5sum) | tar xz` (all three at once),
#   6. times the in-process limits over the same archive from memory: MD5 alone and inflate alone,
#   7. prints a table of the times and the ratio of ours to each. Every figure runs REPEAT times
#      (default 3); the best time of each counts.
# HALF_MIB (default 100) sets the size of each half of the content.
#
#   bench/store_compare.sh [build dir]     (default build/release; needs the store_download target)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/release}"
# The peers run the curl command-line tool, which the build itself does not need.
command -v curl >/dev/null || apt-get install -y --no-install-recommends curl >/dev/null ||
  { apt-get update >/dev/null && apt-get install -y --no-install-recommends curl >/dev/null; }
bin="$build/bench/store_download"
repeat="${REPEAT:-3}"
half_mib="${HALF_MIB:-100}"
[ -x "$bin" ] || { echo "missing $bin: cmake --build $build --target store_download" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/store-bench-XXXXXX")"
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "building the archive in $work"
python3 - "$work" "$half_mib" <<'PY'
import gzip, io, os, sys, tarfile
work = sys.argv[1]
half = int(sys.argv[2]) * 1024 * 1024
src = os.path.join(work, "src")
os.makedirs(os.path.join(src, "bin"))
with open(os.path.join(src, "manifest.json"), "w") as f:
    f.write('{"module":"bench","version":"1.0","os":"linux","arch":"amd64","exe":"bin/bench"}')
with open(os.path.join(src, "bin", "bench"), "wb") as f:
    f.write(os.urandom(half))
line = b"timestamp=2026-12-15T01:43:23Z level=info module=bench message=\"sample %08d\"\n"
with open(os.path.join(src, "data.log"), "wb") as f:
    written, i = 0, 0
    while written < half:
        chunk = b"".join(line % (i + k) for k in range(1000))
        chunk = chunk[: half - written]
        f.write(chunk)
        written += len(chunk)
        i += 1000
with open(os.path.join(work, "module.tgz"), "wb") as raw:
    with gzip.GzipFile(fileobj=raw, mode="wb", compresslevel=6, mtime=0) as gz:
        with tarfile.open(fileobj=gz, mode="w|", format=tarfile.PAX_FORMAT) as tar:
            for name in ("manifest.json", "bin", "bin/bench", "data.log"):
                tar.add(os.path.join(src, name), arcname=name, recursive=False)
PY
rm -rf "$work/src"
hash="$(md5sum "$work/module.tgz" | cut -d' ' -f1)"
echo "archive $(stat -c %s "$work/module.tgz") bytes, md5 $hash"

mkdir -p "$work/www"
mv "$work/module.tgz" "$work/www/module.tgz"
python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$work/www" >"$work/server.log" 2>&1 &
server_pid=$!
port=""
for _ in $(seq 1 100); do
  port="$(sed -n 's/.*port \([0-9]*\).*/\1/p' "$work/server.log" | head -1)"
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "server did not start" >&2; exit 1; }
url="http://127.0.0.1:$port/module.tgz"

now() { date +%s.%N; }
best_ours="" best_tools="" best_stream="" best_md5="" best_inflate="" rss=""
better() { [ -z "$2" ] || (( $(echo "$1 < $2" | bc -l) )); }
for i in $(seq 1 "$repeat"); do
  rm -rf "$work/data" "$work/tools"
  out="$("$bin" "$work/data" "$url" "$hash" 2>"$work/ours.log")"
  secs="$(sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' <<<"$out")"
  kib="$(sed -n 's/.*peak_rss_kib=\([0-9]*\).*/\1/p' <<<"$out")"
  [ -n "$secs" ] || { cat "$work/ours.log" >&2; exit 1; }

  mkdir -p "$work/tools"
  t0="$(now)"
  curl -s -o "$work/tools/module.tgz" "$url"
  [ "$(md5sum "$work/tools/module.tgz" | cut -d' ' -f1)" = "$hash" ]
  tar xzf "$work/tools/module.tgz" -C "$work/tools"
  t1="$(now)"
  tools="$(echo "$t1 - $t0" | bc -l)"
  cmp "$work/data/modules/bench/1.0/extracted/data.log" "$work/tools/data.log"
  cmp "$work/data/modules/bench/1.0/extracted/bin/bench" "$work/tools/bin/bench"


  rm -rf "$work/stream"
  mkdir -p "$work/stream"
  t0="$(now)"
  curl -s "$url" | tee >(md5sum | cut -d' ' -f1 >"$work/stream.md5") | tar xz -C "$work/stream"
  # The digest is ready once md5sum has read the end of the stream; wait for it as part of the time.
  while [ ! -s "$work/stream.md5" ]; do sleep 0.001; done
  t1="$(now)"
  stream="$(echo "$t1 - $t0" | bc -l)"
  [ "$(cat "$work/stream.md5")" = "$hash" ]
  rm -f "$work/stream.md5"
  cmp "$work/data/modules/bench/1.0/extracted/data.log" "$work/stream/data.log"

  lim="$("$bin" --limits "$work/www/module.tgz")"
  md5s="$(sed -n 's/.*md5_seconds=\([0-9.]*\).*/\1/p' <<<"$lim")"
  inflates="$(sed -n 's/.*inflate_seconds=\([0-9.]*\).*/\1/p' <<<"$lim")"

  printf 'run %d: ours %.3fs (peak RSS %d KiB), curl+md5sum+tar %.3fs, curl|tee md5sum|tar %.3fs, MD5 alone %.3fs, inflate alone %.3fs\n' \
    "$i" "$secs" "$kib" "$tools" "$stream" "$md5s" "$inflates"
  better "$secs" "$best_ours" && best_ours="$secs"
  better "$tools" "$best_tools" && best_tools="$tools"
  better "$stream" "$best_stream" && best_stream="$stream"
  better "$md5s" "$best_md5" && best_md5="$md5s"
  better "$inflates" "$best_inflate" && best_inflate="$inflates"
  if [ -z "$rss" ] || (( kib > rss )); then rss="$kib"; fi
done
ratio() { echo "$best_ours / $1" | bc -l; }
echo
echo "| download + verify + unpack, $(stat -c %s "$work/www/module.tgz") byte archive | best of $repeat (s) | ours / it |"
echo "|---|---|---|"
printf '| ours (store_download, peak RSS %.1f MiB) | %.3f | 1.00 |\n' "$(echo "$rss / 1024" | bc -l)" "$best_ours"
printf '| curl -o, then md5sum, then tar xzf | %.3f | %.2f |\n' "$best_tools" "$(ratio "$best_tools")"
printf '| curl \\| tee >(md5sum) \\| tar xz (streaming) | %.3f | %.2f |\n' "$best_stream" "$(ratio "$best_stream")"
printf '| in-process limit: MD5 alone, from memory | %.3f | %.2f |\n' "$best_md5" "$(ratio "$best_md5")"
printf '| in-process limit: inflate alone, from memory | %.3f | %.2f |\n' "$best_inflate" "$(ratio "$best_inflate")"
printf '| in-process limit: MD5 + inflate, one after the other | %.3f | %.2f |\n' \
  "$(echo "$best_md5 + $best_inflate" | bc -l)" "$(ratio "$(echo "$best_md5 + $best_inflate" | bc -l)")"
echo
echo "Machine: $(nproc) cores, $(sed -n 's/^model name\t*: //p' /proc/cpuinfo | head -n 1); load average $(cut -d' ' -f1-3 /proc/loadavg)."
