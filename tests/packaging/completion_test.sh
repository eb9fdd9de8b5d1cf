#!/usr/bin/env bash
# Usage: completion_test.sh COMPLETION [IQTONE]
# Completes command lines with the bash completion and compares the words offered with those
# expected. The words of each line are given as bash splits them (at '=' and ':'). Without IQTONE
# the device names come from a stand-in program that lists ALSA-like names; with it, from the
# real program's --list-devices against the sound server of $PULSE_SERVER, whose sink
# $IQTONE_TEST_SINK must be offered.
set -u
completion=$1
iqtone=${2:-}
# shellcheck source=/dev/null
source /usr/share/bash-completion/bash_completion
# shellcheck source=/dev/null
source "$completion"
failures=0

# complete_line WORD... : the completion's words for the last WORD, sorted, on one line.
complete_line() {
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMP_LINE=$(printf '%s' "$@")
  COMP_POINT=${#COMP_LINE}
  local fn
  fn=$(complete -p "$(basename "$1")" | awk '{ print $3 }')
  COMPREPLY=()
  "$fn" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | xargs
}

# expect "EXPECTED WORDS" WORD... : the completion offers exactly the expected words.
expect() {
  local expected=$1
  shift
  local got
  got=$(complete_line "$@")
  if [ "$got" != "$expected" ]; then
    echo "FAIL: [$*] offered '$got', expected '$expected'"
    failures=$((failures + 1))
    return 1
  fi
}

if [ -z "$iqtone" ]; then
  # Each program's value lists, after the option and after "--option=".
  expect "f32 s16 s24 s32" iqtone-render --format ''
  expect "s24" iqtone-render --format = s2
  expect "176400 192000" iqtone-render --rate 1
  expect "none tpdf" iqtone-render --precise --dither ''
  expect "" iqtone-render --f1 ''
  expect "--delay --delay-us" iqtone-render --del
  expect "--level1 --level2" iqtone-render --precise --lev
  expect "f32 s16 s24 s32" iqtone-analyze --raw --format ''
  expect "8000" iqtone-analyze --rate 80
  expect "--rate --raw" iqtone-analyze --ra
  expect "--bench" iqtone --be
  expect "rx tx" iqtone-correct --direction ''
  expect "f32 s16 s24 s32" iqtone-correct --output-format ''
  expect "--output --output-format" iqtone-correct --out
  expect "--virtual" iqtone-correct --vi
  # A file name for -o: a WAV file, a folder, or - for standard output.
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  mkdir "$scratch/sub"
  touch "$scratch/a.wav" "$scratch/b.txt"
  expect "$scratch/a.wav $scratch/sub" iqtone-render -o "$scratch/"
  (cd "$scratch/sub" && expect "-" iqtone-render --output '') || failures=$((failures + 1))
  # Device names as the program lists them, ALSA's with a colon inside.
  # shellcheck disable=SC2016
  printf '%s\n' '#!/bin/sh' '[ "$1" = --list-devices ] || exit 2' \
    'echo "default                          System default"' \
    'echo "hw:1,0                           USB Audio, USB Audio"' \
    'echo "hw:1,1                           USB Audio, USB Audio #1"' >"$scratch/iqtone"
  chmod +x "$scratch/iqtone"
  expect "default hw:1,0 hw:1,1" "$scratch/iqtone" --device ''
  expect "1,0 1,1" "$scratch/iqtone" --device hw : 1,
else
  sink=${IQTONE_TEST_SINK:?}
  got=$(complete_line "$iqtone" --device '')
  for name in default "$sink"; do
    if [[ " $got " != *" $name "* ]]; then
      echo "FAIL: --device offered '$got', without '$name'"
      failures=$((failures + 1))
    fi
  done
fi

[ "$failures" -eq 0 ] || exit 1
echo "completion: all lines completed as expected"
