#!/usr/bin/env bash
# The program against a plain client on a private PipeWire, side by side (a measurement, not
# part of the test suite). Each run plays the generator window's start-up tone into one null
# sink while pacat, with its default buffering, plays the same stream (an iqtone-render of it)
# into the other; both monitors are recorded with parec and compared frame by frame with the
# render. The sinks change places from one run to the next. Per run it prints the frames each
# player lost, the latency each stream asked of the graph (node.latency: the graph's cycle, its
# quantum, is the shortest one asked of it, within the server's limits), and the graph cycles the
# server says a node missed ("client too slow" in pipewire.log), per node. The recorders ask for
# no latency of their own, so that the players set the cycle as they do on a desktop. pacat is the control: a run in which it lost frames too was one in
# which the machine held the server up.
#   scripts/pipewire-side-by-side.sh [RUNS] [SECONDS] [--bench] [--keep DIR]
# --bench plays the test bench's stream instead: its two-tone preset (700 + 1900 Hz, -7 dBFS
# each) at 48000 frames/s, s24, against pacat playing the precise render of it, into two s24
# null sinks. Defaults: 5 runs of 60 s. --keep DIR keeps the recordings and the server's logs.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${IQTONE_SOAK_BUILD_DIR:-$top/build-soak}

runs=5 seconds=60 bench=0 keep=
positional=()
while [ $# -gt 0 ]; do
  case $1 in
  --bench) bench=1; shift ;;
  --keep) keep=$2; shift 2 ;;
  [0-9]*) positional+=("$1"); shift ;;
  *) echo "usage: $0 [RUNS] [SECONDS] [--bench] [--keep DIR]" >&2; exit 2 ;;
  esac
