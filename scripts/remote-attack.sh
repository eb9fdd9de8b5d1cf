#!/usr/bin/env bash
# Prints what one hostile client does to the others and to the sound, against iqtone --headless
# --remote on a private test PulseAudio server (null sinks): for SECONDS (default 20) one client
# sends lines of profiles nested without end and over the size cap, lines of thousands of
# queries and measurements, lines over the length limit and bursts of thousands of lines, while
# a second asks *IDN? every 20 ms. Printed: the *IDN? round trips (median and slowest) and the
# frames the sink's monitor lost against iqtone-render's stream of the same settings, beside
# pacat playing that stream into the second sink as the control (tests/remote/remote_attack.py).
#   IQTONE_ATTACKERS=N sets how many clients attack at once (1 by default).
#   scripts/remote-attack.sh [SECONDS]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/lib/cpu-runs.sh"
cpu_runs_setup iqtone
cmake --build "$build" --target iqtone-render >/dev/null
/usr/bin/python3 "$top/tests/remote/remote_attack.py" "$build/app/iqtone" \
  "$build/render/iqtone-render" "${1:-20}"
