#!/usr/bin/env bash
# Prints the correction filter's figures: loops built from filter formulas (the calibration's card:
# skew half a frame, 0.7 dB, 2 degrees, AC coupling at 5 and 9 Hz, anti-alias low-pass at 0.46
# and 0.47 of the rate, noise at -130 dBFS; the same with the quadrature error split between the
# channels; a skew of 7.37 frames), each calibrated, then complex noise filling 200 Hz..0.45 of
# the rate on one side of 0 Hz and a speech-like SSB signal sent through corrector and loop (tx)
# or loop and corrector (rx): what leaks into the empty side before and after, and the filter's
# length and delay. Builds into build-test/ if needed.
#   scripts/correct-figures.sh
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${IQTONE_TEST_BUILD_DIR:-$top/build-test}
"$top/scripts/deps.sh" test
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target correct_filter_tests >/dev/null
"$build/tests/correct/correct_filter_tests" |
  grep -E 'leak before|least delay|PASSED|FAILED'
