#!/usr/bin/env bash
# Measures what playback costs: plays through the audio engine into a private test PulseAudio
# server (null sink) for 10 s of steady state and prints the process's own CPU time (user +
# system, all its threads: engine, the native device layer and libpulse's thread) as a percentage
# of one core. Two cases: a fill handler that only copies a precomputed buffer (the engine and
# device layer alone, which must stay well under 1 %), then the real two-tone synthesizer; each
# run several times, with the median printed after the runs.
#   scripts/engine-cpu.sh [seconds] [runs]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-10}
runs=${2:-5}
. "$top/scripts/lib/cpu-runs.sh"
cpu_runs_setup engine_cpu

# The null sink idles two seconds ahead; the warm-up lets it settle to the stream's own pace,
# as a sound card serving only this program would run.
for fill in pattern synth; do
  cpu_runs_median "$fill" "$runs" \
    "$build/bench/audio/engine_cpu" --fill "$fill" --seconds "$seconds" --warmup 3
done
