#!/usr/bin/env bash
# Starts or stops a private PulseAudio server for the tests: its own runtime folder, a native
# socket at DIR/native and two null sinks, "iqtest" (the default) and "iqtest2", both 48000 Hz,
# s16le, stereo, whose monitors the tests record with parec. Nothing of the user's own sound
# server is touched.
#   pulse-test-server.sh start DIR   -> prints the server address; fails if it does not answer
#   pulse-test-server.sh stop DIR
set -u
cmd=${1:-}
dir=${2:-}
if [ -z "$cmd" ] || [ -z "$dir" ]; then
  echo "usage: $0 start|stop DIR" >&2
  exit 2
fi
pidfile=$dir/pulseaudio.pid

# Whether the server still runs as PID: one that ended but is not yet reaped by whoever adopted
# it counts as ended (so a restart need not wait for the reaper), and an id since given to
# another program is not ours.
running() {
  local stat
  [ "$(cat "/proc/$1/comm" 2>/dev/null)" = pulseaudio ] || return 1
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

stop() {
  if [ -f "$pidfile" ]; then
    pid=$(cat "$pidfile")
    if running "$pid"; then
      kill "$pid" 2>/dev/null
      for _ in $(seq 100); do running "$pid" || break; sleep 0.05; done
      running "$pid" && kill -9 "$pid" 2>/dev/null
    fi
    rm -f "$pidfile"
  fi
}

case $cmd in
start)
  for tool in pulseaudio pactl parec; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed (run scripts/deps.sh test)" >&2; exit 1; }
  done
  stop
  rm -rf "$dir"
  mkdir -p "$dir/home"
  chmod 700 "$dir"
  export XDG_RUNTIME_DIR=$dir HOME=$dir/home
  unset PULSE_SERVER
  setsid pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disable-shm=yes \
    --log-target=file:"$dir/pulseaudio.log" \
    -L "module-native-protocol-unix socket=$dir/native auth-anonymous=1" \
    -L "module-null-sink sink_name=iqtest rate=48000 format=s16le channels=2" \
    -L "module-null-sink sink_name=iqtest2 rate=48000 format=s16le channels=2 sink_properties=\"device.description='iqtone second test sink'\"" \
    </dev/null >/dev/null 2>&1 &
  echo $! >"$pidfile"
  for _ in $(seq 100); do
    if PULSE_SERVER=unix:$dir/native pactl info >/dev/null 2>&1; then
      PULSE_SERVER=unix:$dir/native pactl set-default-sink iqtest
      echo "unix:$dir/native"
      exit 0
    fi
    kill -0 "$(cat "$pidfile")" 2>/dev/null || break
    sleep 0.1
  done
  echo "the test PulseAudio server did not start; its log:" >&2
  cat "$dir/pulseaudio.log" >&2 2>/dev/null
  stop
  exit 1
  ;;
stop)
  stop
  exit 0
  ;;
*)
  echo "usage: $0 start|stop DIR" >&2
  exit 2
  ;;
esac
