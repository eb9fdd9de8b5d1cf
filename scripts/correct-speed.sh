#!/usr/bin/env bash
# Prints what iqtone-correct costs offline beside GNU Radio doing the same widely-linear
# correction: 60 s of 192 kHz stereo s16 from a WAV file to a WAV file. The profile is calibrated
# on the loop the tests build from filter formulas (loop_tool), the taps exported with
# --export-taps, and GNU Radio runs them as two fft_filter_ccc blocks on the signal and on its
# conjugate, summed (the same taps, the same length). The figure is each process's CPU time (user
# + system, all its threads). GNU Radio comes from Debian (the gnuradio package): installed here
# when missing and run as root, else the command is printed. Not run by the CI.
#   scripts/correct-speed.sh [runs]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${IQTONE_SPEED_BUILD_DIR:-$top/build-release}
runs=${1:-3}

"$top/scripts/deps.sh" test
# Debian's Python, whatever python3 comes first on the PATH: GNU Radio's modules are installed
# for it.
if ! /usr/bin/python3 -c 'import gnuradio.filter' 2>/dev/null; then
  if [ "$(id -u)" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends gnuradio >/dev/null
  else
    echo "GNU Radio is missing: sudo apt-get install --no-install-recommends gnuradio" >&2
    exit 1
  fi
fi
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DIQTONE_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j 4 --target iqtone-correct iqtone-calibrate loop_tool >/dev/null

dir=$(mktemp -d /tmp/iqtone-correct-speed.XXXXXX)
trap 'rm -rf "$dir"' EXIT
"$build/calibrate/iqtone-calibrate" --write-stimulus "$dir/stim.wav" --rate 192000 >/dev/null
"$build/tests/calibrate/loop_tool" "$dir/stim.wav" "$dir/rec.wav" 0 0.5
"$build/calibrate/iqtone-calibrate" --recording "$dir/rec.wav" -o "$dir/card.json" >/dev/null
"$build/correct/iqtone-correct" --profile "$dir/card.json" --direction tx \
  --export-taps "$dir/taps.csv" >/dev/null
# 700 and -1900 Hz: sines on the left, cosines on the right.
sox -n -r 192000 -e signed -b 16 -c 2 "$dir/in.wav" \
  synth 60 sine 700 sine 700 0 25 synth 60 sine mix 1900 sine mix 1900 0 75 gain -7

cat >"$dir/peer.py" <<'PY'
# The same correction in GNU Radio: x = right + j left; y = h1 (*) x + h2 (*) conj(x).
import json, sys
from gnuradio import blocks, filter, gr
taps = json.load(open(sys.argv[1]))
h1 = [complex(re, im) for re, im in taps["h1"]]
h2 = [complex(re, im) for re, im in taps["h2"]]
tb = gr.top_block()
src = blocks.wavfile_source(sys.argv[2], False)
sink = blocks.wavfile_sink(sys.argv[3], 2, taps["rate"], blocks.FORMAT_WAV, blocks.FORMAT_PCM_16,
                           False)
x = blocks.float_to_complex()
conj = blocks.conjugate_cc()
f1 = filter.fft_filter_ccc(1, h1)
f2 = filter.fft_filter_ccc(1, h2)
add = blocks.add_cc()
out = blocks.complex_to_float()
tb.connect((src, 1), (x, 0))
tb.connect((src, 0), (x, 1))
tb.connect(x, f1, (add, 0))
tb.connect(x, conj, f2, (add, 1))
tb.connect(add, out)
tb.connect((out, 1), (sink, 0))
tb.connect((out, 0), (sink, 1))
tb.run()
PY

TIMEFORMAT='%3U %3S'
measure() {  # label, then the command; prints one line per run
  local label=$1
  shift
  for _ in $(seq "$runs"); do
    { time "$@" >/dev/null 2>&1; } 2>"$dir/time"
    read -r user sys <"$dir/time"
    awk -v l="$label" -v u="$user" -v s="$sys" \
      'BEGIN { printf "%-44s CPU %.3f s (user %.3f + system %.3f)\n", l, u + s, u, s }'
  done
}
taps=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["taps"])' "$dir/taps.json")
echo "60 s of 192 kHz stereo s16, WAV to WAV, $taps taps, $(nproc) cores, Release:"
measure "iqtone-correct (design and filter)" "$build/correct/iqtone-correct" \
  --profile "$dir/card.json" --direction tx "$dir/in.wav" -o "$dir/out.wav"
measure "GNU Radio, 2 x fft_filter_ccc + conjugate" /usr/bin/python3 "$dir/peer.py" "$dir/taps.json" \
  "$dir/in.wav" "$dir/peer.wav"
# Both wrote the same correction: GNU Radio's output, late by the filter's delay, against ours.
/usr/bin/python3 - "$dir/taps.json" "$dir/out.wav" "$dir/peer.wav" <<'PY'
import json, sys, wave
import numpy as np
d = json.load(open(sys.argv[1]))["delay_frames"]
def frames(path):
    with wave.open(path) as w:
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").reshape(-1, 2).astype(int)
ours, peer = frames(sys.argv[2]), frames(sys.argv[3])
n = min(len(ours), len(peer) - d)
print("the two outputs differ by at most %d steps of 16 bits over %d frames"
      % (np.abs(ours[:n] - peer[d:d + n]).max(), n))
PY
# Python and GNU Radio's start alone, for the comparison of the filtering itself.
measure "GNU Radio's start alone (import, no samples)" /usr/bin/python3 -c \
  'from gnuradio import blocks, filter, gr'
