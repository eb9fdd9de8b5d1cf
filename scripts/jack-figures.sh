#!/usr/bin/env bash
# The JACK backend's figures, on a private JACK server (jackd, dummy driver, no real-time):
# the classic stream (iqtone-render without new options: 1000 Hz and -3000 Hz at half amplitude)
# played through JACK for SECONDS by one iqtone client and recorded from its output ports by a
# second, compared frame by frame (tests/audio/jack/jack_figures.cpp); the latency (one period plus
# what the card's ports add plus what the client buffers ahead of its callback); and, with the
# server stopped, the CPU the backend takes while it is gone (one reconnect attempt a second, as
# the playback supervisor makes them) and how soon it is back once the server returns.
#   scripts/jack-figures.sh [build dir] [seconds, default 60]
# IQTONE_JACK_PERIOD sets the server's period in frames (default 256).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-test}
seconds=${2:-60}
cmake --build "$build" --target jack_figures iqtone-render >/dev/null
work=$(mktemp -d /tmp/iqtone-jack.XXXXXX)
ctl=$top/scripts/jack-test-server.sh
cleanup() {
  "$ctl" stop "$work/jack" || true
  rm -rf "$work"
}
trap cleanup EXIT

"$build/render/iqtone-render" --f1 1000 --f2 -3000 --a2 50 --delay 5 \
  --frames $((seconds * 48000)) -o - >"$work/classic.raw"
name=$("$ctl" start "$work/jack")
echo "JACK server $name (dummy driver, 48000 Hz, period ${IQTONE_JACK_PERIOD:-256} frames)"
JACK_DEFAULT_SERVER=$name JACK_NO_START_SERVER=1 IQTONE_TEST_SERVER_CTL=$ctl \
  IQTONE_TEST_SERVER_DIR=$work/jack "$build/tests/audio/jack/jack_figures" "$work/classic.raw"
