#!/usr/bin/env bash
# Measures what playback costs: plays through the audio engine into a private test PulseAudio
# server (null sink) for 10 s of steady state and prints the process's own CPU time (user +
# system, all its threads: engine, the native device layer and libpulse's thread) as a percentage
# of one core. Two runs: a fill handler that only copies a precomputed buffer (the engine and
# device layer alone, which must stay well under 1 %), then the real two-tone synthesizer.
#   scripts/engine-cpu.sh [seconds]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${IQTONE_BENCH_BUILD_DIR:-$top/build-bench}
seconds=${1:-10}

"$top/scripts/deps.sh" test
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DIQTONE_BUILD_TESTS=OFF \
  -DIQTONE_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target engine_cpu >/dev/null

dir=$(mktemp -d /tmp/iqtone-engine-cpu.XXXXXX)
cleanup() {
  "$top/scripts/pulse-test-server.sh" stop "$dir"
  rm -rf "$dir"
}
trap cleanup EXIT
export PULSE_SERVER
PULSE_SERVER=$("$top/scripts/pulse-test-server.sh" start "$dir")

# The null sink idles two seconds ahead; the warm-up lets it settle to the stream's own pace,
# as a sound card serving only this program would run.
"$build/bench/audio/engine_cpu" --fill pattern --seconds "$seconds" --warmup 3
"$build/bench/audio/engine_cpu" --fill synth --seconds "$seconds" --warmup 3
