#!/usr/bin/env bash
# Prints what the whole program costs while it plays into a private test PulseAudio server (null
# sink): the process's CPU time (all threads) as a percentage of one core over a steady stretch,
# for the classic window alone and for the test bench open playing a 192 kHz s24 two-tone with
# its spectrum at 20 updates per second (the goal: at most 3 %). Runs on the offscreen platform,
# which draws the windows as a desktop would, without a display.
#   scripts/bench-cpu.sh [seconds]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${IQTONE_BENCH_BUILD_DIR:-$top/build-bench}
seconds=${1:-10}

"$top/scripts/deps.sh" test
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DIQTONE_BUILD_TESTS=OFF \
  -DIQTONE_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target window_cpu >/dev/null

dir=$(mktemp -d /tmp/iqtone-bench-cpu.XXXXXX)
cleanup() {
  "$top/scripts/pulse-test-server.sh" stop "$dir"
  rm -rf "$dir"
}
trap cleanup EXIT
export PULSE_SERVER
PULSE_SERVER=$("$top/scripts/pulse-test-server.sh" start "$dir")
export QT_QPA_PLATFORM=offscreen

"$build/bench/panel/window_cpu" --seconds "$seconds"
"$build/bench/panel/window_cpu" --bench --rate 192000 --format s24 --updates 20 \
  --seconds "$seconds"
