#!/usr/bin/env bash
# Prints the latency the live corrector adds on JACK: a private jackd (dummy driver, 48000 Hz,
# periods of 256 frames), iqtone-correct --direction tx --virtual jack:lclat_v --output
# jack:live_latency, and live_latency (tests/correct) playing a burst into the virtual client
# every 300 ms and recording what comes back, in the same cycle: the median of 20, less the
# way's own part (the same client recording its own outputs), against the filter's delay that
# iqtone-correct reports. The profile is calibrated on the loop the tests build from filter
# formulas (loop_tool). Not run by the CI.
#   scripts/correct-live-latency.sh [count]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${IQTONE_SPEED_BUILD_DIR:-$top/build-release}
count=${1:-20}

"$top/scripts/deps.sh" test
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DIQTONE_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j 3 --target iqtone-correct iqtone-calibrate loop_tool live_latency \
  >/dev/null

dir=$(mktemp -d /tmp/iqtone-correct-latency.XXXXXX)
cleanup() {
  [ -n "${corrector:-}" ] && kill "$corrector" 2>/dev/null && wait "$corrector" 2>/dev/null
  "$top/scripts/jack-test-server.sh" stop "$dir/jack"
  rm -rf "$dir"
}
trap cleanup EXIT
mkdir "$dir/jack"
"$top/scripts/jack-test-server.sh" start "$dir/jack" >/dev/null
export JACK_NO_START_SERVER=1 JACK_DEFAULT_SERVER
JACK_DEFAULT_SERVER=iqtest-$(printf %s "$dir/jack" | md5sum | cut -c1-12)

"$build/calibrate/iqtone-calibrate" --write-stimulus "$dir/stim.wav" --rate 48000 >/dev/null
"$build/tests/calibrate/loop_tool" "$dir/stim.wav" "$dir/rec.wav" 0 0.5
"$build/calibrate/iqtone-calibrate" --recording "$dir/rec.wav" -o "$dir/card.json" >/dev/null

own=$("$build/tests/correct/live_latency" "$count" self self | sed -n 's/^median of [0-9]*: \(.*\) ms/\1/p')
"$build/tests/correct/live_latency" "$count" lclat_v:in_1 lclat_v:in_2 >"$dir/way" &
helper=$!
for _ in $(seq 100); do grep -q ready "$dir/way" && break; sleep 0.05; done
"$build/correct/iqtone-correct" --profile "$dir/card.json" --direction tx --virtual jack:lclat_v \
  --output jack:live_latency --json >"$dir/events" &
corrector=$!
wait $helper
kill $corrector
wait $corrector || true
corrector=
total=$(sed -n 's/^median of [0-9]*: \(.*\) ms/\1/p' "$dir/way")
filter=$(sed -n 's/.*"filter_delay_ms":\([0-9.]*\).*/\1/p' "$dir/events" | head -1)
awk -v t="$total" -v o="$own" -v f="$filter" -v n="$count" 'BEGIN {
  printf "JACK, 48000 Hz, periods of 256 frames: median of %d through the corrector %.1f ms, the way itself %.1f ms\n", n, t, o
  printf "latency added: %.1f ms = the filter'"'"'s delay %.1f ms + %.1f ms\n", t - o, f, t - o - f
}'

# The same on a private PipeWire, whose JACK service shows the sound server's sinks as JACK
# ports: iqtone-correct --direction tx --virtual lclat_v --output lclat_card (a null sink standing
# for the card), the burst played into lclat_v and recorded from lclat_card's monitor; the way's
# own part is the same through lclat_card alone.
pwjack=$(ls -d /usr/lib/*/pipewire-0.3/jack 2>/dev/null | head -1)
if [ -z "$pwjack" ]; then
  echo "PipeWire's libjack (pipewire-jack) is missing: no PipeWire figure" >&2
  exit 0
fi
unset JACK_DEFAULT_SERVER
mkdir "$dir/pw"
export PULSE_SERVER PIPEWIRE_RUNTIME_DIR=$dir/pw/run
PULSE_SERVER=$("$top/scripts/pipewire-test-server.sh" start "$dir/pw")
trap '"$top/scripts/pipewire-test-server.sh" stop "$dir/pw"; cleanup' EXIT
pactl load-module module-null-sink sink_name=lclat_card rate=48000 format=float32le channels=2 \
  >/dev/null
card="lclat_card Audio/Sink sink"
latency() { LD_LIBRARY_PATH=$pwjack "$build/tests/correct/live_latency" "$@"; }
own=$(latency "$count" "$card:playback_FL" "$card:playback_FR" "$card:monitor_FL" \
  "$card:monitor_FR" | sed -n 's/^median of [0-9]*: \(.*\) ms/\1/p')
latency "$count" lclat_v:playback_FL lclat_v:playback_FR "$card:monitor_FL" "$card:monitor_FR" \
  >"$dir/way" &
helper=$!
for _ in $(seq 100); do grep -q ready "$dir/way" && break; sleep 0.05; done
"$build/correct/iqtone-correct" --profile "$dir/card.json" --direction tx --virtual lclat_v \
  --output lclat_card --json >"$dir/events" &
corrector=$!
wait $helper
kill $corrector
wait $corrector || true
corrector=
total=$(sed -n 's/^median of [0-9]*: \(.*\) ms/\1/p' "$dir/way")
filter=$(sed -n 's/.*"filter_delay_ms":\([0-9.]*\).*/\1/p' "$dir/events" | head -1)
awk -v t="$total" -v o="$own" -v f="$filter" -v n="$count" 'BEGIN {
  printf "PipeWire (PulseAudio service), 48000 Hz: median of %d through the corrector %.1f ms, the way itself %.1f ms\n", n, t, o
  printf "latency added: %.1f ms = the filter'"'"'s delay %.1f ms + %.1f ms\n", t - o, f, t - o - f
}'
