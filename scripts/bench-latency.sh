#!/usr/bin/env bash
# Measures how soon a test bench setting is heard: the bench plays a 1 kHz tone into a private
# test sound server (null sink) whose monitor is recorded, its level is switched 20 times, and the
# time from each call that hands the setting over to the first changed frame in the monitor is
# printed, with the median (the goal: within 60 ms). Runs on a private PulseAudio server, or with
# --pipewire on a private PipeWire.
#   scripts/bench-latency.sh [--pipewire] [changes]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${IQTONE_BENCH_BUILD_DIR:-$top/build-bench}
server=pulse
if [ "${1:-}" = --pipewire ]; then
  server=pipewire
  shift
fi
changes=${1:-20}

"$top/scripts/deps.sh" test
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DIQTONE_BUILD_TESTS=OFF \
  -DIQTONE_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target bench_latency >/dev/null

dir=$(mktemp -d /tmp/iqtone-latency.XXXXXX)
cleanup() {
  "$top/scripts/$server-test-server.sh" stop "$dir"
  rm -rf "$dir"
}
trap cleanup EXIT
export PULSE_SERVER XDG_CONFIG_HOME=$dir/config QT_QPA_PLATFORM=offscreen
PULSE_SERVER=$("$top/scripts/$server-test-server.sh" start "$dir")
"$build/bench/panel/bench_latency" --changes "$changes"
