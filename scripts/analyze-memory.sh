#!/usr/bin/env bash
# Prints the peak memory (maximum resident set) of iqtone-analyze, and the most its temporary
# file held, on the stretches that cost it most: the most it holds in memory (just short of 64 MB
# of samples, at 384000 frames/s, with the largest spectrum), the longest one it measures (600 s)
# of raw f32 at 384000 frames/s from /dev/zero, a sparse 4 GB WAV file, and a two-tone of 600 s
# at 192000 frames/s in s24 made by iqtone-render, read from the file and through a pipe. A
# longer stretch from a regular file is read again from it; from a stream (a pipe, a device) it
# is kept in a temporary file in $TMPDIR (else /var/tmp). The peak stays near 110 MB whatever the
# length; the goal is about 256 MB at most. Needs about 2 GB free in $TMPDIR and 1.4 GB in /tmp.
#   scripts/analyze-memory.sh [build folder]     (default build-test)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-test}
analyze=$build/analyze/iqtone-analyze
render=$build/render/iqtone-render
for program in "$analyze" "$render"; do
  [ -x "$program" ] || { echo "analyze-memory.sh: no $program: build it first" >&2; exit 2; }
done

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

# The largest unlinked file the analyzer (the child of time) holds open, in MB, sampled until
# it ends: the file only grows, and stays whole while the stretch is measured from it.
spilled() {
  local parent=$1 child="" most=0 size
  while kill -0 "$parent" 2>/dev/null; do
    [ -n "$child" ] || child=$(cat "/proc/$parent/task/$parent/children" 2>/dev/null | cut -d' ' -f1)
    for link in /proc/"$child"/fd/*; do
      [ -n "$child" ] && [[ $(readlink "$link" 2>/dev/null) == *"(deleted)" ]] || continue
      size=$(stat -L -c %s "$link" 2>/dev/null) || continue
      [ "$size" -gt "$most" ] && most=$size
    done
    sleep 0.05
  done
  echo $((most / 1000000))
}

peak() {
  local label=$1 input=$2
  shift 2
  local status=0
  if [ "$input" = - ]; then
    /usr/bin/time -f "%M %e" -o "$dir/rss" "$analyze" "$@" >/dev/null 2>"$dir/err" <"$dir/pipe" &
  else
    /usr/bin/time -f "%M %e" -o "$dir/rss" "$analyze" "$@" >/dev/null 2>"$dir/err" &
  fi
  local timer=$!
  local file
  file=$(spilled "$timer")
  wait "$timer" || status=$?
  read -r kb seconds < <(tail -n 1 "$dir/rss")
  printf '%-54s %6d MB %7.1f s %9d MB' "$label" $((kb / 1024)) "$seconds" "$file"
  [ "$status" = 0 ] && echo || echo "  (failed: $(tail -n 1 "$dir/err"))"
}
printf '%-54s %9s %9s %12s\n' "stretch" "peak" "time" "temp. file"
peak "raw f32, 384000 frames/s, 21.8 s (/dev/zero)" "" --raw --rate 384000 --format f32 --seconds 21.8 /dev/zero
peak "raw f32, 384000 frames/s, 600 s (/dev/zero)" "" --raw --rate 384000 --format f32 /dev/zero
peak "sparse 4 GB WAV, s16 at 384000 frames/s, 600 s" "" "$dir/sparse.wav"
"$render" --precise --rate 192000 --format s24 --f1 10000 --f2 13000 --level1 -10 --level2 -10 \
  --seconds 600 -o "$dir/two-tone.wav" >/dev/null
peak "two-tone WAV, s24 at 192000 frames/s, 600 s" "" "$dir/two-tone.wav"
mkfifo "$dir/pipe"
cat "$dir/two-tone.wav" >"$dir/pipe" &
peak "the same two-tone WAV through a pipe" - -
