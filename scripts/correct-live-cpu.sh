#!/usr/bin/env bash
# Prints what the live corrector costs at 192000 Hz: iqtone-correct --virtual on a private test
# PulseAudio server, transmitting (a program plays into the virtual device, the corrected stream
# goes to a null sink that stands for the card) and receiving (the card's monitor corrected into
# the virtual device), while pacat plays band-limited noise. The profile is calibrated on the loop
# the tests build from filter formulas (loop_tool; 5757 taps at this rate). The figure is the
# process's CPU time (user + system, all its threads) over a steady stretch as a percentage of one
# core, each run several times, with the median (the goal: at most 3 %). Not run by the CI.
#   scripts/correct-live-cpu.sh [seconds] [runs]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${IQTONE_SPEED_BUILD_DIR:-$top/build-release}
seconds=${1:-10}
runs=${2:-5}
rate=192000

"$top/scripts/deps.sh" test
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DIQTONE_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j 3 --target iqtone-correct iqtone-calibrate loop_tool >/dev/null

dir=$(mktemp -d /tmp/iqtone-correct-cpu.XXXXXX)
cleanup() {
  [ -n "${corrector:-}" ] && kill "$corrector" 2>/dev/null && wait "$corrector" 2>/dev/null
  [ -n "${player:-}" ] && kill "$player" 2>/dev/null && wait "$player" 2>/dev/null
  "$top/scripts/pulse-test-server.sh" stop "$dir"
  rm -rf "$dir"
}
trap cleanup EXIT
export PULSE_SERVER
PULSE_SERVER=$("$top/scripts/pulse-test-server.sh" start "$dir")
pactl load-module module-null-sink sink_name=lcpu_card rate=$rate format=float32le channels=2 \
  >/dev/null

"$build/calibrate/iqtone-calibrate" --write-stimulus "$dir/stim.wav" --rate $rate >/dev/null
"$build/tests/calibrate/loop_tool" "$dir/stim.wav" "$dir/rec.wav" 0 0.5
"$build/calibrate/iqtone-calibrate" --recording "$dir/rec.wav" -o "$dir/card.json" >/dev/null
sox -n -r $rate -e floating-point -b 32 -c 2 -t raw "$dir/noise.raw" \
  synth $((seconds + 8)) whitenoise whitenoise gain -12

ticks=$(getconf CLK_TCK)
cpu_of() {  # pid: user + system ticks of all its threads
  awk '{ print $14 + $15 }' "/proc/$1/stat"
}

# One run: the corrector started, pacat playing, CPU time over `seconds` after 4 s of settling.
run() {  # direction
  local virtual=lcpu_$1 args into c0 c1 t0 t1
  if [ "$1" = tx ]; then
    args=(--direction tx --virtual $virtual --output lcpu_card)
    into=$virtual
  else
    args=(--direction rx --input lcpu_card.monitor --virtual $virtual)
    into=lcpu_card
  fi
  "$build/correct/iqtone-correct" --profile "$dir/card.json" "${args[@]}" 2>"$dir/err" &
  corrector=$!
  for _ in $(seq 100); do pactl list short sinks | grep -q "$virtual" && break; sleep 0.1; done
  pacat --playback --raw --format=float32le --rate=$rate --channels=2 -d "$into" \
    "$dir/noise.raw" &
  player=$!
  sleep 4
  c0=$(cpu_of $corrector)
  t0=$(date +%s.%N)
  sleep "$seconds"
  c1=$(cpu_of $corrector)
  t1=$(date +%s.%N)
  kill $player $corrector
  wait $player 2>/dev/null || true
  wait $corrector || true
  player= corrector=
  awk -v c="$((c1 - c0))" -v hz="$ticks" -v t0="$t0" -v t1="$t1" -v d="$1" \
    'BEGIN { printf "%s: %.2f %% of one core\n", d, 100 * c / hz / (t1 - t0) }'
  sed -n 's/^iqtone-correct: \(correcting .*\)/  \1/p' "$dir/err" | head -1
}

for direction in tx rx; do
  for _ in $(seq "$runs"); do run $direction; done | tee "$dir/log"
  sed -n 's/.*: *\([0-9.]*\) % of one core.*/\1/p' "$dir/log" | sort -n | awk -v d=$direction '
    { v[++n] = $1 }
    END {
      m = n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
      printf "live corrector, %s at 192000 Hz: median of %d runs %.2f %% of one core (lowest %.2f, highest %.2f)\n", d, n, m, v[1], v[n]
    }'
done
