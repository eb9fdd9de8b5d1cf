#!/usr/bin/env bash
# Draws docs/linearity.png and prints its table: iqtone-linearity's stimulus (700 + 1900 Hz,
# -40 to 0 dBFS PEP in 1 dB steps, s24) played through a soft limiter computed here from its
# formulas (Rapp, p = 1, Asat = 0.5, with AM/PM 0.4 |x|^2 / (1 + (|x| / 0.7)^2) rad and a gain of
# 0.7 after it), after half a second of silence, then measured from that recording. Its
# intercept, -10 log10 |-1 / (2 Asat^2) + 0.4 j| = -3.10 dBFS per tone, is the figure to compare.
# Builds into build-test/ if needed.
#   linearity-figure.sh [OUT.png]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${IQTONE_TEST_BUILD_DIR:-$top/build-test}
out=${1:-$top/docs/linearity.png}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target iqtone-linearity >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/linearity/iqtone-linearity" --write-stimulus "$work/stim.wav" --format s24 >/dev/null
python3 - "$work/stim.wav" "$work/rec.wav" <<'PY'
import cmath, sys
src, dst = sys.argv[1], sys.argv[2]
b = open(src, 'rb').read()
i = b.index(b'data')
raw = b[i + 8:i + 8 + int.from_bytes(b[i + 4:i + 8], 'little')]
asat, alpha, beta, gain = 0.5, 0.4, 0.7, 0.7
def get(i):
    v = raw[i] | (raw[i + 1] << 8) | (raw[i + 2] << 16)
    return (v - (1 << 24) if v & 0x800000 else v) / 8388608.0
out = bytearray(len(raw))
def put(i, x):
    v = max(-8388608, min(8388607, int(round(x * 8388608.0)))) & 0xffffff
    out[i:i + 3] = bytes((v & 255, (v >> 8) & 255, v >> 16))
for k in range(len(raw) // 6):
    z = complex(get(6 * k + 3), get(6 * k))  # right + j left
    a = abs(z)
    if a > 0:
        z = cmath.rect(gain * a / (1 + (a / asat) ** 2) ** 0.5,
                       cmath.phase(z) + alpha * a * a / (1 + (a / beta) ** 2))
    put(6 * k, z.imag)
    put(6 * k + 3, z.real)
lead = b'\0' * 6 * 24000
data = lead + bytes(out) + lead
header = (b'RIFF' + (36 + len(data)).to_bytes(4, 'little') + b'WAVEfmt ' +
          (16).to_bytes(4, 'little') + (1).to_bytes(2, 'little') + (2).to_bytes(2, 'little') +
          (48000).to_bytes(4, 'little') + (48000 * 6).to_bytes(4, 'little') +
          (6).to_bytes(2, 'little') + (24).to_bytes(2, 'little') + b'data' +
          len(data).to_bytes(4, 'little'))
open(dst, 'wb').write(header + data)
PY
"$build/linearity/iqtone-linearity" --recording "$work/rec.wav" --plot "$out"
