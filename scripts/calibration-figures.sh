#!/usr/bin/env bash
# Prints the offline calibration figures: a loop built from filter formulas (skew half a frame,
# 0.7 dB, 2 degrees of quadrature error, AC coupling at 5 and 9 Hz, anti-alias low-pass at 0.46
# and 0.47 of the rate, noise at -130 dBFS), calibrated once from a recording of the stimulus that
# starts after 1.3 s of other sound, then checked with tones halfway between the grid points from
# 200 Hz to 0.45 of the rate on both sides: the image before and after, the clock and latency
# found; the same with whole frames between the channels (1, and 64 with the clock 200 ppm off);
# and a perfect 16- and 24-bit loop (the dithered stimulus back as the recording), whose image
# must not get worse; a cheap 16-bit card (loop_model.h's CheapCard); and, against the loop's true
# correction worked out from its filters, how much of the figure the points' own error makes and
# how much the interpolation between them. Builds into build-test/ if needed.
#   calibration-figures.sh
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${IQTONE_TEST_BUILD_DIR:-$top/build-test}
"$top/scripts/deps.sh" test
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target measure_loop_tests >/dev/null
"$build/tests/measure/measure_loop_tests" \
  --gtest_filter='LoopCalibration.NullsTheImageAcrossTheBand:LoopCalibration.NeverMakesAPerfectLoopWorse:LoopCalibration.ACheapCard*:LoopCalibration.EveryPointIsWhereTheLoopsFiltersPutIt' |
  grep -E '^rate|^perfect|^cheap|^truth|PASSED|FAILED'
