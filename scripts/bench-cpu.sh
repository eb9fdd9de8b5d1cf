#!/usr/bin/env bash
# Prints what the whole program costs while it plays into a private test PulseAudio server (null
# sink): the process's CPU time (all threads) as a percentage of one core over a steady stretch,
# for the classic window alone and for the test bench open playing a 192 kHz s24 two-tone with
# its spectrum at 20 updates per second (the goal: at most 3 %); each run several times, with the
# median printed after the runs; the same zoomed to a 200 Hz span (the zoom FFT that separates
# lines 1 Hz apart; the goal: at most 2 %). Then the bench recording the sink's monitor and
# showing it, and the bench waiting for an input that is not there (tried again once a second).
# Runs on the offscreen platform, which draws the windows as a desktop would, without a display.
#   scripts/bench-cpu.sh [seconds] [runs]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-10}
runs=${2:-5}
. "$top/scripts/lib/cpu-runs.sh"
cpu_runs_setup window_cpu
export QT_QPA_PLATFORM=offscreen

cpu_runs_median "classic window" "$runs" "$build/bench/panel/window_cpu" --seconds "$seconds"
cpu_runs_median "bench open" "$runs" "$build/bench/panel/window_cpu" --bench --rate 192000 \
  --format s24 --updates 20 --seconds "$seconds"
cpu_runs_median "bench open, zoomed to 200 Hz" "$runs" "$build/bench/panel/window_cpu" --bench \
  --rate 192000 --format s24 --updates 20 --span 200 --seconds "$seconds"
cpu_runs_median "bench recording its input" "$runs" "$build/bench/panel/window_cpu" --bench \
  --rate 192000 --format s24 --updates 20 --input iqtest.monitor --seconds "$seconds"
cpu_runs_median "bench waiting for its input" "$runs" "$build/bench/panel/window_cpu" --bench \
  --rate 192000 --format s24 --updates 20 --input iqtone-not-there --seconds "$seconds"
