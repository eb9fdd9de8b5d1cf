#!/usr/bin/env bash
# Measures how the window handles its buttons while it plays into a private test PulseAudio
# server: the longest and median time a START or STOP click takes (goal: under 50 ms), over a few
# slow rounds and then fast START/STOP pairs, and how soon after STOP the sink's monitor goes
# silent (goal: within 50 ms; the figure includes the recorder's own latency).
#   scripts/window-clicks.sh [pairs]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${IQTONE_BENCH_BUILD_DIR:-$top/build-bench}
pairs=${1:-200}

"$top/scripts/deps.sh" test
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DIQTONE_BUILD_TESTS=OFF \
  -DIQTONE_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target window_clicks >/dev/null

dir=$(mktemp -d /tmp/iqtone-clicks.XXXXXX)
cleanup() {
  "$top/scripts/pulse-test-server.sh" stop "$dir"
  rm -rf "$dir"
}
trap cleanup EXIT
export PULSE_SERVER XDG_CONFIG_HOME=$dir/config QT_QPA_PLATFORM=offscreen
PULSE_SERVER=$("$top/scripts/pulse-test-server.sh" start "$dir")
"$build/bench/panel/window_clicks" --pairs "$pairs"
