#!/usr/bin/env bash
# Compiles a file of formats and checks the compiler's verdict on it.
#
#   format_check.sh good|bad COMPILER ROOT BUILD FILE
#
# good: FILE compiles, without a message.
# bad: exactly the lines of FILE that end in "// expect: TEXT" fail to compile,
#   and the compiler's messages about each such line hold its TEXT.
set -euo pipefail
verdict=$1 cxx=$2 root=$3 build=$4 file=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

status=0
# Without source lines in the messages, so that a line's own "expect" comment
# never counts as the compiler's message.
"$cxx" -std=c++23 -fsyntax-only -Wall -Wextra -Wno-unused-parameter -fno-diagnostics-show-caret \
  -fdiagnostics-color=never -I"$root" -I"$build" "$file" >"$work/out" 2>&1 || status=$?

if [ "$verdict" = good ]; then
  if [ "$status" != 0 ] || [ -s "$work/out" ]; then
    echo "FAILED: $file does not compile cleanly (exit $status)"
    cat "$work/out"
    exit 1
  fi
  echo "ok: $file compiles"
  exit 0
fi

if [ "$status" = 0 ]; then
  echo "FAILED: $file compiled"
  exit 1
fi
# Each message line, behind the line of FILE the message it belongs to is about:
# a message starts at "FILE:LINE:COLUMN:" and runs up to the next such start.
awk -v f="$file:" '
  index($0, f) == 1 && substr($0, length(f) + 1) ~ /^[0-9]+:/ {
    line = substr($0, length(f) + 1)
    sub(/:.*/, "", line)
  }
  line != "" { print line "\t" $0 }' "$work/out" >"$work/tagged"

failures=0
expected=0
while IFS= read -r entry; do
  line=${entry%%:*}
  want=${entry##*// expect: }
  expected=$((expected + 1))
  if awk -F'\t' -v n="$line" '$1 == n' "$work/tagged" | grep -qF -- "$want"; then
    echo "ok: line $line fails: $want"
  else
    echo "FAILED: line $line: no message about it holds \"$want\""
    failures=$((failures + 1))
  fi
done < <(grep -n '// expect: ' "$file")

for line in $(cut -f1 "$work/tagged" | sort -un); do
  if ! sed -n "${line}p" "$file" | grep -q '// expect: '; then
    echo "FAILED: line $line fails, and was not expected to:"
    awk -F'\t' -v n="$line" '$1 == n { print $2 }' "$work/tagged"
    failures=$((failures + 1))
  fi
done

if [ "$expected" = 0 ]; then
  echo "FAILED: $file expects no failure"
  exit 1
fi
if [ "$failures" != 0 ]; then
  echo "--- compiler output"
  cat "$work/out"
  exit 1
fi
echo "ok: all $expected lines fail as expected"
