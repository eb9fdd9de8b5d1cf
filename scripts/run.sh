#!/usr/bin/env bash
# Installs the Debian packages that building needs if any are missing (scripts/deps.sh run),
# builds the programs in release form (all of them; no tests, no benchmarks) in
# build/ or $IQTONE_BUILD_DIR, and starts the generator window, which plays on the system's
# default sound output. Without a desktop session (no DISPLAY or WAYLAND_DISPLAY) it builds,
# says so and fails instead of starting the window.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${IQTONE_BUILD_DIR:-$top/build}

"$top/scripts/deps.sh" run
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DIQTONE_BUILD_TESTS=OFF -DIQTONE_BUILD_BENCH=OFF >/dev/null
cmake --build "$build"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "iqtone is built ($build/app/iqtone) but there is no display to open its window on:" >&2
  echo "start it from a desktop session (DISPLAY or WAYLAND_DISPLAY must be set)." >&2
  exit 1
fi
exec "$build/app/iqtone"
