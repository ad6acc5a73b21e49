#!/usr/bin/env bash
# Builds the gzip+tar fuzz target with AddressSanitizer+UBSan and runs it for SECONDS (default 600).
#
# clang 14 (the fuzz preset's "clang") cannot compile this tree's std::expected from libstdc++ 12, and
# clang 16 reports an older concepts level than libstdc++'s <expected> asks for although it implements
# what that header needs; the build therefore uses clang-16 and raises the reported level.
#
#   src/tessary/overlord/fuzz/run_tgz_fuzz.sh [build dir]    (default build/fuzz-tgz)
set -euo pipefail
cd "$(dirname "$0")/../../../.."
build="${1:-build/fuzz-tgz}"
seconds="${SECONDS_TO_RUN:-600}"
cmake --preset fuzz -B "$build" -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCORVANTIS_SANITIZE=address \
  "-DCMAKE_CXX_FLAGS=-Wno-builtin-macro-redefined -Wno-macro-redefined -D__cpp_concepts=202002L" >/dev/null
cmake --build "$build" --target tgz_fuzz -j2
corpus="$build/tgz-corpus"
mkdir -p "$corpus"
# Seeds: small archives in the GNU and pax layouts, bare and gzip-compressed.
python3 - "$corpus" <<'PY'
import gzip, io, sys, tarfile
out = sys.argv[1]
for fmt, name in ((tarfile.GNU_FORMAT, "gnu"), (tarfile.PAX_FORMAT, "pax"), (tarfile.USTAR_FORMAT, "ustar")):
    b = io.BytesIO()
    with tarfile.open(fileobj=b, mode="w", format=fmt) as t:
        def add(n, data=b"", typ=tarfile.REGTYPE, link=""):
            ti = tarfile.TarInfo(n)
            ti.type, ti.linkname = typ, link
            ti.size = len(data) if typ == tarfile.REGTYPE else 0
            t.addfile(ti, io.BytesIO(data) if data else None)
        add("manifest.json", b'{"os":"linux","arch":"amd64","exe":"bin/m"}')
        add("bin/", typ=tarfile.DIRTYPE)
        add("bin/m", b"#!/bin/sh\n")
        add("d" * 40 + "/" + "l" * 90, b"x")
        add("link", typ=tarfile.SYMTYPE, link="t" * 90)
        add("../escape", b"e")
    open(f"{out}/{name}.tar", "wb").write(b.getvalue())
    open(f"{out}/{name}.tgz", "wb").write(gzip.compress(b.getvalue(), mtime=0))
PY
"$build/src/tessary/overlord/tgz_fuzz" -max_total_time="$seconds" -max_len=12288 -timeout=10 \
  -rss_limit_mb=2048 -print_final_stats=1 "$corpus"
