#!/usr/bin/env bash
# What PulseAudio and PipeWire do with a recording that falls behind by more than the server
# holds for it (4 MiB), and what the program's record stream says of it: on each private test
# server, a count of frames played into a null sink is recorded from its monitor while the
# recording's data callback blocks once (bench/audio/record_drops.cpp); prints the frames missing
# from the recording (the truth, read off the count) beside the frames the stream said were
# lost (found from the clock: neither server says it dropped them), and how far apart they are.
#   scripts/record-drops.sh [build dir]
# PulseAudio runs the sink at 384000 frames/s (f32: the hold lasts 1.4 s, a 3 s stall); PipeWire
# at its graph's 48000 (a sink at another rate is resampled, which would blur the count), where
# the hold lasts 10.9 s, so the stall is 14 s.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-test}
cmake --build "$build" --target record_drops >/dev/null
work=$(mktemp -d /tmp/iqtone-drops.XXXXXX)
server=
cleanup() {
  if [ -n "$server" ]; then "$top/scripts/$server-test-server.sh" stop "$work/$server" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

run() {
  server=$1
  local socket=$2 rate=$3 stall=$4
  "$top/scripts/$server-test-server.sh" start "$work/$server" >/dev/null
  printf '%-9s ' "$server:"
  PULSE_SERVER="unix:$work/$server/$socket" "$build/bench/audio/record_drops" \
    --rate "$rate" --stall "$stall"
  "$top/scripts/$server-test-server.sh" stop "$work/$server" >/dev/null
  server=
}
run pulse native 384000 3
run pipewire run/pulse/native 48000 14
