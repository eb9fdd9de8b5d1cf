#!/usr/bin/env bash
# Starts or stops a private PipeWire for the tests, as most desktops now run it: pipewire, its
# session manager wireplumber (which links streams to sinks) and its PulseAudio service
# pipewire-pulse, on a private D-Bus session bus. Every runtime, state, configuration and cache
# folder lies under DIR, so nothing is written under the user's home and nothing of the user's own
# sound system is touched: the session manager looks for no sound cards, cameras or Bluetooth
# devices here. The PulseAudio service has two null sinks (48000 Hz, s16le, stereo): "iqtest",
# the default, and "iqtest2", whose monitors the tests record with parec.
#   pipewire-test-server.sh start DIR   -> prints the server address (the same one for the same
#                                          DIR, so a restart comes back on the same socket);
#                                          fails, showing the daemons' logs, if it does not answer
#   pipewire-test-server.sh stop DIR    -> stops every daemon it started, by process id
# IQTONE_PIPEWIRE_MIN_QUANTUM sets the shortest cycle of PipeWire's graph in frames (default
# 1024, a desktop's usual quantum).
set -u
cmd=${1:-}
dir=${2:-}
if [ -z "$cmd" ] || [ -z "$dir" ]; then
  echo "usage: $0 start|stop DIR" >&2
  exit 2
