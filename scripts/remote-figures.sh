#!/usr/bin/env bash
# Prints what remote control costs and keeps, against iqtone --headless --remote on a private
# test PulseAudio server (null sink):
#   - the round trip of *IDN? on one connection (median of 1000);
#   - how soon a setting is heard at the sink: a tone switched on, from the command sent to the
#     first 10 ms of the sink's monitor that carries it (median of 20; the recording's own
#     latency of about 20 ms included);
#   - whether the sound stays sample-exact with no client, then while two clients flood commands
#     (at the lowest priority, then at normal priority), each for FLOOD_SECONDS: the monitor
#     recorded meanwhile and each frame compared with iqtone-render's precise stream; pacat plays
#     the same stream into the second sink with as short a server queue, as the control (a break
#     both show is the machine's). IQTONE_FLOOD sets what the flooding clients send.
#   scripts/remote-figures.sh [FLOOD_SECONDS]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/lib/cpu-runs.sh"
cpu_runs_setup iqtone
cmake --build "$build" --target iqtone-render >/dev/null
/usr/bin/python3 "$top/scripts/remote-figures.py" "$build/app/iqtone" \
  "$build/render/iqtone-render" "${1:-10}"
