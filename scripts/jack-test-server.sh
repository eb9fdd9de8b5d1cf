#!/usr/bin/env bash
# Starts or stops a private JACK server for the tests: jackd with the dummy driver (no sound
# card, no real-time scheduling), 48000 Hz, a period of 256 frames, two capture and two playback
# ports ("system:capture_1/2", "system:playback_1/2"). It runs under a server name of its own,
# made from DIR, so it neither meets nor disturbs a JACK server of the user's; its log and
# process id lie in DIR. (JACK keeps its sockets under /dev/shm, named for the server.)
#   jack-test-server.sh start DIR   -> prints the server name (the same one for the same DIR, so
#                                      a restart comes back under the same name); fails, showing
#                                      the log, if the server does not answer
#   jack-test-server.sh stop DIR
# IQTONE_JACK_PERIOD sets the period in frames (default 256).
set -u
cmd=${1:-}
dir=${2:-}
if [ -z "$cmd" ] || [ -z "$dir" ]; then
  echo "usage: $0 start|stop DIR" >&2
  exit 2
fi
case $dir in /*) ;; *) dir=$PWD/$dir ;; esac
pidfile=$dir/jackd.pid
name=iqtest-$(printf %s "$dir" | md5sum | cut -c1-12)

# Whether the server still runs as PID: one that ended but is not yet reaped counts as ended,
# and an id since given to another program is not ours.
running() {
  local stat
  case $(cat "/proc/$1/comm" 2>/dev/null) in jackd | setsid) ;; *) return 1 ;; esac
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

# Whether the process started for the server is still there under any name: the shell forked
# for it may not have become jackd yet (a check of its name then took a server that was starting
# for one that had failed, and left it running without its process id).
starting() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

# jackd takes a server of its name whose process still exists for one that runs, even one that
# ended and awaits its reaper (which takes a second or two here after a kill): a start waits for
# that.
reaped() {
  for _ in $(seq 200); do
    [ "$(cat "/proc/$1/comm" 2>/dev/null)" = jackd ] || return 0
    sleep 0.05
  done
  return 1
}

# Stops the server; with "reaped", also waits until its process is gone.
stop() {
  [ -f "$pidfile" ] || return 0
  local pid
  pid=$(cat "$pidfile")
  if running "$pid"; then
    kill "$pid" 2>/dev/null
    for _ in $(seq 100); do running "$pid" || break; sleep 0.05; done
    running "$pid" && kill -9 "$pid" 2>/dev/null
  fi
  [ "${1:-}" = reaped ] && reaped "$pid"
  rm -f "$pidfile"
}

case $cmd in
start)
  for tool in jackd jack_wait; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed (run scripts/deps.sh test)" >&2; exit 1; }
  done
  stop reaped
  mkdir -p "$dir"
  chmod 700 "$dir"
  export JACK_DEFAULT_SERVER=$name JACK_NO_START_SERVER=1
  unset JACK_PROMISCUOUS_SERVER
  setsid jackd --no-realtime --name "$name" --silent -d dummy -r 48000 \
    -p "${IQTONE_JACK_PERIOD:-256}" -C 2 -P 2 </dev/null >"$dir/jackd.log" 2>&1 &
  echo $! >"$pidfile"
  for _ in $(seq 100); do
    if jack_wait --server "$name" --check 2>/dev/null | grep -q "^running"; then
      echo "$name"
      exit 0
    fi
    starting "$(cat "$pidfile")" || break
    sleep 0.1
  done
  echo "the test JACK server did not start; its log:" >&2
  cat "$dir/jackd.log" >&2 2>/dev/null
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
