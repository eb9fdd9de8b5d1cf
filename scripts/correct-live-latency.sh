#!/usr/bin/env bash
# Prints the latency the live corrector adds on JACK: a private jackd (dummy driver, 48000 Hz,
# periods of 256 frames), iqtone-correct --direction tx --virtual jack:lclat_v --output
# jack:live_latency, and live_latency (tests/correct) playing a burst into the virtual client
# every 300 ms and recording what comes back, in the same cycle: the median of 20, less the
# way's own part (the same client recording its own outputs), against the filter's delay that
# iqtone-correct reports; then the same on a private PulseAudio and PipeWire (see below). The
# profile is calibrated on the loop the tests build from filter formulas (loop_tool). Not run by
# the CI.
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

# On a private PulseAudio, whose sinks are no JACK ports: a combined sink (module-combine-sink)
# plays into both the virtual device lclat_v and the card's null sink lclat_card, and brings the
# two into step each second (given 4 s for it); so each burst reaches the card twice, at once and
# through the corrector. parec records the card's monitor; the distance between the two arrivals
# is what putting the corrector between a program and the card adds (the virtual sink's own pass
# included).
mkdir "$dir/pa"
trap '"$top/scripts/pulse-test-server.sh" stop "$dir/pa"; cleanup' EXIT
export PULSE_SERVER
PULSE_SERVER=$("$top/scripts/pulse-test-server.sh" start "$dir/pa")
pactl load-module module-null-sink sink_name=lclat_card rate=48000 format=float32le channels=2 \
  >/dev/null
python3 - "$dir/bursts.raw" "$count" <<'PY'
import math, struct, sys
# A burst of a one-sided 3 kHz tone (2 ms, Hann window) every 300 ms, f32 stereo, left = sines.
rate, period, out = 48000, 14400, bytearray()
for p in range(int(sys.argv[2]) + 4):
    for i in range(period):
        w = 0.5 - 0.5 * math.cos(2 * math.pi * i / 96) if i < 96 else 0.0
        ph = 2 * math.pi * 3000 * i / rate
        out += struct.pack('<ff', 0.5 * w * math.sin(ph), 0.5 * w * math.cos(ph))
open(sys.argv[1], 'wb').write(out)
PY
"$build/correct/iqtone-correct" --profile "$dir/card.json" --direction tx --virtual lclat_v \
  --output lclat_card --json >"$dir/events" &
corrector=$!
for _ in $(seq 100); do grep -q started "$dir/events" && break; sleep 0.05; done
both=$(pactl load-module module-combine-sink sink_name=lclat_both slaves=lclat_v,lclat_card \
  rate=48000 channels=2 format=float32le adjust_time=1)
sleep 4  # the combined sink brings its two sinks into step by adjusting each second
parec --latency-msec=10 --raw --format=float32le --rate=48000 --channels=2 -d lclat_card.monitor \
  >"$dir/card.raw" &
recorder=$!
sleep 0.5
pacat --latency-msec=10 --playback --raw --format=float32le --rate=48000 --channels=2 \
  -d lclat_both "$dir/bursts.raw"
sleep 0.5
kill $recorder
wait $recorder 2>/dev/null || true
pactl unload-module "$both"
kill $corrector
wait $corrector || true
corrector=
filter=$(sed -n 's/.*"filter_delay_ms":\([0-9.]*\).*/\1/p' "$dir/events" | head -1)
python3 - "$dir/card.raw" "$filter" "$count" <<'PY'
import math, struct, sys
# The bursts' arrivals: runs of frames louder than 0.05 with no gap of 5 ms; in each period the
# first is the direct one, the next the corrected one.
data, filt, want = open(sys.argv[1], 'rb').read(), float(sys.argv[2]), int(sys.argv[3])
rate, period = 48000, 14400
n = len(data) // 8
v = struct.unpack('<%df' % (2 * n), data[:8 * n])
runs = []
for i in range(n):
    if math.hypot(v[2 * i], v[2 * i + 1]) <= 0.05:
        continue
    if runs and i - runs[-1][1] <= rate // 200:
        runs[-1][1] = i
    else:
        runs.append([i, i])
d, k = [], 0
while k + 1 < len(runs):
    if runs[k + 1][0] - runs[k][0] < period // 2:
        d.append(1000.0 * (runs[k + 1][0] - runs[k][0]) / rate)
        k += 2
    else:
        k += 1
d = sorted(d[:want])
if not d:
    sys.exit('correct-live-latency: no burst came back through the corrector: see its events')
m = d[len(d) // 2] if len(d) % 2 else (d[len(d) // 2 - 1] + d[len(d) // 2]) / 2
print('PulseAudio, 48000 Hz: median of %d, the corrected burst %.1f ms after the direct one '
      '(%.1f .. %.1f)' % (len(d), m, d[0], d[-1]))
print('latency added: %.1f ms = the filter\'s delay %.1f ms + %.1f ms' % (m, filt, m - filt))
PY
"$top/scripts/pulse-test-server.sh" stop "$dir/pa"
unset PULSE_SERVER
trap cleanup EXIT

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
