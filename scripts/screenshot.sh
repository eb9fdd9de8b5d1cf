#!/usr/bin/env bash
# Builds what is needed and saves a PNG picture of the generator window for review; with
# --bench, of the test bench playing its two-tone preset, spectrum and readouts included; with
# --linearity, of the bench's Linearity… view holding the sweep of a soft limiter computed from
# its formulas (how docs/bench-linearity.png is made).
#   screenshot.sh [--bench | --linearity] OUT.png [DPI]
# DPI is the screen's logical resolution to draw at (default 120, the layout's own; 96 shows
# the window as most Linux desktops scale it). Runs on the offscreen platform: no display needed,
# and the window's playback goes to a scripted test device, so nothing sounds.
set -eu
what=()
if [ "${1:-}" = --bench ] || [ "${1:-}" = --linearity ]; then
  what=("$1")
  shift
fi
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 [--bench | --linearity] OUT.png [DPI]" >&2
  exit 2
fi
out=$1
dpi=${2:-120}
top=$(cd "$(dirname "$0")/.." && pwd)
build=${IQTONE_BUILD_DIR:-$top/build}

"$top/scripts/deps.sh" run
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DIQTONE_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" --target iqtone-screenshot
QT_QPA_PLATFORM=offscreen QT_FONT_DPI=$dpi "$build/app/iqtone-screenshot" "${what[@]}" "$out"
