#!/usr/bin/env bash
# Measures what playback costs: plays through the audio engine into a private test PulseAudio
# server (null sink) for 10 s of steady state and prints the process's own CPU time (user +
# system, all its threads: engine, the native device layer and libpulse's thread) as a percentage
# of one core. Two runs: a fill handler that only copies a precomputed buffer (the engine and
# device layer alone, which must stay well under 1 %), then the real two-tone synthesizer.
# Each is run several times and the median printed after the runs: on a virtual machine the CPU
# time of the same work varies by a factor of several from run to run.
#   scripts/engine-cpu.sh [seconds] [runs]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${IQTONE_BENCH_BUILD_DIR:-$top/build-bench}
seconds=${1:-10}
runs=${2:-5}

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
for fill in pattern synth; do
  for _ in $(seq "$runs"); do
    "$build/bench/audio/engine_cpu" --fill "$fill" --seconds "$seconds" --warmup 3
  done | tee "$dir/$fill.txt"
  sed -n 's/.*: \([0-9.]*\) % of one core.*/\1/p' "$dir/$fill.txt" | sort -n | awk -v fill="$fill" '
    { v[++n] = $1 }
    END {
      if (n == 0) exit 1
      m = n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
      printf "%s: median of %d runs %.2f %% of one core (lowest %.2f, highest %.2f)\n", fill, n, m, v[1], v[n]
    }'
done
