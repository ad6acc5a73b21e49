#!/usr/bin/env bash
# The manual pages against the programs: each page renders without a warning, has the sections an
# operator looks for, carries the agent's version and a valid date, lists under OPTIONS exactly the flags of the
# program's usage listing (-h), in its order, with its value types and help texts, and names only those
# flags where its synopsis and examples run the program.
#   check_manpages.sh <page dir> <corvantis-base> <corvantis-config>
set -euo pipefail
pages=$1
shift
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0
fail() {
  echo "$page: $*"
  failed=1
}

# "name|type|help" per flag, from a usage listing.
usage_flags() {
  awk 'NR > 1 && /^  -/ { if (f != "") print f "|" t "|" h; f = $1; t = (NF > 1) ? $2 : ""; h = ""; next }
       /^    \t/ { sub(/^    \t/, ""); h = $0 }
       END { if (f != "") print f "|" t "|" h }'
}
# The same from the rendered OPTIONS section: a tag line at the section's indent ("-log string", with
# the help after two spaces when the tag is short), then the help at the deeper indent.
page_flags() {
  awk '/^[A-Z]/ { in_options = ($0 == "OPTIONS"); next }
       !in_options { next }
       /^       -/ {
         if (f != "") print f "|" t "|" h
         line = substr($0, 8); tag = line; h = ""
         if (match(line, /   */)) { tag = substr(line, 1, RSTART - 1); h = substr(line, RSTART + RLENGTH) }
         n = split(tag, parts, " "); f = parts[1]; t = (n > 1) ? parts[2] : ""
         next
       }
       /^              [^ ]/ && f != "" { s = substr($0, 15); h = (h == "") ? s : h " " s; next }
       /^       [^ -]/ { if (f != "") print f "|" t "|" h; f = "" }
       END { if (f != "") print f "|" t "|" h }'
}

# The pages carry the package's version, which is the agent's.
version=$("${2:?}" -version | sed -n 's/^Corvantis Agent config version \([0-9]*\.[0-9]*\.[0-9]*\)\..*/\1/p')
[ -n "$version" ] || { echo "$2 -version names no version"; exit 1; }

for program in "$@"; do
  name=$(basename "$program")
  page=$pages/$name.8
  [ -f "$page" ] || { echo "$page: missing"; failed=1; continue; }
  rc=0
  "$program" -h 2>"$tmp/usage" >/dev/null || rc=$?
  [ "$rc" -eq 2 ] || fail "$program -h exited $rc"
  usage_flags <"$tmp/usage" >"$tmp/want"
  [ -s "$tmp/want" ] || fail "no flags in the usage listing of $program"

  # A line per paragraph, in plain ASCII.
  LC_ALL=C MANWIDTH=2000 man --warnings -l "$page" >"$tmp/page" 2>"$tmp/warnings" || fail "man failed"
  [ ! -s "$tmp/warnings" ] || fail "warnings: $(cat "$tmp/warnings")"
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" FILES ENVIRONMENT EXAMPLES "SEE ALSO"; do
    grep -qx "$section" "$tmp/page" || fail "no $section section"
  done
  grep -q "corvantis $version" "$tmp/page" || fail "does not carry version $version"
  date=$(sed -n 's/^\.TH [^ ]* 8 "\([^"]*\)".*/\1/p' "$page")
  [ -n "$date" ] && [ "$(date -u -d "$date" +%F 2>/dev/null)" = "$date" ] || fail "no valid date on its title line: '$date'"

  page_flags <"$tmp/page" >"$tmp/got"
  diff -u "$tmp/want" "$tmp/got" >"$tmp/diff" || fail "OPTIONS differ from $name -h:"$'\n'"$(cat "$tmp/diff")"

  # Where the synopsis and the examples run the program, every dashed word after its name is one of
  # its flags (brackets and alternatives taken apart; a line ending in a backslash goes on).
  cut -d'|' -f1 "$tmp/want" >"$tmp/names"
  awk '/^[A-Z]/ { keep = ($0 == "SYNOPSIS" || $0 == "EXAMPLES"); next } keep' "$tmp/page" |
    sed -e ':a' -e '/\\$/N; s/\\\n//; ta' |
    grep -o "$name .*" | sed "s/^$name //" | tr '[]|' '   ' | tr -s ' ' '\n' | grep '^-' | sort -u >"$tmp/used" || true
  [ -s "$tmp/used" ] || fail "the synopsis and examples name no flags"
  while read -r flag; do
    grep -qxF -- "$flag" "$tmp/names" || fail "names $flag, which $name does not have"
  done <"$tmp/used"
done
[ "$failed" -eq 0 ] && echo "manual pages ok: $*"
exit "$failed"
