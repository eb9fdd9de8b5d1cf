#!/usr/bin/env bash
# Times the standard long render (10 minutes of two tones with a delay) and prints the CPU time
# it takes. Usage: bench/render/time-render.sh [path/to/iqtone-render]
# The default binary is the one scripts/test.sh builds (build-test/).
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
exe=${1:-${IQTONE_TEST_BUILD_DIR:-$top/build-test}/render/iqtone-render}
[ -x "$exe" ] || { echo "no iqtone-render at $exe; build it or pass its path" >&2; exit 2; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

TIMEFORMAT='real %3R s  user %3U s  sys %3S s'
echo "iqtone-render --seconds 600 --delay 100 --a2 50 --f2 -3000 -o FILE.wav"
{ time "$exe" --seconds 600 --delay 100 --a2 50 --f2 -3000 -o "$out/x.wav"; } 2>&1
echo "same stream, raw into /dev/null (no file system work):"
{ time "$exe" --seconds 600 --delay 100 --a2 50 --f2 -3000 -o - >/dev/null; } 2>&1
