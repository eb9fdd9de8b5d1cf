# shellcheck shell=bash
# Shared by the scripts that measure what playing costs (sourced, not run): builds one program of
# the benchmark build, starts a private test PulseAudio server (null sink) for this shell and stops
# it on exit, and prints the median of repeated runs. On a virtual machine the CPU time of the
# same work varies by a factor of several from run to run, so one run says little.
# Expects $top; sets $build and $dir.

cpu_runs_setup() {  # the program's build target
  build=${IQTONE_BENCH_BUILD_DIR:-$top/build-bench}
  "$top/scripts/deps.sh" test
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DIQTONE_BUILD_TESTS=OFF \
    -DIQTONE_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" --target "$1" >/dev/null

  dir=$(mktemp -d /tmp/iqtone-cpu.XXXXXX)
  trap cpu_runs_cleanup EXIT
  export PULSE_SERVER
  PULSE_SERVER=$("$top/scripts/pulse-test-server.sh" start "$dir")
}

cpu_runs_cleanup() {
  "$top/scripts/pulse-test-server.sh" stop "$dir"
  rm -rf "$dir"
}

# Runs the command given runs times, showing each line it prints, then prints
# "<label>: median of N runs X % of one core (lowest L, highest H)" from the "... % of one core"
# figures in them.
cpu_runs_median() {  # label runs command...
  local label=$1 runs=$2 log
  shift 2
  log=$(mktemp "$dir/runs.XXXXXX")
  for _ in $(seq "$runs"); do "$@"; done | tee "$log"
  sed -n 's/.*: *\([0-9.]*\) % of one core.*/\1/p' "$log" | sort -n | awk -v label="$label" '
    { v[++n] = $1 }
    END {
      if (n == 0) exit 1
      m = n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
      printf "%s: median of %d runs %.2f %% of one core (lowest %.2f, highest %.2f)\n", label, n, m, v[1], v[n]
    }'
}
