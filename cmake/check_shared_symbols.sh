#!/bin/sh
# check_shared_symbols.sh <program> <library>...
#   Fails when the program defines a symbol that one of the shared libraries it loads also defines
#   or calls, and does not export it: the library would then bind to a copy of its own (a second
#   logger, a second main loop). Names are compared as nm prints them, versions included.
set -eu
program=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
nm --defined-only --extern-only "$program" | awk 'NF == 3 { print $3 }' | sort -u >"$work/defined"
nm -D --defined-only "$program" | awk 'NF == 3 { print $3 }' | sort -u >"$work/exported"
for library in "$@"; do
  nm -D "$library" | awk '{ print $NF }'
done | sort -u >"$work/shared"
comm -12 "$work/defined" "$work/shared" | comm -23 - "$work/exported" >"$work/missing"
if [ -s "$work/missing" ]; then
  echo "$program does not export $(wc -l <"$work/missing") symbol(s) its libraries share, e.g.:" >&2
  head -n 10 "$work/missing" >&2
  exit 1
fi
