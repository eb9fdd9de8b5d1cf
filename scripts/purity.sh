#!/usr/bin/env bash
# Prints the spectral purity table of the classic and the precise synthesis side by side: each
# case rendered by the synthesizer objects and measured with a 7-term Blackman-Harris window and
# an FFT of six seconds of frames. Exits 1 if a precise row misses its goal.
#   scripts/purity.sh [--phase-frames N]   (the long phase run; 1000000000 by default)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${IQTONE_BENCH_BUILD_DIR:-$top/build-bench}

"$top/scripts/deps.sh" test
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DIQTONE_BUILD_TESTS=OFF \
  -DIQTONE_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target purity >/dev/null
"$build/bench/dsp/purity" "$@"
