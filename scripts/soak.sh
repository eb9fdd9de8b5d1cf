#!/usr/bin/env bash
# Soak test of playback (a measurement, not part of the test suite): plays the generator's stream
# for some minutes into a private sound server of the kind chosen, records the default sink's
# monitor with parec all the while, and compares the recording frame by frame with a reference
# render of the same settings (iqtone-render). Prints the frames compared, how many are equal,
# the gaps, lost frames and repeats with their places, and what the server itself noted: the
# stream's underruns and, on PipeWire, the graph cycles a client missed.
#   scripts/soak.sh [--server pulse|pipewire] [--minutes M] [--player window|engine]
#                   [--display xvfb|offscreen] [--keep DIR] [-- SETTINGS]
# window (default) starts the real program, its window on a private X server (Xvfb) or Qt's
# offscreen platform, playing its start-up settings (1000 Hz at 100 %). engine plays through the
# audio engine alone (soak_engine) and takes the settings after "--" as iqtone-render options
# (--f1 --a1 --f2 --a2 --delay). The server is started here and stopped at the end; --keep DIR
# keeps the recording, the reference and the server's logs in DIR.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${IQTONE_SOAK_BUILD_DIR:-$top/build-soak}

server=pulse minutes=1 player=window display=xvfb keep=
settings=()
while [ $# -gt 0 ]; do
  case $1 in
  --server) server=$2; shift 2 ;;
  --minutes) minutes=$2; shift 2 ;;
  --player) player=$2; shift 2 ;;
  --display) display=$2; shift 2 ;;
  --keep) keep=$2; shift 2 ;;
  --) shift; settings=("$@"); break ;;
  *) echo "usage: $0 [--server pulse|pipewire] [--minutes M] [--player window|engine]" \
       "[--display xvfb|offscreen] [--keep DIR] [-- SETTINGS]" >&2; exit 2 ;;
  esac
done
case $server in pulse | pipewire) ;; *) echo "soak: --server is pulse or pipewire" >&2; exit 2 ;; esac
case $player in window | engine) ;; *) echo "soak: --player is window or engine" >&2; exit 2 ;; esac
case $display in xvfb | offscreen) ;; *) echo "soak: --display is xvfb or offscreen" >&2; exit 2 ;; esac
if [ "$player" = window ] && [ ${#settings[@]} -gt 0 ]; then
  echo "soak: the window plays its start-up settings; settings go with --player engine" >&2
  exit 2
fi
seconds=$(awk -v m="$minutes" 'BEGIN { s = m * 60; if (s <= 0) exit 1; print s }') ||
  { echo "soak: --minutes must be more than 0" >&2; exit 2; }

"$top/scripts/deps.sh" test
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DIQTONE_BUILD_TESTS=OFF \
    -DIQTONE_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$build" --target iqtone iqtone-render stream_compare soak_engine >/dev/null

work=$(mktemp -d /tmp/iqtone-soak.XXXXXX)
ctl=$top/scripts/$server-test-server.sh
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  "$ctl" stop "$work/server" || true
  if [ -n "$keep" ]; then
    mkdir -p "$keep"
    cp "$work"/*.raw "$work"/*.log "$work"/server/*.log "$keep"/ 2>/dev/null || true
    echo "recording, reference and logs kept in $keep"
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Waits up to $1 seconds for the command after it to succeed.
await() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}
size() { stat -c %s "$1" 2>/dev/null || echo 0; }
recording() { [ "$(size "$work/recording.raw")" -gt 19200 ]; }

# PULSE_LOG makes PulseAudio note every underrun of a stream in its log.
PULSE_SERVER=$(PULSE_LOG=4 "$ctl" start "$work/server" 2>"$work/server-start.log") || {
  cat "$work/server-start.log" >&2
  exit 1
}
export PULSE_SERVER
echo "soak: $minutes min, $player on $server ($PULSE_SERVER)"

# The recorder asks for no latency of its own: on PipeWire the shortest latency asked of a sink
# sets its graph's cycle, and the player's own is the one to soak.
parec -d iqtest.monitor --format=s16le --rate=48000 --channels=2 --raw \
  >"$work/recording.raw" 2>"$work/parec.log" &
pids+=($!)
await 10 recording || { echo "soak: parec records nothing" >&2; exit 1; }

if [ "$player" = engine ]; then
  "$build/bench/audio/soak_engine" --seconds "$seconds" "${settings[@]}" 2>"$work/player.log" &
  player_pid=$!
  pids+=($player_pid)
else
  env=(QT_QPA_PLATFORM=offscreen)
  if [ "$display" = xvfb ]; then
    Xvfb -displayfd 1 -nolisten tcp -screen 0 1024x768x24 >"$work/display" 2>"$work/xvfb.log" &
    pids+=($!)
    await 10 test -s "$work/display" || { echo "soak: Xvfb did not start" >&2; exit 1; }
    env=(DISPLAY=":$(cat "$work/display")" QT_QPA_PLATFORM=xcb)
  fi
  env "${env[@]}" "$build/app/iqtone" 2>"$work/player.log" &
  player_pid=$!
  pids+=($player_pid)
fi

# The player runs for the time asked (the engine ends by itself, the window is closed).
end=$((SECONDS + ${seconds%.*}))
while kill -0 "$player_pid" 2>/dev/null && [ $SECONDS -lt $end ]; do sleep 1; done
if [ "$player" = window ]; then
  kill -0 "$player_pid" 2>/dev/null || { echo "soak: iqtone ended early:" >&2; cat "$work/player.log" >&2; exit 1; }
  kill -TERM "$player_pid"
fi
status=0
wait "$player_pid" || status=$?
[ $status -eq 0 ] || { echo "soak: the player failed ($status):" >&2; cat "$work/player.log" >&2; exit 1; }
# A little of what followed, so the stream's end is inside the recording.
sleep 1
kill "${pids[0]}"
wait "${pids[0]}" 2>/dev/null || true

recorded=$(($(size "$work/recording.raw") / 4))
"$build/render/iqtone-render" "${settings[@]}" --frames $((recorded + 48000)) -o - >"$work/reference.raw"
"$build/bench/audio/stream_compare" "$work/recording.raw" "$work/reference.raw" || true

if [ "$server" = pulse ]; then
  echo "server underruns: $(grep -ciE "underrun (on|of) '" "$work/server/pulseaudio.log" || true)" \
    "(PulseAudio's log: a stream found empty while playing, its start and end included)"
else
  echo "server underruns: $(grep -c 'UNDERFLOW' "$work/server/pipewire-pulse.log" || true)" \
    "(pipewire-pulse's log: a stream found empty while playing, its end included)"
  echo "graph cycles missed: $(grep -c 'client too slow' "$work/server/pipewire.log" || true)" \
    "(pipewire's log: a client did not finish its cycle in time; that cycle's sound is lost)"
fi
