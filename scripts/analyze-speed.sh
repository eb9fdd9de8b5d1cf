#!/usr/bin/env bash
# Prints what iqtone-analyze costs: 60 s of 192 kHz stereo s24 (a two-tone I/Q made by sox),
# measured from a WAV file and as raw frames on standard input, in a Release build. The figure
# is the process's CPU time (user + system, one thread); the goal is at most 1 s.
#   scripts/analyze-speed.sh [runs]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${IQTONE_SPEED_BUILD_DIR:-$top/build-release}
runs=${1:-3}

"$top/scripts/deps.sh" test
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DIQTONE_BUILD_TESTS=OFF \
  -DIQTONE_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target iqtone-analyze >/dev/null
analyze=$build/analyze/iqtone-analyze

dir=$(mktemp -d /tmp/iqtone-analyze-speed.XXXXXX)
trap 'rm -rf "$dir"' EXIT
# 700 and 1900 Hz, sines on the left and cosines on the right (a quarter period ahead).
sox -n -r 192000 -e signed -b 24 -c 2 "$dir/two-tone.wav" \
  synth 60 sine 700 sine 700 0 25 synth 60 sine mix 1900 sine mix 1900 0 25 gain -7
sox "$dir/two-tone.wav" -t raw "$dir/two-tone.raw"

TIMEFORMAT='%3U %3S'
measure() {  # label, then the command; prints one line per run
  local label=$1
  shift
  for _ in $(seq "$runs"); do
    { time "$@" >/dev/null; } 2>"$dir/time"
    read -r user sys <"$dir/time"
    awk -v l="$label" -v u="$user" -v s="$sys" \
      'BEGIN { printf "%-34s CPU %.3f s (user %.3f + system %.3f)  goal <= 1 s: %s\n",
               l, u + s, u, s, (u + s <= 1.0) ? "pass" : "FAIL" }'
  done
}
echo "iqtone-analyze, 60 s of 192 kHz stereo s24 (11520000 frames), $(nproc) cores, Release:"
measure "WAV file" "$analyze" "$dir/two-tone.wav"
measure "raw frames on standard input" \
  sh -c 'exec "$0" --raw --rate 192000 --format s24 - <"$1"' "$analyze" "$dir/two-tone.raw"