fi
case $dir in /*) ;; *) dir=$PWD/$dir ;; esac
pidfile=$dir/daemons.pid
run=$dir/run
server=unix:$run/pulse/native
daemons=(dbus-daemon pipewire wireplumber pipewire-pulse)

# The name the kernel gives this script's processes: the shell's ("bash" when started through
# its #! line), which its forks keep until they run the daemon.
self=$(cat /proc/$$/comm)

# Whether the daemon NAME still runs as PID (or is still on its way there through setsid and env):
# a process that ended but is not yet reaped by whoever adopted it counts as ended, and an id
# since given to another program is not ours.
running() {
  local pid=$1 name=$2 stat
  # Just after launch the child can still be this script's own fork, not yet setsid: it counts.
  case $(cat "/proc/$pid/comm" 2>/dev/null) in "$name" | setsid | env | "$self") ;; *) return 1 ;; esac
  stat=$(cat "/proc/$pid/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

# Stops the daemons in the reverse order of their start, each by its recorded process id.
stop() {
  [ -f "$pidfile" ] || return 0
  local pid name
  tac "$pidfile" | while read -r pid name; do
    running "$pid" "$name" || continue
    kill "$pid" 2>/dev/null
    for _ in $(seq 50); do running "$pid" "$name" || break; sleep 0.05; done
    running "$pid" "$name" && kill -9 "$pid" 2>/dev/null
  done
  rm -f "$pidfile"
}

# The end of each daemon's log (pipewire's runs long: it notes every node's set-up).
show_logs() {
  local name
  for name in "${daemons[@]}"; do
    echo "--- $name log (last 40 lines; all of it in $dir/$name.log):" >&2
    tail -n 40 "$dir/$name.log" >&2 2>/dev/null
  done
}

fail() {
  echo "the test PipeWire server did not start: $*" >&2
  show_logs
  stop
  exit 1
}

# Runs a daemon in its own session with only the private environment, logging to DIR/NAME.log.
launch() {
  local name=$1
  shift
  setsid env -i "${private_env[@]}" "$@" </dev/null >"$dir/$name.log" 2>&1 &
  echo "$! $name" >>"$pidfile"
}

# Waits up to twenty seconds (a loaded machine starts daemons slowly) for a check to pass,
# failing early when a daemon has died.
await() {
  local what=$1
  shift
  local deadline=$((SECONDS + 20)) pid name
  until "$@" >/dev/null 2>&1; do
    while read -r pid name; do
      running "$pid" "$name" || fail "$name ended while waiting for $what"
    done <"$pidfile"
    [ $SECONDS -lt $deadline ] || fail "no $what within 20 s"
    sleep 0.05
  done
}

pactl_private() { env -i "${private_env[@]}" PULSE_SERVER="$server" pactl "$@"; }
default_sink_is_iqtest() { pactl_private info | grep -qx 'Default Sink: iqtest'; }

case $cmd in
start)
  for tool in "${daemons[@]}" pactl parec; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed (run scripts/deps.sh test)" >&2; exit 1; }
  done
  stop
  rm -rf "$dir"
  mkdir -p "$run" "$dir/home" "$dir/state" "$dir/config/wireplumber/main.lua.d" \
    "$dir/config/pipewire/pipewire.conf.d" "$dir/cache" "$dir/data"
  chmod 700 "$dir" "$run"
  # Whatever the caller's session points at (its sound server, its bus, its PipeWire) stays out.
  private_env=(PATH="$PATH" LANG=C.UTF-8 HOME="$dir/home" XDG_RUNTIME_DIR="$run"
    XDG_STATE_HOME="$dir/state" XDG_CONFIG_HOME="$dir/config" XDG_CACHE_HOME="$dir/cache"
    XDG_DATA_HOME="$dir/data" DBUS_SESSION_BUS_ADDRESS="unix:path=$run/bus")

  # The session manager as shipped, less its device monitors: the tests play into null sinks
  # only, and a private server must not take the user's sound cards away from the user's own.
  cat >"$dir/config/wireplumber/wireplumber.conf" <<'EOF'
context.properties = { log.level = 2, wireplumber.script-engine = lua-scripting }
context.spa-libs = {
  audio.convert.* = audioconvert/libspa-audioconvert
  support.*       = support/libspa-support
}
context.modules = [
  { name = libpipewire-module-protocol-native }
  { name = libpipewire-module-client-node }
  { name = libpipewire-module-client-device }
  { name = libpipewire-module-adapter }
  { name = libpipewire-module-metadata }
  { name = libpipewire-module-session-manager }
]
wireplumber.components = [
  { name = libwireplumber-module-lua-scripting, type = module }
  { name = main.lua, type = config/lua }
  { name = policy.lua, type = config/lua }
]
EOF
  cat >"$dir/config/wireplumber/main.lua.d/90-enable-all.lua" <<'EOF'
load_module("metadata")
default_access.enable()
device_defaults.enable()
stream_defaults.enable()
load_script("intended-roles.lua")
load_script("suspend-node.lua")
EOF
  # The graph runs in cycles of the shortest latency any client asks for; a recorder asking for
  # 20 ms would make them 512 frames (10.7 ms), and on a loaded machine a client then misses its
  # cycle now and then: PipeWire drops or zero-fills that cycle's audio ("client too slow" in
  # pipewire.log) without telling the client. A desktop's default quantum is the floor here.
  cat >"$dir/config/pipewire/pipewire.conf.d/50-iqtest.conf" <<EOF
context.properties = { default.clock.min-quantum = ${IQTONE_PIPEWIRE_MIN_QUANTUM:-1024} }
EOF

  launch dbus-daemon dbus-daemon --session --nofork --nopidfile --address="unix:path=$run/bus"
  await "D-Bus session bus" test -S "$run/bus"
  # The logs tell what the clients cannot: every cycle of the graph a client missed ("client too
  # slow!" in pipewire.log) and every underflow of a PulseAudio stream ("UNDERFLOW" in
  # pipewire-pulse.log). scripts/soak.sh counts them.
  launch pipewire env PIPEWIRE_DEBUG="3,pw.node:4" pipewire
  await "PipeWire socket" test -S "$run/pipewire-0"
  launch wireplumber wireplumber
  launch pipewire-pulse env PIPEWIRE_DEBUG="mod.protocol-pulse:3" pipewire-pulse
  await "answer from pipewire-pulse" pactl_private info
  pactl_private load-module module-null-sink sink_name=iqtest rate=48000 format=s16le \
    channels=2 >/dev/null || fail "the null sink iqtest could not be made"
  pactl_private load-module module-null-sink sink_name=iqtest2 rate=48000 format=s16le \
    channels=2 "sink_properties='device.description=\"iqtone second test sink\"'" >/dev/null ||
    fail "the null sink iqtest2 could not be made"
  pactl_private set-default-sink iqtest || fail "iqtest could not be made the default sink"
  # The session manager decides the default: once it names iqtest it is also linking streams.
  await "default sink iqtest from wireplumber" default_sink_is_iqtest
  echo "$server"
  exit 0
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
