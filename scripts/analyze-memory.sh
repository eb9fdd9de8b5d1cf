#!/usr/bin/env bash
# Prints the peak memory (maximum resident set) of iqtone-analyze on the stretches that cost it
# most: the longest one it measures (600 s) of raw f32 at 384000 frames/s from /dev/zero, and a
# sparse 4 GB WAV file. Today the whole stretch is held; the goal is about 256 MB at most.
#   scripts/analyze-memory.sh [build folder]     (default build-test)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-test}
analyze=$build/analyze/iqtone-analyze
[ -x "$analyze" ] || { echo "analyze-memory.sh: no $analyze: build it first" >&2; exit 2; }

dir=$(mktemp -d /tmp/iqtone-analyze-memory.XXXXXX)
trap 'rm -rf "$dir"' EXIT
# A WAV header for 4 GB of 384000 Hz s16 stereo, the data a hole: read as silence.
python3 - "$dir/sparse.wav" <<'PY'
import struct, sys
frames = (4 << 30) // 4 - 64
data = frames * 4
with open(sys.argv[1], "wb") as f:
    f.write(b"RIFF" + struct.pack("<I", min(36 + data, 0xFFFFFFFF)) + b"WAVE")
    f.write(b"fmt " + struct.pack("<IHHIIHH", 16, 1, 2, 384000, 384000 * 4, 4, 16))
    f.write(b"data" + struct.pack("<I", data))
    f.truncate(44 + data)
PY

peak() {
  local label=$1
  shift
  /usr/bin/time -f "%M" -o "$dir/rss" "$analyze" "$@" >/dev/null 2>&1 || true
  printf '%-48s %6d MB\n' "$label" $(($(cat "$dir/rss") / 1024))
}
peak "raw f32, 384000 frames/s, 600 s (/dev/zero)" --raw --rate 384000 --format f32 /dev/zero
peak "sparse 4 GB WAV, s16 at 384000 frames/s, 600 s" "$dir/sparse.wav"
