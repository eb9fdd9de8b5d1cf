#!/usr/bin/env bash
# Kills the sound server under the playing window and starts it again on the same socket, many
# times, and prints what that does to the program: whether it survived, how long after each
# return its stream was back on the server, its CPU while the server was gone (goal: under 1 % of
# one core), and its file descriptors, threads and memory before and after.
#   scripts/recovery-cycles.sh [cycles]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${IQTONE_BENCH_BUILD_DIR:-$top/build-bench}
cycles=${1:-20}

"$top/scripts/deps.sh" test
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DIQTONE_BUILD_TESTS=OFF \
  -DIQTONE_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target iqtone >/dev/null

dir=$(mktemp -d /tmp/iqtone-recovery.XXXXXX)
server=$dir/server
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  "$top/scripts/pulse-test-server.sh" stop "$server"
  rm -rf "$dir"
}
trap cleanup EXIT
export PULSE_SERVER XDG_CONFIG_HOME=$dir/config QT_QPA_PLATFORM=offscreen
PULSE_SERVER=$("$top/scripts/pulse-test-server.sh" start "$server")

hz=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
usage() {
  echo "fds $(ls "/proc/$1/fd" | wc -l), threads $(awk '/^Threads/ {print $2}' "/proc/$1/status")," \
    "RSS $(awk '/^VmRSS/ {print $2, $3}' "/proc/$1/status")"
}
now_ms() { date +%s%3N; }
# Waits up to 10 s for the program's stream on the server; prints the milliseconds it took.
wait_stream() {
  local start=$1
  for _ in $(seq 500); do
    if pactl list sink-inputs 2>/dev/null | grep -q 'application.name = "iqtone"'; then
      echo $(($(now_ms) - start))
      return 0
    fi
    sleep 0.02
  done
  echo "never"
  return 1
}

"$build/app/iqtone" 2>"$dir/stderr.log" &
pid=$!
wait_stream "$(now_ms)" >/dev/null || { echo "the program does not play"; exit 1; }
sleep 2
echo "before: $(usage "$pid")"

worst_cpu=0
worst_back=0
crashes=0
for c in $(seq "$cycles"); do
  "$top/scripts/pulse-test-server.sh" stop "$server"
  sleep 1  # the loss is noticed and the retries settle in
  t0=$(cpu_ticks "$pid")
  sleep 3
  t1=$(cpu_ticks "$pid")
  cpu=$(awk -v d=$((t1 - t0)) -v hz="$hz" 'BEGIN {printf "%.2f", 100 * d / hz / 3}')
  start=$(now_ms)
  "$top/scripts/pulse-test-server.sh" start "$server" >/dev/null
  back=$(wait_stream "$start") || true
  if ! kill -0 "$pid" 2>/dev/null; then
    crashes=$((crashes + 1))
    echo "cycle $c: the program is gone"
    break
  fi
  echo "cycle $c: CPU while the server was gone ${cpu} % of one core; stream back ${back} ms after the server's start"
  worst_cpu=$(awk -v a="$worst_cpu" -v b="$cpu" 'BEGIN {print (b > a) ? b : a}')
  [ "$back" != never ] && [ "$back" -gt "$worst_back" ] && worst_back=$back
  sleep 1.5
done
echo "after:  $(usage "$pid")"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=
echo "crashes: $crashes; exit status on SIGTERM: $status"
echo "worst CPU while gone: ${worst_cpu} % of one core; slowest return: ${worst_back} ms"
echo "what the program said on standard error:"
sort "$dir/stderr.log" | uniq -c
