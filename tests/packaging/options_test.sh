#!/usr/bin/env bash
# Usage: options_test.sh VERSION PROGRAM MAN_SOURCE COMPLETION
# Checks that PROGRAM prints its name and VERSION for --version, ends a bad command line with
# status 2, and that its --help, its man page and its bash completion name the same long options:
# an option added to the program and forgotten in the other two, or one that is gone, fails here.
set -u
version=$1 program=$2 man_source=$3 completion=$4
name=$(basename "$program")
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

out=$("$program" --version)
status=$?
[ "$status" -eq 0 ] || fail "$name --version exited with $status"
[ "$out" = "$name $version" ] || fail "$name --version printed '$out', not '$name $version'"

# A bad command line ends with status 2: an unknown option, and the first option that takes a
# value given none.
"$program" --no-such-option >/dev/null 2>&1
status=$?
[ "$status" -eq 2 ] || fail "$name --no-such-option exited with $status, not 2"
with_value=$("$program" --help | grep -m 1 -oE '^[[:space:]]+--[a-z0-9-]+ [A-Z]' | awk '{ print $1 }')
if [ -n "$with_value" ]; then
  "$program" "$with_value" >/dev/null 2>&1
  status=$?
  [ "$status" -eq 2 ] || fail "$name $with_value without its value exited with $status, not 2"
fi

# The options a line of --help introduces: those before its description, which starts after a
# run of two spaces (or on the next line).
help=$("$program" --help) || fail "$name --help failed"
from_help=$(printf '%s\n' "$help" | grep -E '^[[:space:]]+-' | sed -E 's/^[[:space:]]+//; s/  .*//' |
  grep -oE -- '--[a-z0-9][a-z0-9-]*' | sort -u)
[ -n "$from_help" ] || fail "no options found in $name --help"

# The options the man page describes: the terms of its option list, in bold.
from_man=$(grep -E '^\*-' "$man_source" | grep -oE -- '\*--[a-z0-9][a-z0-9-]*\*' | tr -d '*' |
  sort -u)

# The options the completion offers for a lone "-".
from_completion=$(
  # shellcheck source=/dev/null
  source /usr/share/bash-completion/bash_completion
  # shellcheck source=/dev/null
  source "$completion"
  COMP_WORDS=("$name" -) COMP_CWORD=1 COMP_LINE="$name -" COMP_POINT=${#COMP_LINE}
  fn=$(complete -p "$name" | awk '{ print $3 }')
  "$fn" "$name" - "$name"
  printf '%s\n' "${COMPREPLY[@]}" | grep -E -- '^--' | sort -u
)

compare() {
  local what=$1 list=$2 missing
  missing=$(comm -23 <(printf '%s\n' "$from_help") <(printf '%s\n' "$list"))
  [ -z "$missing" ] || fail "$what lacks what $name --help lists:" "$(xargs <<<"$missing")"
  missing=$(comm -13 <(printf '%s\n' "$from_help") <(printf '%s\n' "$list"))
  [ -z "$missing" ] || fail "$what has what $name --help does not list:" "$(xargs <<<"$missing")"
}
compare "the man page $(basename "$man_source")" "$from_man"
compare "the bash completion" "$from_completion"

[ "$failures" -eq 0 ] || exit 1
echo "$name: $(wc -l <<<"$from_help") options; --help, man page and completion agree"
