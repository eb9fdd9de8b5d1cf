#!/usr/bin/env bash
# Usage: examples_test.sh SOURCE_DIR PROGRAM_DIR...
# Runs every command example of README.md and docs/*.md that is marked as runnable (a fenced
# block whose info string is "sh runnable"), each block in an empty folder of its own, with the
# programs of this build first on the path under their installed names: an example that a change
# of an option, a message or an exit status breaks fails here, as it would for a reader.
set -u
top=$1
shift
path=
for dir in "$@"; do path="$path$dir:"; done
export PATH="$path$PATH"
export QT_QPA_PLATFORM=offscreen
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

blocks=0 failures=0
for doc in "$top"/README.md "$top"/docs/*.md; do
  [ -f "$doc" ] || continue
  # Each block as its first line's number, a tab, and its text with the lines joined by \001.
  while IFS=$'\t' read -r line text; do
    blocks=$((blocks + 1))
    dir="$work/$blocks"
    mkdir "$dir"
    script=$(printf '%s' "$text" | tr '\001' '\n')
    where="${doc#"$top"/}:$line"
    if ! out=$(cd "$dir" && timeout 120 bash -euo pipefail -c "$script" 2>&1); then
      echo "FAIL: the example at $where:"
      printf '%s\n' "$script" | sed 's/^/    /'
      printf '%s\n' "$out" | tail -n 20 | sed 's/^/  | /'
      failures=$((failures + 1))
    fi
  done < <(awk '
    /^```sh runnable[[:space:]]*$/ { inside = 1; start = FNR + 1; text = ""; next }
    inside && /^```[[:space:]]*$/ { inside = 0; print start "\t" text; next }
    inside { text = (text == "" ? $0 : text "\001" $0) }
  ' "$doc")
done

echo "$blocks runnable examples, $failures failed"
[ "$blocks" -gt 0 ] || { echo "FAIL: no runnable example found under $top"; exit 1; }
[ "$failures" -eq 0 ]
