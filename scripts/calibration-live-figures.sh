#!/usr/bin/env bash
# Prints the live calibration figures: starts a private sound server, makes two null sinks per
# rate, relays the first sink's monitor into the second through a loop built from filter formulas
# (tests/calibrate/loop_relay: skew half a frame, 0.7 dB, 2 degrees of quadrature error, AC
# coupling at 5 and 9 Hz, anti-alias low-pass at 0.46 and 0.47 of the rate, noise at -130 dBFS),
# and runs iqtone-calibrate --output --input through it at 48000, 96000 and 192000, and once more
# at 48000 with the relay resampling as a recording clock 100 ppm fast would (both sinks share
# the server's clock otherwise), RUNS times each. Per run: the worst image of a check tone before
# and after the correction, the clock offset the calibration found, and the seconds from the
# start of the program to the profile written; per case, the worst of each and the median time. --plot draws the first 48000 run's image before and after (how
# docs/calibration.png is made). Builds into build-test/ if needed.
#   calibration-live-figures.sh [--server pulse|pipewire] [--runs N] [--plot FILE.png]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${IQTONE_TEST_BUILD_DIR:-$top/build-test}
server=pulse
runs=3
plot=
while [ $# -gt 0 ]; do
  case $1 in
  --server) server=$2; shift 2 ;;
  --runs) runs=$2; shift 2 ;;
  --plot) plot=$(realpath -m "$2"); shift 2 ;;
  *) echo "usage: $0 [--server pulse|pipewire] [--runs N] [--plot FILE.png]" >&2; exit 2 ;;
  esac
done
case $server in pulse | pipewire) ;; *) echo "--server is pulse or pipewire" >&2; exit 2 ;; esac

"$top/scripts/deps.sh" test
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target iqtone-calibrate loop_relay >/dev/null

dir=$(mktemp -d /tmp/iqtone-livecal.XXXXXX)
relay=
cleanup() {
  [ -n "$relay" ] && kill "$relay" 2>/dev/null && wait "$relay" 2>/dev/null
  "$top/scripts/$server-test-server.sh" stop "$dir/server"
  rm -rf "$dir"
}
trap cleanup EXIT
export PULSE_SERVER
PULSE_SERVER=$("$top/scripts/$server-test-server.sh" start "$dir/server")
echo "server: $(pactl info | sed -n 's/^Server Name: //p')"

for case in 48000:0 96000:0 192000:0 48000:100; do
  rate=${case%:*}
  ppm=${case#*:}
  # PipeWire runs its graph at its own clock rate and resamples unless it is held at this one.
  if [ "$server" = pipewire ]; then
    PIPEWIRE_RUNTIME_DIR=$dir/server/run pw-metadata -n settings 0 clock.force-rate "$rate" >/dev/null
  fi
  modules=()
  for sink in out in; do
    modules+=("$(pactl load-module module-null-sink sink_name="lc_${sink}_$rate" rate="$rate" \
      format=float32le channels=2)")
  done
  "$build/tests/calibrate/loop_relay" "lc_out_$rate.monitor" "lc_in_$rate" "$rate" "$ppm" \
    >"$dir/relay.out" &
  relay=$!
  until grep -qs ready "$dir/relay.out"; do sleep 0.05; done
  for run in $(seq "$runs"); do
    args=(--output "lc_out_$rate" --input "lc_in_$rate.monitor" --rate "$rate" -o "$dir/p.json" --json)
    [ -n "$plot" ] && [ "$case" = 48000:0 ] && [ "$run" = 1 ] && args+=(--plot "$plot")
    if "$build/calibrate/iqtone-calibrate" "${args[@]}" >"$dir/run.json"; then
      python3 -c '
import json, sys
j = json.load(open(sys.argv[1]))
print("rate %s clock %s ppm run %s: image before up to %.1f dBc, after up to %.1f dBc (%d check tones); clock found %+.2f ppm; profile after %.2f s"
      % (j["rate"], sys.argv[3], sys.argv[2], j["check_worst_before_dbc"],
         j["check_worst_after_dbc"], len(j["check"]), j["clock_ppm"], j["seconds_to_profile"]))' \
        "$dir/run.json" "$run" "$ppm"
    else
      echo "rate $rate clock $ppm ppm run $run: failed"
    fi
  done | tee "$dir/runs.txt"
  python3 - "$rate" "$ppm" "$dir/runs.txt" <<'PY'
import re, statistics, sys
rate, ppm, path = sys.argv[1], sys.argv[2], sys.argv[3]
runs = [tuple(map(float, m.groups())) for m in
        (re.search(r"before up to (\S+) dBc, after up to (\S+) dBc.*clock found (\S+) ppm; "
                   r"profile after (\S+) s", l) for l in open(path)) if m]
if not runs:
    print("rate %s clock %s ppm: no run succeeded" % (rate, ppm))
else:
    print("rate %s clock %s ppm: worst image after %.1f dBc, worst before %.1f dBc, clock found "
          "%+.2f to %+.2f ppm, profile after %.2f s (median of %d runs)"
          % (rate, ppm, max(r[1] for r in runs), max(r[0] for r in runs),
             min(r[2] for r in runs), max(r[2] for r in runs),
             statistics.median(r[3] for r in runs), len(runs)))
PY
  kill "$relay"
  wait "$relay" 2>/dev/null || true
  relay=
  for m in "${modules[@]}"; do pactl unload-module "$m"; done
done
if [ "$server" = pipewire ]; then
  PIPEWIRE_RUNTIME_DIR=$dir/server/run pw-metadata -n settings 0 clock.force-rate 0 >/dev/null
fi
[ -n "$plot" ] && echo "plot: $plot"
exit 0
