#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the full suite, then the
# engine tests once more under AddressSanitizer and UndefinedBehaviorSanitizer. The tests that
# need sound start their own private PulseAudio server (scripts/pulse-test-server.sh).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${IQTONE_TEST_BUILD_DIR:-$top/build-test}
asan=${IQTONE_ASAN_BUILD_DIR:-$top/build-asan}
jobs=$(nproc)

"$top/scripts/deps.sh" test
export QT_QPA_PLATFORM=offscreen

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs"

cmake -S "$top" -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DIQTONE_SANITIZE=ON \
  -DIQTONE_BUILD_BENCH=OFF >/dev/null
cmake --build "$asan" -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$asan" --output-on-failure -j "$jobs" -L sanitize