done
[ ${#positional[@]} -ge 1 ] && runs=${positional[0]}
[ ${#positional[@]} -ge 2 ] && seconds=${positional[1]}
[ "$runs" -ge 1 ] && [ "$seconds" -ge 5 ] ||
  { echo "side-by-side: at least 1 run of at least 5 s" >&2; exit 2; }

"$top/scripts/deps.sh" test
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DIQTONE_BUILD_TESTS=OFF \
    -DIQTONE_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$build" --target iqtone iqtone-render stream_compare window_cpu >/dev/null

work=$(mktemp -d /tmp/iqtone-side.XXXXXX)
ctl=$top/scripts/pipewire-test-server.sh
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  "$ctl" stop "$work/server" || true
  if [ -n "$keep" ]; then
    mkdir -p "$keep"
    cp "$work"/*.raw "$work"/*.log "$work"/server/*.log "$keep"/ 2>/dev/null || true
    echo "recordings and logs kept in $keep"
  fi
  rm -rf "$work"
}
trap cleanup EXIT

await() {  # seconds command...
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}
size() { stat -c %s "$1" 2>/dev/null || echo 0; }
recording() { [ "$(size "$1")" -gt 19200 ]; }
# Ends the given processes (ours, by id) and waits for them.
finish() {
  local pid
  for pid in "$@"; do kill "$pid" 2>/dev/null || true; done
  for pid in "$@"; do wait "$pid" 2>/dev/null || true; done
}

PULSE_SERVER=$("$ctl" start "$work/server" 2>"$work/server-start.log") || {
  cat "$work/server-start.log" >&2
  exit 1
}
export PULSE_SERVER
pwlog=$work/server/pipewire.log
pulselog=$work/server/pipewire-pulse.log

frames=$(((seconds + 10) * 48000))
if [ $bench = 1 ]; then
  format=s24le
  sinks=(iqside24a iqside24b)
  for s in "${sinks[@]}"; do
    pactl load-module module-null-sink sink_name="$s" rate=48000 format=s24le channels=2 >/dev/null
  done
  "$build/render/iqtone-render" --precise --rate 48000 --format s24 --f1 700 --level1 -7 \
    --f2 1900 --level2 -7 --frames $frames -o - >"$work/reference.raw"
  # The bench's stream begins when its format is set, fading in from silence over 5 ms.
  compare=(--format s24 --lead-in 240)
  what="test bench, 700 + 1900 Hz at 48000 s24"
else
  format=s16le
  sinks=(iqtest iqtest2)
  "$build/render/iqtone-render" --f1 1000 --frames $frames -o - >"$work/reference.raw"
  compare=()
  what="window's start-up tone, 1000 Hz at 48000 s16"
fi

Xvfb -displayfd 1 -nolisten tcp -screen 0 1024x768x24 >"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
await 10 test -s "$work/display" || { echo "side-by-side: Xvfb did not start" >&2; exit 1; }
display=":$(cat "$work/display")"
mkdir -p "$work/config"

echo "side-by-side on PipeWire ($PULSE_SERVER): $runs runs of $seconds s, $what;" \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"

# Starts the program playing into sink $1 for the run's time (its process id in $!).
start_player() {
  local sink=$1
  if [ $bench = 1 ]; then
    env DISPLAY="$display" QT_QPA_PLATFORM=xcb XDG_CONFIG_HOME="$work/config" PULSE_SINK="$sink" \
      "$build/bench/panel/window_cpu" --bench --rate 48000 --format s24 --updates 20 \
      --warmup 1 --seconds $((seconds - 2)) >"$work/player.log" 2>&1 &
  else
    env DISPLAY="$display" QT_QPA_PLATFORM=xcb XDG_CONFIG_HOME="$work/config" \
      "$build/app/iqtone" --device "$sink" >"$work/player.log" 2>&1 &
  fi
}

# The stream_compare summary of one recording: "exact" or what was lost and inserted.
verdict() {
  local out
  out=$("$build/bench/audio/stream_compare" "$1" "$work/reference.raw" "${compare[@]}" || true)
  echo "$out" >>"$work/compare.log"
  awk '
    /^frames compared:/ { compared = $3 }
    /^equal:/ { equal = $2 }
    /^gaps:/ { gaps = $2; gapframes = $3 }
    /^lost:/ { lost = $2; lostframes = $3 }
    /^repeats:/ { repeats = $2 }
    END {
      if (compared == "" || compared == 0) { print "not found in the recording"; exit }
      gsub(/\(/, "", gapframes); gsub(/\(/, "", lostframes)
      if (compared == equal) printf "exact (%d frames)", compared
      else printf "%s frames lost in %s places, %s inserted, %s repeats (of %d)", lostframes, lost, gapframes, repeats, compared
    }' <<<"$out"
}

exact_window=0 exact_pacat=0 window_only=0
for run in $(seq "$runs"); do
  if [ $((run % 2)) = 1 ]; then wsink=${sinks[0]} psink=${sinks[1]}; else wsink=${sinks[1]} psink=${sinks[0]}; fi
  pwmark=$(wc -l <"$pwlog") pulsemark=$(wc -l <"$pulselog")
  rm -f "$work"/window.raw "$work"/pacat.raw
  parec -d "$wsink.monitor" --format=$format --rate=48000 --channels=2 --raw \
    >"$work/window.raw" 2>>"$work/parec.log" &
  rec1=$!
  parec -d "$psink.monitor" --format=$format --rate=48000 --channels=2 --raw \
    >"$work/pacat.raw" 2>>"$work/parec.log" &
  rec2=$!
  pids+=("$rec1" "$rec2")
  await 10 recording "$work/window.raw" && await 10 recording "$work/pacat.raw" ||
    { echo "side-by-side: parec records nothing" >&2; exit 1; }
  pacat --playback --raw --format=$format --rate=48000 --channels=2 -d "$psink" \
    --client-name=pacat <"$work/reference.raw" 2>>"$work/pacat.log" &
  control=$!
  start_player "$wsink"
  player=$!
  pids+=("$control" "$player")
  sleep 5
  latencies=$(pactl list sink-inputs | awk -F'"' '
    /node.latency/ { latency = $2 } /application\.name = / { name = $2 }
    /^Sink Input/ && name != "" { printf "%s %s, ", name, latency; name = "" }
    END { if (name != "") printf "%s %s", name, latency }')
  sleep $((seconds - 5))
  # The window is closed; the bench's player ends by itself when its time is up.
  [ $bench = 1 ] || kill -TERM "$player" 2>/dev/null || true
  status=0
  wait "$player" || status=$?
  [ $status = 0 ] || { echo "side-by-side: the program failed ($status):" >&2; cat "$work/player.log" >&2; exit 1; }
  finish "$control"
  sleep 1
  finish "$rec1" "$rec2"

  w=$(verdict "$work/window.raw")
  p=$(verdict "$work/pacat.raw")
  case $w in exact*) exact_window=$((exact_window + 1)) ;; esac
  case $p in exact*) exact_pacat=$((exact_pacat + 1)) ;; esac
  case $w/$p in exact*) ;; */exact*) window_only=$((window_only + 1)) ;; esac
  echo "run $run (program on $wsink, pacat on $psink; load $(cut -d' ' -f1 /proc/loadavg)):"
  echo "  program: $w"
  echo "  pacat:   $p"
  echo "  node.latency asked: ${latencies%, }"
  late=$(tail -n +$((pwmark + 1)) "$pwlog" | grep 'client too slow' || true)
  if [ -n "$late" ]; then
    echo "  late cycles per node: $(sed -n 's/.*(\([^)]*\)) client too slow.*/\1/p' <<<"$late" |
      sort | uniq -c | awk '{ printf "%s%s %d", n++ ? ", " : "", $2, $1 }')"
    sed 's/^/    /' <<<"$late"
  else
    echo "  late cycles per node: none"
  fi
  echo "  server underflows: $(tail -n +$((pulsemark + 1)) "$pulselog" | grep -c UNDERFLOW || true)"
done
echo "program exact in $exact_window of $runs runs, pacat in $exact_pacat;" \
  "runs where only the program lost frames: $window_only"
[ $window_only = 0 ]
